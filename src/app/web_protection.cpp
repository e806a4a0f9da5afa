/*
 * Turns a web configuration into TLS contexts and a user check, and puts that check in front of a
 * handler in two ways. Protect checks inside the handler call, while CredentialLane splits the
 * work into a test that picks requests, a check, and a handler for those that pass. Both answer a
 * failed check through BasicAuth::Refuse.
 */
#include "app/web_protection.h"

#include <optional>
#include <string_view>

#include "config/web_config.h"
#include "log/log.h"

namespace quill::app {

Result<WebProtection> LoadWebProtection(const std::string& path, std::shared_ptr<const Clock> clock) {
  auto web = config::LoadWebConfig(path);
  if (!web) return Unexpected(config::WebConfigError(path, web.error()));
  WebProtection p;
  if (web->Tls) {
    const config::TlsServerConfig& t = *web->Tls;
    using config::ClientAuth;
    http::TlsSettings s;
    s.certFile = t.CertFile;
    s.keyFile = t.KeyFile;
    s.caFile = t.ClientCaFile;
    // The client certificate mode becomes three independent flags. VerifyClientCertIfGiven gives
    // request and verify but not require; RequireAnyClientCert gives request and require but not
    // verify; RequireAndVerifyClientCert gives all three.
    s.requestClientCert = t.ClientAuthType != ClientAuth::NoClientCert;
    s.requireClientCert = t.ClientAuthType == ClientAuth::RequireAnyClientCert ||
                          t.ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
    s.verifyClientCert = t.ClientAuthType == ClientAuth::VerifyClientCertIfGiven ||
                         t.ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
    s.minVersion = t.MinVersion;
    s.maxVersion = t.MaxVersion;
    s.cipherSuites = t.CipherSuites;
    http::TlsContexts::Events events;
    // The callbacks hold their own copy of the path, because web and t end with this function.
    events.reloadFailed = [cert = t.CertFile](const Error& e) {
      log::Errorf("TLS certificate %s not reloaded, the previous one stays in use: %v", cert, e);
    };
    events.reloaded = [cert = t.CertFile] { log::Infof("TLS certificate %s reloaded", cert); };
    auto tls = http::TlsContexts::Make(std::move(s), std::move(events), clock ? std::move(clock) : SystemClock());
    if (!tls) return Unexpected(config::WebConfigError(path, tls.error()));
    p.tls = std::move(*tls);
  }
  // With no users auth stays null, which Protect, MayHash and CredentialLane take as no
  // authentication.
  if (!web->BasicAuthUsers.empty()) p.auth = std::make_shared<http::BasicAuth>(std::move(web->BasicAuthUsers));
  return p;
}

http::Handler Protect(http::Handler root, std::shared_ptr<http::BasicAuth> auth) {
  if (!auth) return root;
  return [root = std::move(root), auth = std::move(auth)](http::ResponseWriter& w, const http::Request& r) {
    if (!auth->Allowed(r.Header("Authorization"))) {
      http::BasicAuth::Refuse(w);
      return;
    }
    root(w, r);
  };
}

bool MayHash(const http::BasicAuth* auth, const http::Request& r) {
  if (auth == nullptr) return false;
  const std::optional<std::string_view> credentials = r.FindHeader("Authorization");
  // A request without the header has nothing to hash, so it stays off the lane; a present but
  // empty one still goes to KnownGood.
  return credentials && !auth->KnownGood(*credentials);
}

http::Server::Options::CheckLane CredentialLane(std::shared_ptr<http::BasicAuth> auth, http::Handler root,
                                                std::shared_ptr<http::WorkerPool> checkers) {
  http::Server::Options::CheckLane lane;
  if (!auth) return lane;
  lane.workers = std::move(checkers);
  lane.takes = [auth](const http::Request& r) { return MayHash(auth.get(), r); };
  lane.check = [auth](http::ResponseWriter& w, const http::Request& r) {
    if (auth->Allowed(r.Header("Authorization"))) return true;
    http::BasicAuth::Refuse(w);
    return false;
  };
  // Pass the bare handler here: one already wrapped by Protect would run Allowed again.
  lane.passed = std::move(root);
  return lane;
}

}  // namespace quill::app
