// What an idle TLS connection holds on the server: its session and the
// connection's own state, but no record buffers. Counted in heap bytes in
// use, so that the untouched pages of a buffer count too, as what the
// server's stop frees when it closes idle connections whose clients are
// still there.
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/tls.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quill::http {
namespace {

using namespace std::chrono_literals;

// The sanitizers bring allocators of their own, which keep no count of the
// heap in use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// A TLS record's payload: what one read or write buffer of the TLS library
// holds at the least. A busy connection holds two (reading and writing),
// and its session state, cipher contexts and the connection's own state
// come to about one more; idle, it keeps only the latter.
constexpr size_t kRecordBytes = 16 * 1024;

// A blocking TLS client on its own socket, which keeps no buffers either.
class Client {
 public:
  Client(SSL_CTX* ctx, uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ssl_(SSL_new(ctx)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ssl_ != nullptr && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request, and its reply read to its end (a body of "ok").
  bool Ask() {
    static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!ok_ || SSL_write(ssl_, kRequest.data(), static_cast<int>(kRequest.size())) <= 0) return false;
    std::string got;
    char buf[4096];
    while (!got.ends_with("\r\n\r\nok")) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200 ");
  }

 private:
  int fd_;
  SSL* ssl_;
  bool ok_ = false;
};

size_t heapInUse() { return mallinfo2().uordblks; }

TEST(TlsConnectionMemory, IdleConnectionsHoldNoRecordBuffers) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps no count of the heap in use";
  testsupport::TempDir dir;
  const std::string cmd = "cd '" + dir.path() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                          "-keyout a.key -out a.crt -days 2 -subj /CN=a >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  TlsSettings settings;
  settings.certFile = dir / "a.crt";
  settings.keyFile = dir / "a.key";
  auto tls = TlsContexts::Make(settings);
  ASSERT_TRUE(tls);
  Server::Options o;
  o.tls = *tls;
  Server srv(
      "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); }, o);
  ASSERT_TRUE(srv.Listen());
  std::thread serve([&] { (void)srv.Serve(); });

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(client);
  SSL_CTX_set_mode(client.get(), SSL_MODE_RELEASE_BUFFERS);
  // Resumption off: each client keeps no session of its own after the
  // handshake.
  SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_OFF);

  // The first connections make what every later one shares (the TLS
  // library's tables, the server's pools), which the stop does not free.
  constexpr size_t kWarm = 8;
  constexpr size_t kIdle = 64;
  std::vector<std::unique_ptr<Client>> conns;
  for (size_t i = 0; i < kWarm; ++i) {
    conns.push_back(std::make_unique<Client>(client.get(), srv.BoundPort()));
    ASSERT_TRUE(conns.back()->Ask());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.IdleConnections() == kWarm; }));
  for (size_t i = 0; i < kIdle; ++i) {
    conns.push_back(std::make_unique<Client>(client.get(), srv.BoundPort()));
    ASSERT_TRUE(conns.back()->Ask());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.IdleConnections() == kWarm + kIdle; }));
  const size_t withThem = heapInUse();
  // The stop closes the idle connections on the server's side alone: what
  // that frees is what the server held for them.
  EXPECT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + 10s));
  serve.join();
  const size_t each = (withThem - heapInUse()) / (kWarm + kIdle);
  EXPECT_LT(each, 2 * kRecordBytes) << "an idle TLS connection holds " << each << " bytes on the server";
  // The count sees the connections at all.
  EXPECT_GT(each, 1024u);
  conns.clear();
}

}  // namespace
}  // namespace quill::http
