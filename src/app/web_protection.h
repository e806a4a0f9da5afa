// TLS and basic authentication on the listener, from the web configuration
// file that `extensions: {web_config_file: PATH}` names.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "http/basic_auth.h"
#include "http/request.h"
#include "http/server.h"
#include "http/tls.h"
#include "http/workers.h"

namespace quill::app {

struct WebProtection {
  std::shared_ptr<http::TlsContexts> tls;  // none: plain HTTP
  std::shared_ptr<http::BasicAuth> auth;   // none: every request passes
};

// Reads the file, loads the certificate and key and takes the users. The
// error names the file: "web config file /etc/web.yml: certificate
// /etc/server.crt: no start line". A certificate change that fails to load
// later is logged, and the last good one stays.
// The TLS contexts look for changed certificates by clock (the system's when
// none is given).
[[nodiscard]] Result<WebProtection> LoadWebProtection(const std::string& path,
                                                      std::shared_ptr<const Clock> clock = nullptr);

// root behind basic authentication: a request without the credentials of a
// user gets 401, whatever its path. Without auth, root itself.
http::Handler Protect(http::Handler root, std::shared_ptr<http::BasicAuth> auth);

// Whether checking the request's credentials may run bcrypt (so that it
// belongs on the lane of such checks, not on a network thread or a worker).
bool MayHash(const http::BasicAuth* auth, const http::Request& r);

// The lane of the checks that may run bcrypt, on the given pool: it takes
// the requests MayHash picks; one with the credentials of a user goes on to
// root (which it reaches without a second check), any other gets the 401
// of Protect.
http::Server::Options::CheckLane CredentialLane(std::shared_ptr<http::BasicAuth> auth, http::Handler root,
                                                std::shared_ptr<http::WorkerPool> checkers);

}  // namespace quill::app
