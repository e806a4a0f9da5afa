// The path router: exact patterns ("/healthz") and subtree patterns ending in
// "/" ("/stats/"), the most specific match wins, non-canonical paths and
// subtree roots without their final slash are redirected with 301.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace quill::http {

class Router {
 public:
  // Routes pattern to handler. A pattern that ends in "/" matches that path
  // and every path below it; any other pattern matches its path exactly.
  // Fails on an empty pattern, one that does not begin with "/", a missing
  // handler, or a pattern that is already registered.
  [[nodiscard]] Status Handle(std::string_view pattern, Handler handler);

  // Answers one request: a redirect (301) when the path is not in canonical
  // form or names a subtree root without its final slash, else the handler
  // of the most specific pattern, else 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // The handler for a canonical path and the pattern that matched it;
  // {nullptr, ""} when no pattern matches.
  struct Match {
    const Handler* handler = nullptr;
    std::string_view pattern;
  };
  Match Find(std::string_view path) const;

  // A handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  bool registered(std::string_view pattern) const;

  std::vector<Route> exact_;
  // Longest pattern first, so the first prefix that fits is the most specific.
  std::vector<Route> subtree_;
};

// The canonical form of a request path: rooted, "." and ".." segments
// resolved, repeated slashes collapsed, a final slash kept ("" -> "/",
// "/a/./b/../c//" -> "/a/c/", "/../x" -> "/x").
std::string CleanRequestPath(std::string_view p);

// A path escaped for a Location header: characters outside the unreserved
// set and "$&+,/:;=@" as %XX.
std::string EscapePath(std::string_view p);

}  // namespace quill::http
