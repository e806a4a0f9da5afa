/*
 * Exercises the request and response types in memory, without a socket: each test fills a
 * ResponseWriter, HeaderMap or Request and reads the result back. Headers are edited through
 * Header(), while SentHeader() shows what went out, so the order of header edits and the first
 * write decides what a client would see. The error helpers and the middleware chain answer through
 * the same ResponseWriter, so their tests inspect status, body and sent headers alike.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quill::http {
namespace {

TEST(ResponseWriterTest, WriteSendsStatus200First) {
  ResponseWriter w;
  EXPECT_FALSE(w.WroteHeader());
  // Must come before the first Write, which sends the headers with an implied status 200.
  w.Header().Set("Content-Type", "a/b");
  w.Write("he");
  w.Write(std::string("llo"));
  EXPECT_TRUE(w.WroteHeader());
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), "hello");
  EXPECT_EQ(w.SentHeader().Get("content-type"), "a/b");
}

TEST(ResponseWriterTest, FirstStatusWinsAndLaterHeadersAreNotSent) {
  ResponseWriter w;
  w.Header().Set("X-Before", "1");
  // The first WriteHeader fixes status and headers together: the 200 after it changes nothing, and
  // X-After is set too late to be sent.
  w.WriteHeader(503);
  w.WriteHeader(200);
  w.Header().Set("X-After", "2");
  w.Write("x");
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.SentHeader().Get("X-Before"), "1");
  EXPECT_FALSE(w.SentHeader().Has("X-After"));
}

TEST(ResponseWriterTest, MovedBodyIsTakenOver) {
  ResponseWriter w;
  // 65536 characters are too many for a string's inline buffer, so they live on the heap and a
  // move can hand over the same address. A short string would change address even when moved.
  std::string big(1 << 16, 'x');
  const char* data = big.data();
  w.Write(std::move(big));
  EXPECT_EQ(w.Body().data(), data);
}

TEST(HeaderMapTest, CaseInsensitiveWithCanonicalNames) {
  HeaderMap h;
  h.Set("content-type", "a");
  h.Add("X-MULTI", "1");
  // Add keeps the earlier field of the same name, so there are now three fields, and Get returns
  // the older value "1".
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "X-Multi");
  EXPECT_EQ(h.Get("x-multi"), "1");
  // Set replaces both X-Multi fields with one, which takes the count from 3 to 2.
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Get("X-MULTI"), "3");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
}

TEST(ErrorReplyTest, StandardErrorReply) {
  ResponseWriter w;
  // A length set for some other body: 99 would not fit the 22 bytes written below, so WriteError
  // has to drop it.
  w.Header().Set("Content-Length", "99");
  WriteError(w, "Internal Server Error", 500);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));

  ResponseWriter nf;
  NotFound(nf);
  EXPECT_EQ(nf.StatusCode(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
}

TEST(MiddlewareRequestTest, FailWritesTheErrorAsHtmlWithoutLineFeed) {
  Request in = Request::Make("GET", "/metrics");
  ResponseWriter w;
  // The context points at the request and writer, so both must outlive it. The error is filled in
  // beforehand because Fail takes the body text from it.
  MiddlewareContext r{&in, &w, ::quill::Error("rate limited"), {}};
  r.Fail(429);
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.Body(), "rate limited");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html");
  EXPECT_FALSE(w.SentHeader().Has("X-Content-Type-Options"));
}

TEST(MiddlewareRequestTest, MiddlewareChainStopsAtTheFirstFailure) {
  Request in = Request::Make("GET", "/metrics");
  ResponseWriter w;
  int ran = 0;
  const MiddlewareChain first = MiddlewareChain().With({[&](MiddlewareContext& q) {
    ++ran;
    EXPECT_EQ(q.request->Path(), "/metrics");
  }});
  // With returns a new chain that runs the existing middleware first: one from the first chain
  // plus two here makes three.
  const MiddlewareChain chain = first.With({[&](MiddlewareContext& q) {
                                              ++ran;
                                              q.error = ::quill::Error("no");
                                              q.Fail(418);
                                            },
                                            [&](MiddlewareContext&) { ++ran; }});
  // A chain built from another leaves that one as it was.
  EXPECT_EQ(first.Size(), 1u);
  EXPECT_EQ(chain.Size(), 3u);
  MiddlewareContext r{&in, &w, std::nullopt, chain};
  EXPECT_FALSE(r.chain.Run(r));
  // The first middleware counts 1, the second counts 2 and fails, and the third is not reached.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(w.StatusCode(), 418);
  EXPECT_EQ(w.Body(), "no");
}

// One lookup tells whether a header is there and what it holds: a header
// sent empty is there, the first of two of one name is the one found.
TEST(RequestTest, FindsTheFirstHeaderOfANameIgnoringCase) {
  const Request r = Request::Make(
      "GET", "/", {{"Authorization", ""}, {"x-twice", "first"}, {"X-Twice", "second"}, {"Accept", "a/b"}});
  const struct {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Authorization", ""},
      {"authorization", ""},
      {"X-TWICE", "first"},
      {"accept", "a/b"},
      {"Accept-Encoding", std::nullopt},
      {"Accep", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.FindHeader(c.name), c.want);
    EXPECT_EQ(r.HasHeader(c.name), c.want.has_value());
    // Header gives "" both for an empty field and for an absent one, so only the two lookups above
    // can tell Authorization from Accept-Encoding.
    EXPECT_EQ(r.Header(c.name), c.want.value_or(""));
  }
}

TEST(RequestTest, SplitsAndDecodesTheTarget) {
  const struct {
    std::string_view target, path, query;
  } cases[] = {
      {"/", "/", ""},  {"/metrics?x=1&y", "/metrics", "x=1&y"}, {"/a%2Fb%20c?d%20", "/a/b c", "d%20"},
      {"/?", "/", ""}, {"http://host:9/p/q?r", "/p/q", "r"},    {"https://host?r", "", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = Request::Make("GET", c.target, {{"Accept", "text/plain"}});
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawQuery(), c.query);
    EXPECT_EQ(r.Header("ACCEPT"), "text/plain");
    EXPECT_EQ(r.Header("Accept-Encoding"), "");
  }
  std::string out;
  // An escape needs two hex digits: "%zz" has none and "%2" ends too early.
  EXPECT_FALSE(Request::DecodePath("/a%zz", out));
  EXPECT_FALSE(Request::DecodePath("/a%2", out));
  std::string_view p, q;
  // Neither form starts with a slash or a scheme followed by "://", so no path can be split off.
  EXPECT_FALSE(Request::SplitTarget("*", p, q));
  EXPECT_FALSE(Request::SplitTarget("host:80", p, q));
}

}  // namespace
}  // namespace quill::http
