// Basic authentication over every path: a request passes when its
// Authorization header names a configured user with the password of that
// user's bcrypt hash; otherwise it gets 401 with "WWW-Authenticate: Basic".
//
// bcrypt is slow on purpose (tens of milliseconds at the usual cost), so a
// small cache remembers recent successful checks, keyed by a keyed hash of
// user and password (the clear password is kept no longer than the check).
// Comparisons are constant-time; an unknown user costs a bcrypt run as well.
// Nothing here logs; no password or hash ever leaves this class.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace quill::http {

// Successful checks remembered: a few scrapers and health checks need a
// handful; the oldest is forgotten first.
inline constexpr size_t kAuthCacheSize = 64;
// Checks that miss the cache run on a lane of their own, beside the scrape
// workers: this many at once. Each holds a core for tens of milliseconds,
// and two leave the other cores to scrapes however many wrong passwords
// arrive, while a scraper's first check still waits little.
inline constexpr size_t kAuthCheckers = 2;
// Checks waiting for a checker; more get 503 without their credentials
// being looked at, and the client tries again later.
inline constexpr size_t kAuthCheckQueue = 16;

class BasicAuth {
 public:
  // users: name and bcrypt hash ("$2y$", "$2b$" or "$2a$"), as the web
  // configuration file gives them.
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users, size_t cacheSize = kAuthCacheSize);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Whether the Authorization header's value holds the credentials of a
  // user; may run bcrypt.
  bool Allowed(std::string_view authorization);
  // Whether it holds credentials that passed recently; never runs bcrypt,
  // so a network thread may ask.
  bool KnownGood(std::string_view authorization) const;

  // The reply to a request that did not pass: 401, "WWW-Authenticate:
  // Basic", and the body "Unauthorized" as the service's other plain error
  // replies.
  static void Refuse(ResponseWriter& w);

  // The bcrypt runs so far (for tests of the cache).
  size_t HashRuns() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The user and password of a "Basic" Authorization value; false when it is
// not one (another scheme, bad base64, no colon, a NUL byte).
bool ParseBasicAuth(std::string_view authorization, std::string& user, std::string& password);

}  // namespace quill::http
