// Basic authentication in front of the routes, and which requests it sends
// to the lane of checks that run bcrypt.
#include "app/web_protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quill::app {
namespace {

// bcrypt (cost 4) of "secret"; "alice:secret" and "alice:wrong" in base64.
const std::string kSecretHash = "$2b$04$971UVJuLzWkfvSco1.dFV.Uo6SCU53XwUtK80/MypERi3iVUoiSce";
const std::string kGood = "Basic YWxpY2U6c2VjcmV0";
const std::string kWrong = "Basic YWxpY2U6d3Jvbmc=";

http::Request withAuth(const std::string& path, const std::string& authorization) {
  if (authorization.empty()) return http::Request::Make("GET", path);
  return http::Request::Make("GET", path, {{"Authorization", authorization}});
}

TEST(Protect, OnlyTheRightCredentialsReachTheRoutes) {
  int reached = 0;
  http::Handler root = [&](http::ResponseWriter& w, const http::Request&) {
    ++reached;
    w.Write("page");
  };
  auto auth =
      std::make_shared<http::BasicAuth>(std::vector<std::pair<std::string, std::string>>{{"alice", kSecretHash}});
  http::Handler guarded = Protect(root, auth);
  struct Case {
    std::string path, authorization;
    int status;
    bool mayHash;  // before the credentials were seen to pass
  };
  const Case cases[] = {
      {"/metrics", "", 401, false},  // no header: refused without bcrypt, on any thread
      {"/healthz", kWrong, 401, true},     {"/", "Bearer x", 401, true}, {"/", kGood, 200, true},
      {"/healthz", kGood, 200, false},  // known good now
      {"/favicon.ico", kGood, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    http::Request r = withAuth(c.path, c.authorization);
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

// The lane of the checks that may run bcrypt: it takes what MayHash picks,
// refuses wrong credentials as Protect does, and lets the right ones reach
// the routes.
TEST(CredentialLane, ChecksWhatMayHashAndRefusesWithTheSame401) {
  int reached = 0;
  http::Handler root = [&](http::ResponseWriter& w, const http::Request&) {
    ++reached;
    w.Write("page");
  };
  auto auth =
      std::make_shared<http::BasicAuth>(std::vector<std::pair<std::string, std::string>>{{"alice", kSecretHash}});
  auto checkers = std::make_shared<http::WorkerPool>(http::WorkerPool::Limits{1, 1, std::chrono::seconds(30)});
  auto lane = CredentialLane(auth, root, checkers);
  EXPECT_EQ(lane.workers, checkers);
  ASSERT_TRUE(lane.takes && lane.check && lane.passed);
  struct Case {
    std::string authorization;
    bool takes;  // before the credentials were seen to pass
    bool passes;
  };
  const Case cases[] = {
      {"", false, false},
      {kWrong, true, false},
      {"Bearer x", true, false},
      {kGood, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    http::Request r = withAuth("/metrics", c.authorization);
    EXPECT_EQ(lane.takes(r), c.takes);
    if (!c.takes) continue;
    http::ResponseWriter w;
    EXPECT_EQ(lane.check(w, r), c.passes);
    if (c.passes) {
      EXPECT_FALSE(w.WroteHeader());
    } else {
      EXPECT_EQ(w.StatusCode(), 401);
      EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Basic");
      EXPECT_EQ(w.Body(), "Unauthorized\n");
    }
  }
  // Known good now: the lane is not needed.
  EXPECT_FALSE(lane.takes(withAuth("/metrics", kGood)));
  http::ResponseWriter w;
  lane.passed(w, withAuth("/metrics", kGood));
  EXPECT_EQ(reached, 1);
  // Without users there is no lane.
  EXPECT_FALSE(CredentialLane(nullptr, root, checkers).workers);
}

}  // namespace
}  // namespace quill::app
