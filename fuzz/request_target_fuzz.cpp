// Request targets and path cleaning: the input is a request target, routed
// by a router shaped like the service's (exact routes, the landing page's
// subtree "/", a subtree of its own). Oracles: cleaning is idempotent and
// rooted; a redirect's Location stays on this host (one "/" first, never
// "//" or "/\"), and following it leads to no second redirect.
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz/support.h"
#include "http/request.h"
#include "http/router.h"

namespace {

using namespace quill;

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    auto ok = [](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); };
    for (const char* p : {"/healthz", "/metrics", "/favicon.ico", "/", "/stats/", "/stats/deep/"}) {
      if (!r->Handle(p, ok)) std::abort();
    }
    return r;
  }();
  return *router;
}

bool StaysOnHost(std::string_view loc) {
  return loc.size() >= 1 && loc[0] == '/' && (loc.size() == 1 || (loc[1] != '/' && loc[1] != '\\'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target = fuzz::AsText(data, size);

  const std::string lexical = CleanLexically(target);
  FUZZ_CHECK(CleanLexically(lexical) == lexical, "lexical cleaning is not idempotent");
  (void)DirOf(target);
  const std::string cleaned = http::CleanRequestPath(target);
  FUZZ_CHECK(!cleaned.empty() && cleaned[0] == '/', "a cleaned request path is not rooted");
  FUZZ_CHECK(http::CleanRequestPath(cleaned) == cleaned, "request path cleaning is not idempotent");

  for (std::string_view method : {"GET", "POST"}) {
    const http::Request r = http::Request::Make(method, target);
    http::ResponseWriter w;
    TheRouter().ServeHTTP(w, r);
    const std::string_view loc = w.SentHeader().Get("Location");
    if (w.StatusCode() / 100 != 3) {
      FUZZ_CHECK(loc.empty(), "a Location without a redirect");
      continue;
    }
    FUZZ_CHECK(StaysOnHost(loc), "a redirect leaves the host");
    const http::Request next = http::Request::Make(method, loc);
    http::ResponseWriter w2;
    TheRouter().ServeHTTP(w2, next);
    FUZZ_CHECK(w2.StatusCode() / 100 != 3, "a redirect leads to another redirect");
  }
  return 0;
}
