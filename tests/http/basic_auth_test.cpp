// Basic authentication: the Authorization header, bcrypt checks and the
// cache of recent successes.
#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quill::http {
namespace {

// bcrypt (cost 4) of "secret" and of "other".
const std::string kSecretHash = "$2b$04$971UVJuLzWkfvSco1.dFV.Uo6SCU53XwUtK80/MypERi3iVUoiSce";
// The two hashes carry different version prefixes, 2b and 2y, so a test that lets both users in
// needs both to be accepted.
const std::string kOtherHash = "$2y$04$3vmv9lZ31BottZWweX0E2.mfXFo7TVjYj9i5HSR/2U4WsIoBMoznq";

// An empty user or an empty password still parses, as do extra spaces around the encoded part.
// What fails is another scheme, a missing colon, a NUL byte or malformed base64: "YWxpY2U6c2VjcmV"
// has 15 characters, not a multiple of four.
TEST(ParseBasicAuth, Values) {
  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},  // the scheme is case-insensitive
      {"BASIC   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
      {"Basic YWxpY2U6", true, "alice", ""},       // "alice:"
      {"Basic OnNlY3JldA==", true, "", "secret"},  // ":secret"
      {"Basic YTpiOmM=", true, "a", "b:c"},        // the first colon splits
      {"Basic YWxpY2U=", false, "", ""},           // "alice": no colon
      {"Basic YWxpY2U6c2VjcmV0!", false, "", ""},  // not base64
      {"Basic YWxpY2U6c2VjcmV", false, "", ""},    // not a whole number of quads
      {"Basic YWxp=2U6", false, "", ""},           // padding inside
      {"Basic YWxpY2U6AHg=", false, "", ""},       // "alice:\0x": a NUL byte
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string user, password;
    EXPECT_EQ(ParseBasicAuth(c.value, user, password), c.ok);
    // After a refusal the test makes no claim about what the two output strings hold.
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

// Builds the header value a client would send, by base64-encoding the credentials three bytes at a
// time into four characters.
std::string header(const std::string& userColonPassword) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  const std::string& s = userColonPassword;
  for (size_t i = 0; i < s.size(); i += 3) {
    // The cast matters for bytes above 0x7f: a signed char would extend its sign over the higher
    // bits of n.
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Missing bytes become padding: "alice:wrong" has 11 bytes, so its last group holds two and
    // ends in one "=". The 13 bytes of "alice:secret " leave one byte and end in two.
    out += i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST(BasicAuth, Checks) {
  // alice and carol share a hash, so the same password must work for both, while bob's entry must
  // not accept it.
  BasicAuth auth({{"alice", kSecretHash}, {"bob", kOtherHash}, {"carol", kSecretHash}});
  struct Case {
    std::string credentials;
    bool want;
  };
  // The order counts, since all rows share one cache: alice's success is already in it when
  // "bob:secret" is tried, and must not let bob in.
  const Case cases[] = {
      {"alice:secret", true},  {"bob:other", true},     {"carol:secret", true},
      {"alice:other", false},  // another user's password
      {"bob:secret", false},   {"alice:Secret", false}, {"alice:secret ", false},
      {"alice:", false},       {"dave:secret", false},  // unknown user
      {"Alice:secret", false},                          // names are exact
      {":secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    EXPECT_EQ(auth.Allowed(header(c.credentials)), c.want);
    // Asked again, the answer is the same (a success now from the cache).
    EXPECT_EQ(auth.Allowed(header(c.credentials)), c.want);
    EXPECT_EQ(auth.KnownGood(header(c.credentials)), c.want);
  }
  EXPECT_FALSE(auth.Allowed(""));
  EXPECT_FALSE(auth.Allowed("Bearer x"));
}

TEST(BasicAuth, TheCacheSparesBcryptAndForgetsTheOldest) {
  // The second argument is the number of successes the cache holds, here one.
  BasicAuth auth({{"alice", kSecretHash}, {"bob", kOtherHash}}, 1);
  // KnownGood looks only in the cache, so correct credentials are unknown until Allowed has
  // accepted them. The count of 1 below shows that this lookup ran no hash.
  EXPECT_FALSE(auth.KnownGood(header("alice:secret")));
  ASSERT_TRUE(auth.Allowed(header("alice:secret")));
  EXPECT_EQ(auth.HashRuns(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(auth.Allowed(header("alice:secret")));
  EXPECT_EQ(auth.HashRuns(), 1u);
  // A failure is never remembered.
  EXPECT_FALSE(auth.Allowed(header("alice:wrong")));
  EXPECT_FALSE(auth.Allowed(header("alice:wrong")));
  EXPECT_EQ(auth.HashRuns(), 3u);
  // An unknown user costs a bcrypt run too.
  EXPECT_FALSE(auth.Allowed(header("mallory:secret")));
  EXPECT_EQ(auth.HashRuns(), 4u);
  // Room for one: bob's success pushes alice's out.
  ASSERT_TRUE(auth.Allowed(header("bob:other")));
  EXPECT_TRUE(auth.KnownGood(header("bob:other")));
  EXPECT_FALSE(auth.KnownGood(header("alice:secret")));
  ASSERT_TRUE(auth.Allowed(header("alice:secret")));
  // One run for alice, two for the wrong password, one for mallory, one for bob, and one for alice
  // again after she was pushed out: six. The five repeats and the KnownGood calls add none.
  EXPECT_EQ(auth.HashRuns(), 6u);
}

// A full cache forgets its oldest success each time, lap after lap: what
// it holds is always the last three successes.
TEST(BasicAuth, AFullCacheForgetsTheOldestInTurn) {
  std::vector<std::pair<std::string, std::string>> users;
  // All users share one hash, but each name makes different credentials and so takes its own cache
  // entry.
  for (int i = 0; i < 8; ++i) users.emplace_back("user" + std::to_string(i), kSecretHash);
  BasicAuth auth(users, 3);
  const auto credentials = [](int i) { return header("user" + std::to_string(i) + ":secret"); };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("after user" + std::to_string(i));
    ASSERT_TRUE(auth.Allowed(credentials(i)));
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE("user" + std::to_string(k));
      // After user4 this holds for 2, 3 and 4. Before the cache is full the lower bound excludes
      // nobody: after user1 it holds for 0 and 1.
      EXPECT_EQ(auth.KnownGood(credentials(k)), k <= i && k > i - 3);
    }
  }
  // One run for each login; the 64 lookups add none.
  EXPECT_EQ(auth.HashRuns(), 8u);
}

TEST(BasicAuth, WithoutACacheEveryCheckHashes) {
  // Size 0 must keep nothing, not even the success just checked.
  BasicAuth auth({{"alice", kSecretHash}}, 0);
  ASSERT_TRUE(auth.Allowed(header("alice:secret")));
  ASSERT_TRUE(auth.Allowed(header("alice:secret")));
  EXPECT_FALSE(auth.KnownGood(header("alice:secret")));
  EXPECT_EQ(auth.HashRuns(), 2u);
}

TEST(BasicAuth, ConcurrentChecks) {
  BasicAuth auth({{"alice", kSecretHash}, {"bob", kOtherHash}}, 4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs. auth and wrong can be shared
    // by reference, since the threads are joined before either goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads use alice and odd ones bob, each alternating right and wrong passwords: at
        // i = 0 thread 0 sends alice:secret and thread 1 bob:nope. Cache hits and refusals thus
        // mix across the threads.
        bool good = (i + t) % 2 == 0;
        std::string cred = t % 2 == 0 ? (good ? "alice:secret" : "alice:nope") : (good ? "bob:other" : "bob:nope");
        if (auth.Allowed(header(cred)) != good) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BasicAuth, Refusal) {
  ResponseWriter w;
  // Called without an instance: the refusal depends on no user or cache state. The
  // WWW-Authenticate header is what makes a browser ask for credentials.
  BasicAuth::Refuse(w);
  EXPECT_EQ(w.StatusCode(), 401);
  EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Basic");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.TakeBody(), "Unauthorized\n");
}

}  // namespace
}  // namespace quill::http
