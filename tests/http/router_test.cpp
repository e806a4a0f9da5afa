/*
 * Checks which handler a Router picks for a path, when it redirects instead, and which
 * registrations it refuses. Routes are added with Handle, then a Request built in memory goes
 * through ServeHTTP and the ResponseWriter shows the outcome. Most handlers come from named(),
 * whose label in the body reveals the route that won. A path out of canonical form, or a subtree
 * root without its final slash, is answered with a 301 that keeps the query.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/request.h"

namespace quill::http {
namespace {

// A handler that names itself in the body, so a test sees which route won.
Handler named(std::string name) {
  // Captured by copy, because the router keeps the handler after this function's parameter is
  // gone.
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

Router makeRouter() {
  Router r;
  // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
  // function that returns a Router.
  EXPECT_TRUE(r.Handle("/healthz", named("healthz")));
  EXPECT_TRUE(r.Handle("/metrics", named("metrics")));
  // Matches whatever no other pattern takes. It is registered before the icon and stats routes,
  // which still win, so specificity decides and not the order of registration.
  EXPECT_TRUE(r.Handle("/", named("root")));
  EXPECT_TRUE(r.Handle("/favicon.ico", named("icon")));
  EXPECT_TRUE(r.Handle("/stats/", named("stats")));
  EXPECT_TRUE(r.Handle("/stats/deep/", named("deep")));
  return r;
}

// One request and its expected outcome; the status decides whether the body or the location is
// compared.
struct RouteCase {
  std::string_view method;
  std::string_view target;
  int status;
  std::string_view body;      // for 200
  std::string_view location;  // for 301
};

TEST(RouterTest, RoutesToTheMostSpecificPatternOrRedirects) {
  // "/stats/deepx" starts with "/stats/" but not with "/stats/deep/", so it belongs to the shorter
  // subtree. Redirects work on the decoded path and escape it again: "/%2F%2Fevil.example" decodes
  // to three leading slashes, which collapse to one, while the backslash from "%5C" goes back out
  // as "%5C". The method plays no part in matching, so even "BREW" reaches a handler.
  const RouteCase cases[] = {
      {"GET", "/healthz", 200, "healthz", ""},
      {"GET", "/metrics", 200, "metrics", ""},
      {"GET", "/metrics?x=1", 200, "metrics", ""},
      {"GET", "/favicon.ico", 200, "icon", ""},
      {"GET", "/", 200, "root", ""},
      {"GET", "/nowhere", 200, "root", ""},
      {"GET", "/metrics/", 200, "root", ""},  // an exact pattern has no subtree
      {"GET", "/healthz/x", 200, "root", ""},
      {"GET", "/metricsx", 200, "root", ""},
      {"GET", "/stats/", 200, "stats", ""},
      {"GET", "/stats/x", 200, "stats", ""},
      {"GET", "/stats/deepx", 200, "stats", ""},
      {"GET", "/stats/deep/", 200, "deep", ""},  // longer subtree wins
      {"GET", "/stats/deep/a/b", 200, "deep", ""},
      {"GET", "/.well-known", 200, "root", ""},  // a dot file is canonical
      {"POST", "/metrics", 200, "metrics", ""},
      {"PUT", "/healthz", 200, "healthz", ""},
      {"DELETE", "/stats/x", 200, "stats", ""},
      {"BREW", "/metrics", 200, "metrics", ""},
      // Subtree roots without their slash.
      {"GET", "/stats", 301, "", "/stats/"},
      {"GET", "/stats?a=1&b=2", 301, "", "/stats/?a=1&b=2"},
      {"GET", "/stats/deep", 301, "", "/stats/deep/"},
      {"POST", "/stats", 301, "", "/stats/"},
      // Paths out of canonical form.
      {"GET", "/a/../metrics", 301, "", "/metrics"},
      {"GET", "/a/../metrics?x=1", 301, "", "/metrics?x=1"},
      {"GET", "/./healthz", 301, "", "/healthz"},
      {"GET", "//metrics", 301, "", "/metrics"},
      {"GET", "/stats//x", 301, "", "/stats/x"},
      {"GET", "/stats/./x/", 301, "", "/stats/x/"},
      {"GET", "/x/..", 301, "", "/"},
      {"GET", "/..", 301, "", "/"},
      {"GET", "/../../metrics", 301, "", "/metrics"},
      {"GET", "/a/b/../../stats", 301, "", "/stats/"},  // cleaned, then to the subtree root
      {"GET", "/sp%20ace/./x", 301, "", "/sp%20ace/x"},
      // Never a Location that another host could be read from.
      {"GET", "//evil.example/", 301, "", "/evil.example/"},
      {"GET", "///evil.example", 301, "", "/evil.example"},
      {"GET", "/%2F%2Fevil.example", 301, "", "/evil.example"},
      {"GET", "/..//evil.example", 301, "", "/evil.example"},
      {"GET", "/./%5Cevil.example", 301, "", "/%5Cevil.example"},
      {"GET", "http://host//evil.example", 301, "", "/evil.example"},
      {"GET", "http://host", 301, "", "/"},
      {"GET", "http://host/metrics?q", 200, "metrics", ""},
  };
  Router r = makeRouter();
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Request req = Request::Make(c.method, c.target);
    // A fresh writer for each case, because the first status written to one sticks.
    ResponseWriter w;
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), c.body);
    } else {
      std::string_view loc = w.SentHeader().Get("Location");
      EXPECT_EQ(loc, c.location);
      // A Location that starts with two slashes names another host, and browsers read a backslash
      // there as a slash.
      EXPECT_FALSE(loc.starts_with("//"));
      EXPECT_FALSE(loc.starts_with("/\\"));
    }
  }
}

TEST(RouterTest, RedirectCarriesAShortNoteForGetAndHeadOnly) {
  Router r = makeRouter();
  {
    ResponseWriter w;
    r.ServeHTTP(w, Request::Make("GET", "/stats?a=<b>"));
    EXPECT_EQ(w.StatusCode(), 301);
    EXPECT_EQ(w.SentHeader().Get("Location"), "/stats/?a=<b>");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
    // The query goes into the Location header unchanged, but its angle brackets are escaped in the
    // link, where they would otherwise become markup.
    EXPECT_EQ(w.Body(), "<a href=\"/stats/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  }
  {
    ResponseWriter w;
    r.ServeHTTP(w, Request::Make("POST", "/stats"));
    EXPECT_EQ(w.StatusCode(), 301);
    EXPECT_EQ(w.SentHeader().Get("Location"), "/stats/");
    // A redirected POST gets the Location alone, with neither a note nor a type for one.
    EXPECT_FALSE(w.SentHeader().Has("Content-Type"));
    EXPECT_EQ(w.Body(), "");
  }
}

TEST(RouterTest, WithoutACatchAllUnknownPathsGetTheStandardNotFound) {
  Router r;
  // With no "/" pattern registered, "/nowhere" matches nothing and falls through to the router's
  // own 404.
  ASSERT_TRUE(r.Handle("/metrics", named("metrics")));
  ResponseWriter w;
  r.ServeHTTP(w, Request::Make("GET", "/nowhere"));
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, HandlerSeesTheOriginalRequest) {
  Router r;
  // Declared outside the handler, which fills it by reference, so that it can be checked after the
  // call.
  std::string seen;
  ASSERT_TRUE(r.Handle("/", [&](ResponseWriter& w, const Request& req) {
    seen = std::string(req.Method()) + " " + std::string(req.Path()) + " " + std::string(req.RawQuery()) + " " +
           std::string(req.Header("x-test"));
    w.WriteHeader(204);
  }));
  ResponseWriter w;
  r.ServeHTTP(w, Request::Make("PATCH", "/a%20b?q=%20", {{"X-Test", "yes"}}));
  EXPECT_EQ(w.StatusCode(), 204);
  // The handler gets the path decoded, "/a b", but the query as sent, "q=%20", and finds the
  // header whatever its case.
  EXPECT_EQ(seen, "PATCH /a b q=%20 yes");
}

TEST(RouterTest, RefusesInvalidRegistrations) {
  Router r;
  // These two patterns are taken first so that the table below can try an exact and a subtree
  // duplicate.
  ASSERT_TRUE(r.Handle("/metrics", named("m")));
  ASSERT_TRUE(r.Handle("/stats/", named("s")));
  struct Bad {
    std::string_view pattern;
    bool withHandler;
    std::string_view error;
  } cases[] = {
      {"", true, "http: invalid pattern"},
      {"metrics", true, "http: invalid pattern \"metrics\": must begin with \"/\""},
      {"/metrics", true, "http: multiple registrations for /metrics"},
      {"/stats/", true, "http: multiple registrations for /stats/"},
      {"/other", false, "http: nil handler"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.pattern);
    // An empty Handler stands for a missing one. "/other" is well formed and not yet taken, so the
    // handler is the only ground for refusing it.
    Status st = r.Handle(c.pattern, c.withHandler ? named("x") : Handler());
    // Fatal, because error() is read on the next line and that needs a failed status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
  // The first registration still answers.
  ResponseWriter w;
  r.ServeHTTP(w, Request::Make("GET", "/metrics"));
  EXPECT_EQ(w.Body(), "m");
}

TEST(RouterTest, CleanRequestPath) {
  // The result starts with one slash, and a trailing slash in the input survives. A ".." removes
  // the segment before it and does nothing at the root: in "/a/b/../../.." the first two remove b
  // and a, and the third leaves "/". Only whole "." and ".." segments are special, so "..." and
  // "..b" stay as ordinary names.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//", "/"},
      {"///a///b///", "/a/b/"},
      {"/./", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/c", "/a/..b/c"},
      {"/.a/b.", "/.a/b."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace quill::http
