// Basic authentication in front of the routes, and which requests it sends
// to a worker.
#include "app/web_protection.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::app {
namespace {

// bcrypt (cost 4) of "secret"; "alice:secret" and "alice:wrong" in base64.
const std::string kSecretHash = "$2b$04$971UVJuLzWkfvSco1.dFV.Uo6SCU53XwUtK80/MypERi3iVUoiSce";
const std::string kGood = "Basic YWxpY2U6c2VjcmV0";
const std::string kWrong = "Basic YWxpY2U6d3Jvbmc=";

http::HttpRequest withAuth(const std::string& path, const std::string& authorization) {
  if (authorization.empty()) return http::HttpRequest::Make("GET", path);
  return http::HttpRequest::Make("GET", path, {{"Authorization", authorization}});
}

TEST(Protect, OnlyTheRightCredentialsReachTheRoutes) {
  int reached = 0;
  http::Handler root = [&](http::ResponseWriter& w, const http::HttpRequest&) {
    ++reached;
    w.Write("page");
  };
  auto auth = std::make_shared<http::BasicAuth>(std::vector<std::pair<std::string, std::string>>{{"alice", kSecretHash}});
  http::Handler guarded = Protect(root, auth);
  struct Case {
    std::string path, authorization;
    int status;
    bool mayHash;  // before the credentials were seen to pass
  };
  const Case cases[] = {
      {"/metrics", "", 401, false},     // no header: refused without bcrypt, on any thread
      {"/healthz", kWrong, 401, true},
      {"/", "Bearer x", 401, true},
      {"/", kGood, 200, true},
      {"/healthz", kGood, 200, false},  // known good now
      {"/favicon.ico", kGood, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    http::HttpRequest r = withAuth(c.path, c.authorization);
    EXPECT_EQ(MayHash(auth.get(), r), c.mayHash);
    EXPECT_FALSE(MayHash(nullptr, r));
    int before = reached;
    http::ResponseWriter w;
    guarded(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Basic");
    }
  }
  // Without users the routes are reached as they are.
  http::ResponseWriter w;
  Protect(root, nullptr)(w, withAuth("/", ""));
  EXPECT_EQ(w.StatusCode(), 200);
}

}  // namespace
}  // namespace quill::app
