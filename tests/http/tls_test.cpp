// TLS on the listener: contexts made from PEM files, made again when the
// files change, and the time limit and plain-HTTP answer of a TLS port.
#include "http/tls.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http/server.h"
#include "http/tls_context.h"
#include "http/wire_client.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quill::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder with two self-signed certificates and their keys, made with the
// openssl command.
class Pems {
 public:
  // The openssl output is thrown away, so a failure shows the command alone. It is recorded
  // without stopping, since a constructor cannot leave the test, and the test then goes on without
  // the files. Only the members' order makes dir_ ready for use here.
  Pems() {
    for (const char* name : {"a", "b"}) {
      std::string cmd = "cd '" + dir_ + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
                        "-keyout " + name + ".key -out " + name + ".crt -days 2 -subj /CN=" + name + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl failed: " << cmd;
    }
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The copy is made under a second name in the same folder and then renamed over the target, so a
  // reader finds either the whole old file or the whole new one, never a half-written one.
  void Copy(const std::string& from, const std::string& to) const {
    fs::copy_file(Path(from), Path(to) + ".new", fs::copy_options::overwrite_existing);
    fs::rename(Path(to) + ".new", Path(to));
  }
  // The stream is a temporary that is closed at the end of the statement, so the text is in the
  // file when this returns.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

 private:
  testsupport::TempDir tmp_;
  // Read from tmp_, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  const std::string dir_ = tmp_.path();
};

// The default names are the ones the reload tests copy pairs onto. Nothing here looks whether the
// files exist, which lets a case name a missing one.
TlsSettings settings(const Pems& p, const std::string& cert = "cert.pem", const std::string& key = "key.pem") {
  TlsSettings s;
  s.certFile = p.Path(cert);
  s.keyFile = p.Path(key);
  return s;
}

TEST(TlsContexts, MakeReportsTheFileAndTheProblem) {
  Pems p;
  p.Write("junk", "not a certificate\n");
  struct Case {
    const char* name;
    TlsSettings s;
    std::string error;
  };
  // Naming a CA also turns on asking for and verifying client certificates; without one those
  // settings keep their defaults.
  auto with = [&](std::string cert, std::string key, std::string ca = "") {
    TlsSettings s = settings(p, cert, key);
    if (!ca.empty()) {
      s.caFile = p.Path(ca);
      s.requestClientCert = s.verifyClientCert = true;
    }
    return s;
  };
  // The pair is a good one here, so the suite names are the only thing that can be refused.
  auto suites = [&](std::vector<std::string> names) {
    TlsSettings s = settings(p, "a.crt", "a.key");
    s.cipherSuites = std::move(names);
    return s;
  };
  // Each case spoils one thing and expects the full error text, with paths built from the
  // temporary folder. The first puts a known suite before the unknown one, so the error has to
  // name the second entry. The b.crt case is valid PEM, yet holds no private key.
  const Case cases[] = {
      {"unknown suite", suites({"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_NO_SUCH_SUITE"}),
       "cipher suite \"TLS_NO_SUCH_SUITE\": unknown"},
      {"an OpenSSL name is no standard name", suites({"ECDHE-ECDSA-AES128-GCM-SHA256"}),
       "cipher suite \"ECDHE-ECDSA-AES128-GCM-SHA256\": unknown"},
      {"TLS 1.3 suite", suites({"TLS_AES_128_GCM_SHA256"}),
       "cipher suite \"TLS_AES_128_GCM_SHA256\": a TLS 1.3 suite, which the TLS library chooses itself"},
      {"missing certificate", with("none.crt", "a.key"), "open " + p.Path("none.crt") + ": no such file or directory"},
      {"missing key", with("a.crt", "none.key"), "open " + p.Path("none.key") + ": no such file or directory"},
      {"certificate not PEM", with("junk", "a.key"), "certificate " + p.Path("junk") + ": no start line"},
      {"key not PEM", with("a.crt", "junk"), "key " + p.Path("junk") + ": no unencrypted PEM private key in it"},
      {"a key that is a certificate", with("a.crt", "b.crt"),
       "key " + p.Path("b.crt") + ": no unencrypted PEM private key in it"},
      {"pair that does not match", with("a.crt", "b.key"),
       "certificate " + p.Path("a.crt") + " and key " + p.Path("b.key") + " do not match"},
      {"CA not PEM", with("a.crt", "a.key", "junk"), "client CA file " + p.Path("junk") + ": no PEM certificate in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TlsContexts::Make(c.s);
    // The error is read on the next line and exists only when Make failed, so a success has to end
    // the test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
  }
  // The inputs that must pass: another self-signed certificate as the client CA, and suites that
  // include an RSA one beside an EC key and a ChaCha20 name without its _SHA256 ending.
  EXPECT_TRUE(TlsContexts::Make(with("a.crt", "a.key", "b.crt")));
  EXPECT_TRUE(TlsContexts::Make(
      suites({"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
              "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"})));
}

TEST(TlsContexts, ChangedFilesMakeANewContextAndABadPairKeepsTheOld) {
  Pems p;
  p.Copy("a.crt", "cert.pem");
  p.Copy("a.key", "key.pem");
  // The callbacks hold these by reference, so they are declared before tls and outlive it.
  int failed = 0, reloaded = 0;
  std::string lastError;
  TlsContexts::Events ev;
  ev.reloadFailed = [&](const Error& e) {
    ++failed;
    lastError = e.What();
  };
  ev.reloaded = [&] { ++reloaded; };
  auto tls = TlsContexts::Make(settings(p), ev);
  ASSERT_TRUE(tls) << tls.error().What();
  auto first = CurrentTlsContext(**tls);
  ASSERT_TRUE(first);

  // Nothing changed: the same context.
  (*tls)->CheckFilesNow();
  EXPECT_EQ(CurrentTlsContext(**tls), first);
  // Both counters only go up, so a sum of 0 means that neither callback ran.
  EXPECT_EQ(reloaded + failed, 0);

  // Half a new pair: reported once, the old context stays.
  p.Copy("b.crt", "cert.pem");
  (*tls)->CheckFilesNow();
  (*tls)->CheckFilesNow();
  // The certificate is now b while the key is still a. The second check finds the same files as
  // the first and does not report the mismatch again.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(lastError, "certificate " + p.Path("cert.pem") + " and key " + p.Path("key.pem") + " do not match");
  EXPECT_EQ(CurrentTlsContext(**tls), first);

  // The whole new pair takes over.
  p.Copy("b.key", "key.pem");
  (*tls)->CheckFilesNow();
  // Only the key changed since the last check, yet the certificate copied earlier is taken up with
  // it: a failed attempt does not make the files count as loaded.
  EXPECT_EQ(reloaded, 1);
  auto second = CurrentTlsContext(**tls);
  EXPECT_NE(second, first);

  // A file that goes away is reported, and the last good context stays.
  fs::remove(p.Path("key.pem"));
  (*tls)->CheckFilesNow();
  // The counter runs on from the mismatch above, so this is one new report.
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(lastError, "open " + p.Path("key.pem") + ": no such file or directory");
  EXPECT_EQ(CurrentTlsContext(**tls), second);
}

// A handshake looks at the files when a second has passed since the last
// look, however the handshakes are spaced: after a quiet second the first
// handshake sees the change, and steady handshakes see it within a second.
TEST(TlsContexts, AHandshakeLooksAtTheFilesOnceASecondHasPassed) {
  Pems p;
  p.Copy("a.crt", "cert.pem");
  p.Copy("a.key", "key.pem");
  // Time moves by hand through Advance, so the limits are met exactly and without sleeping.
  auto clock = std::make_shared<testsupport::FakeClock>();
  int reloaded = 0;
  TlsContexts::Events ev;
  ev.reloaded = [&] { ++reloaded; };
  auto tls = TlsContexts::Make(settings(p), ev, clock);
  ASSERT_TRUE(tls) << tls.error().What();
  auto current = CurrentTlsContext(**tls);
  // No handshake runs between the two copies, so the half-replaced pair is never looked at.
  const auto replace = [&](const char* pair) {
    p.Copy(std::string(pair) + ".crt", "cert.pem");
    p.Copy(std::string(pair) + ".key", "key.pem");
  };

  {
    SCOPED_TRACE("within the first second");
    replace("b");
    // One tick short of a second must not look at the files; the single tick added below makes
    // exactly one second, which must.
    clock->Advance(kSecond - 1);
    EXPECT_EQ(CurrentTlsContext(**tls), current);
    EXPECT_EQ(reloaded, 0);
    clock->Advance(1);
    auto next = CurrentTlsContext(**tls);
    EXPECT_NE(next, current);
    EXPECT_EQ(reloaded, 1);
    current = next;
  }
  {
    SCOPED_TRACE("after a quiet second");
    clock->Advance(5 * kSecond);
    EXPECT_EQ(CurrentTlsContext(**tls), current);  // looked, nothing changed
    replace("a");
    clock->Advance(5 * kSecond);
    auto next = CurrentTlsContext(**tls);
    EXPECT_NE(next, current);
    EXPECT_EQ(reloaded, 2);
    current = next;
  }
  {
    SCOPED_TRACE("handshakes closer than a second");
    replace("b");
    // Handshakes at 400 and 800 ms after the last look keep the old context, and the one at 1200
    // ms looks. If every handshake restarted the second, steady traffic would put the look off
    // forever.
    for (int i = 0; i < 2; ++i) {
      clock->Advance(400 * kMillisecond);
      EXPECT_EQ(CurrentTlsContext(**tls), current);
    }
    clock->Advance(400 * kMillisecond);
    EXPECT_NE(CurrentTlsContext(**tls), current);
    EXPECT_EQ(reloaded, 3);
  }
}

// A TLS server on a free loopback port with short time limits.
class TlsServer {
 public:
  explicit TlsServer(const Pems& p) {
    auto tls = TlsContexts::Make(settings(p, "a.crt", "a.key"));
    EXPECT_TRUE(tls);
    Server::Options o;
    o.tls = *tls;
    // Short limits let the server hang up long before the client's own 10 second receive timeout,
    // which AtEnd does not accept as a close.
    o.requestReadTimeout = 200ms;
    o.idleTimeout = 400ms;
    srv_ = std::make_unique<Server>(
        "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); }, o);
    // Listening starts before the thread does, so BoundPort can be asked as soon as the
    // constructor is done.
    EXPECT_TRUE(srv_->Listen());
    thread_ = std::thread([this] { (void)srv_->Serve(); });
  }
  // Shutdown comes first because it is what makes Serve return; join would otherwise wait on. The
  // join is needed too, as destroying a thread that is still joinable ends the program.
  ~TlsServer() {
    (void)srv_->Shutdown(std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }
  Server& Instance() { return *srv_; }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

TEST(TlsServer, PlainHttpGetsAPlainRefusalAndHandshakesHaveATimeLimit) {
  Pems p;
  TlsServer s(p);
  uint16_t port = s.Instance().BoundPort();
  {
    SCOPED_TRACE("plain HTTP");
    wiretest::Conn c(port);
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(c.AtEnd());
  }
  {
    SCOPED_TRACE("connected, nothing sent");
    wiretest::Conn c(port);
    // The client sends nothing, so the close can only come from the server's side.
    EXPECT_TRUE(c.AtEnd());
  }
  {
    SCOPED_TRACE("a handshake that stops after its first bytes");
    wiretest::Conn c(port);
    // The record header announces 0x0080 = 128 bytes and only one follows, so the server is left
    // waiting for 127 more. The explicit size 6 keeps the zero byte from ending the string.
    ASSERT_TRUE(c.Send(std::string("\x16\x03\x01\x00\x80\x01", 6)));
    EXPECT_TRUE(c.AtEnd());
  }
  {
    SCOPED_TRACE("a handshake record that is garbage");
    wiretest::Conn c(port);
    // This record is complete: 5 header bytes and the 4 announced. The literal is split because
    // "abcd" are hex digits and would be read as part of the \x04 escape.
    ASSERT_TRUE(
        c.Send(std::string("\x16\x03\x01\x00\x04"
                           "abcd",
                           9)));
    // A TLS alert (record type 21), then the close.
    std::string alert = c.ReadAll();
    EXPECT_EQ(alert.substr(0, 1), "\x15");
    EXPECT_TRUE(c.AtEnd());
  }
  // The server drops its connections on its own threads, possibly after the client has seen the
  // close, so the count is waited for. The check below then shows the number if it never reaches
  // 0.
  testsupport::Eventually([&] { return s.Instance().Connections() == 0; });
  EXPECT_EQ(s.Instance().Connections(), 0u);
}

}  // namespace
}  // namespace quill::http
