// TLS on the listener: the server's certificate and key, the protocol
// versions it accepts and whether it asks clients for certificates. The
// context is made from the files at start (a bad file is an error then) and
// made again when they change: at most once a second, a handshake looks at
// the files' size and modification time, and a new context takes over from
// the next handshake on. A new pair that does not load is reported once and
// the last good context stays in use.
//
// Every context refuses compression and renegotiation, prefers the
// server's order of cipher suites, and has a connection's record buffers
// given back whenever they are empty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quill::http {

struct TlsSettings {
  std::string certFile;            // PEM, the server's certificate (and its chain)
  std::string keyFile;             // PEM, its private key (not encrypted)
  std::string caFile;              // PEM, the authorities client certificates are verified against
  bool requestClientCert = false;  // ask the client for a certificate
  bool requireClientCert = false;  // refuse a handshake without one
  bool verifyClientCert = false;   // verify a certificate sent against caFile
  int minVersion = 0x0303;         // TLS 1.2, as on the wire
  int maxVersion = 0;              // 0: the newest the library offers
  // Suites allowed up to TLS 1.2 by their standard (IANA) names, such as
  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, in order of preference; empty:
  // the library's defaults. TLS 1.3 suites are the library's choice.
  std::vector<std::string> cipherSuites;
};

class TlsContexts {
 public:
  // Reports, for the log: a reload that failed (the previous context
  // stays), and one that succeeded.
  struct Events {
    std::function<void(const Error&)> reloadFailed;
    std::function<void()> reloaded;
  };

  // Makes the first context. Errors name the file and the problem:
  // "certificate /etc/q/server.crt: no start line",
  // "certificate /etc/q/server.crt and key /etc/q/server.key do not match",
  // or the setting: "cipher suite \"X\": unknown".
  // The look for changed files goes by clock.
  [[nodiscard]] static Result<std::shared_ptr<TlsContexts>> Make(TlsSettings settings, Events events = {},
                                                                 std::shared_ptr<const Clock> clock = SystemClock());

  ~TlsContexts();
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;

  // Checks the files now (whatever the time of the last check) and makes a
  // new context when they changed; for tests.
  void CheckFilesNow();

  struct State;
  State& Internal() { return *s_; }

 private:
  explicit TlsContexts(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace quill::http
