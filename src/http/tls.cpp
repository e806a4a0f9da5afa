#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>

#include "base/duration.h"
#include "base/fileread.h"
#include "base/format.h"
#include "base/mutex.h"
#include "http/tls_context.h"

namespace quill::http {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// PEM files are small; a larger one is a mistaken path.
constexpr size_t kMaxPemSize = 1u << 20;

// What tells a changed file from the one read before.
struct FileStamp {
  int err = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  if (path.empty()) return s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    s.err = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

using FileStamps = std::array<FileStamp, 3>;

FileStamps stampsOf(const TlsSettings& s) { return {stampOf(s.certFile), stampOf(s.keyFile), stampOf(s.caFile)}; }

Result<std::string> readPem(const std::string& path) {
  auto fd = OpenForRead(path);
  if (!fd) return Unexpected(fd.error());
  std::string out;
  if (auto st = ReadToEnd(fd->get(), path, kMaxPemSize, out); !st) return Unexpected(st.error());
  return out;
}

// The text of a failure: the first error the TLS library queued (the
// cause, such as "no start line"; the later ones only say where it passed),
// else the error code's; the queue is emptied.
std::string sslError(const error_code& ec) {
  std::string m;
  if (unsigned long first = ERR_peek_error(); first != 0) {
    if (const char* r = ERR_reason_error_string(first)) m = r;
  }
  ERR_clear_error();
  if (m.empty()) m = ec.message();
  return m.empty() ? "unknown error" : m;
}

// Encrypted keys are refused rather than asked for on a terminal.
int noPassword(char*, int, int, void*) { return 0; }

// A client certificate that is asked for but not verified passes whatever
// it holds.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// The private key; an encrypted one is refused like one that is not there.
Status useKey(SSL_CTX* ctx, const std::string& pem, const TlsSettings& s) {
  BioPtr bio = memoryBio(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    return Unexpected(Sprint("key ", s.keyFile, ": no unencrypted PEM private key in it"));
  }
  int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Unexpected(Sprint("certificate ", s.certFile, " and key ", s.keyFile, " do not match"));
  }
  return {};
}

// The authorities client certificates are verified against; their names
// also go with the certificate request, so that a client with several
// certificates picks one they signed.
Status useClientCas(SSL_CTX* ctx, const std::string& pem, const std::string& path) {
  BioPtr bio = memoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr) : nullptr) {
    bool ok = X509_STORE_add_cert(store, x) == 1 && SSL_CTX_add_client_CA(ctx, x) == 1;
    X509_free(x);
    if (!ok) {
      ERR_clear_error();
      return Unexpected(Sprint("client CA file ", path, ": a certificate could not be added"));
    }
    ++n;
  }
  ERR_clear_error();
  if (n == 0) return Unexpected(Sprint("client CA file ", path, ": no PEM certificate in it"));
  return {};
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The suites allowed up to TLS 1.2: each name looked up among every suite
// the library has, by its standard name. The CHACHA20 names may leave off
// their final "_SHA256", as some exporters' files do.
Status useCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::unique_ptr<SSL_CTX, CtxFree> all(SSL_CTX_new(TLS_server_method()));
  if (!all || SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL") != 1) {
    ERR_clear_error();
    return Unexpected("cipher suites: the TLS library lists none");
  }
  STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
  auto find = [&](const std::string& name) -> const SSL_CIPHER* {
    for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
      const char* standard = SSL_CIPHER_standard_name(c);
      if (standard != nullptr && name == standard) return c;
    }
    return nullptr;
  };
  std::string list;
  for (const std::string& name : names) {
    const SSL_CIPHER* c = find(name);
    if (c == nullptr && name.ends_with("_CHACHA20_POLY1305")) c = find(name + "_SHA256");
    if (c == nullptr) return Unexpected(Sprintf("cipher suite %q: unknown", name));
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
      return Unexpected(Sprintf("cipher suite %q: a TLS 1.3 suite, which the TLS library chooses itself", name));
    }
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(c);
  }
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    ERR_clear_error();
    return Unexpected("cipher suites: none of them can be used");
  }
  return {};
}

Result<std::shared_ptr<ssl::context>> build(const TlsSettings& s) {
  auto cert = readPem(s.certFile);
  if (!cert) return Unexpected(cert.error());
  auto key = readPem(s.keyFile);
  if (!key) return Unexpected(key.error());
  std::string ca;
  if (!s.caFile.empty()) {
    auto read = readPem(s.caFile);
    if (!read) return Unexpected(read.error());
    ca = std::move(*read);
  }

  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Unexpected(Sprint("TLS context: ", e.what()));
  }
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A connection's read and write buffers go back to the library whenever
  // they are empty: an idle connection holds none.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(c, noPassword);
  if (SSL_CTX_set_min_proto_version(c, s.minVersion) != 1 ||
      (s.maxVersion != 0 && SSL_CTX_set_max_proto_version(c, s.maxVersion) != 1)) {
    ERR_clear_error();
    return Unexpected("TLS versions: not offered by the TLS library");
  }
  if (auto st = useCipherSuites(c, s.cipherSuites); !st) return Unexpected(st.error());
  error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return Unexpected(Sprint("certificate ", s.certFile, ": ", sslError(ec)));
  if (auto st = useKey(c, *key, s); !st) return Unexpected(st.error());
  int mode = SSL_VERIFY_NONE;
  if (s.requestClientCert || s.requireClientCert || s.verifyClientCert) mode = SSL_VERIFY_PEER;
  if (s.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (s.verifyClientCert) {
    if (auto st = useClientCas(c, ca, s.caFile); !st) return Unexpected(st.error());
    SSL_CTX_set_verify(c, mode, nullptr);
  } else {
    SSL_CTX_set_verify(c, mode, mode == SSL_VERIFY_NONE ? nullptr : acceptAny);
  }
  // Sessions resumed under client verification need a context name.
  static constexpr unsigned char kSessionContext[] = "quillstat";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

}  // namespace

struct TlsContexts::State {
  TlsSettings settings;
  Events events;
  Mutex mu;
  std::shared_ptr<ssl::context> current GUARDED_BY(mu);
  FileStamps seen GUARDED_BY(mu);
  std::shared_ptr<const Clock> clock;
  int64_t nextCheck GUARDED_BY(mu) = 0;  // clock->SteadyNs()

  // Makes a new context when the files changed since the last look; a
  // failure is reported once per change.
  void checkLocked() REQUIRES(mu) {
    FileStamps now = stampsOf(settings);
    if (now == seen) return;
    seen = now;
    auto ctx = build(settings);
    if (!ctx) {
      if (events.reloadFailed) events.reloadFailed(ctx.error());
      return;
    }
    current = std::move(*ctx);
    if (events.reloaded) events.reloaded();
  }
};

TlsContexts::TlsContexts(std::unique_ptr<State> s) : s_(std::move(s)) {}
TlsContexts::~TlsContexts() = default;

Result<std::shared_ptr<TlsContexts>> TlsContexts::Make(TlsSettings settings, Events events,
                                                       std::shared_ptr<const Clock> clock) {
  auto s = std::make_unique<State>();
  {
    // No other thread sees s yet; its lock is taken all the same, as for
    // every write of what it guards.
    MutexLock lock(s->mu);
    s->seen = stampsOf(settings);
    auto ctx = build(settings);
    if (!ctx) return Unexpected(ctx.error());
    s->current = std::move(*ctx);
    s->settings = std::move(settings);
    s->events = std::move(events);
    s->clock = std::move(clock);
    s->nextCheck = s->clock->SteadyNs() + kSecond;
  }
  return std::shared_ptr<TlsContexts>(new TlsContexts(std::move(s)));
}

void TlsContexts::CheckFilesNow() {
  MutexLock lock(s_->mu);
  s_->nextCheck = s_->clock->SteadyNs() + kSecond;
  s_->checkLocked();
}

std::shared_ptr<ssl::context> CurrentTlsContext(TlsContexts& tls) {
  TlsContexts::State& s = tls.Internal();
  MutexLock lock(s.mu);
  const int64_t now = s.clock->SteadyNs();
  if (now >= s.nextCheck) {
    s.nextCheck = now + kSecond;
    s.checkLocked();
  }
  return s.current;
}

}  // namespace quill::http
