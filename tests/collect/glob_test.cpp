#include "collect/glob.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/glob_pattern.h"
#include "support/temp_dir.h"

namespace quill::collect {
namespace {

namespace fs = std::filesystem;

TEST(StarTextsTest, EachStarInOrder) {
  struct row {
    const char* pattern;
    const char* path;
    std::optional<std::vector<std::string>> want;
  };
  using v = std::vector<std::string>;
  const row rows[] = {
      {"/sys/class/hwmon/hwmon*/temp*_input", "/sys/class/hwmon/hwmon3/temp12_input", v{"3", "12"}},
      {"/a/*", "/a/x", v{"x"}},
      {"/a/*", "/a/", std::nullopt},          // a star never stands for a whole missing component
      {"/a//b*", "/a/b1", v{"1"}},            // repeated separators as written
      {"/a/b*/", "/a/b1/", v{"1"}},           // a trailing separator (directories)
      {"/a/*x*", "/a/axbxc", v{"a", "bxc"}},  // each star as little as it can
      {"/a/**", "/a/xy", v{"", "xy"}},
      {"/a/?*", "/a/xy", v{"y"}},
      {"/a/[0-9]*", "/a/7up", v{"up"}},
      {"/a/[*]*", "/a/*b", v{"b"}},  // a star in brackets is a member, not a wildcard
      {"/a/[!x]*", "/a/yz", v{"z"}},
      {"/a/[]]*", "/a/]z", v{"z"}},
      {"/a/[[:digit:]]*", "/a/5z", v{"z"}},
      {"/a/[x*", "/a/[xq", v{"q"}},    // an unclosed bracket is a character
      {"/a/\\*", "/a/\\zz", v{"zz"}},  // a backslash is a character
      {"/a/*.c/*", "/a/x.c/y", v{"x", "y"}},
      {"/a/b", "/a/b", v{}},
      {"/a/*/c", "/a/b", std::nullopt},
      {"/a/x*", "/a/yy", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.path);
    EXPECT_EQ(StarTexts(r.pattern, r.path), r.want);
  }
}

// The configuration counts the wildcards of a pattern before any scrape:
// as many as the texts a match gives, brackets and all.
TEST(StarTextsTest, TheConfigurationCountsTheStarsAMatchFills) {
  const struct {
    const char* pattern;
    const char* path;
    size_t stars;
  } rows[] = {
      {"/sys/class/hwmon/hwmon*/temp*_input", "/sys/class/hwmon/hwmon3/temp12_input", 2},
      {"/a/**", "/a/xy", 2},
      {"/a/[*]*", "/a/*b", 1},
      {"/a/[!*]x", "/a/yx", 0},
      {"/a/[]*]*", "/a/]z", 1},
      {"/a/[[:digit:]*]*", "/a/*z", 1},
      {"/a/[x*", "/a/[xq", 1},
      {"/a/[*/b*", "/a/[q/bz", 2},  // a bracket never spans a separator
      {"/a/\\*", "/a/\\zz", 1},
      {"/a/b", "/a/b", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(config::GlobStars(r.pattern), r.stars);
    auto texts = StarTexts(r.pattern, r.path);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->size(), r.stars);
  }
}

TEST(StarTextsTest, ManyStarsStayCheap) {
  // Every split is tried at most once per position.
  const std::string pattern = "/" + std::string(200, '*') + "b";
  // With no b in the path, no way of dividing the 250 letters among the 200 stars can succeed, so
  // the matcher can't finish early on a lucky split.
  const std::string path = "/" + std::string(250, 'a');
  EXPECT_EQ(StarTexts(pattern, path), std::nullopt);
}

class ExpandGlobTest : public testing::Test {
 protected:
  void Touch(const std::string& rel) {
    // The parent directories come first, because opening an ofstream creates the file but not its
    // directories.
    fs::create_directories((fs::path(dir_) / rel).parent_path());
    std::ofstream(fs::path(dir_) / rel) << "1\n";
  }
  std::vector<std::string> Paths(const Result<std::vector<GlobMatch>>& r) {
    std::vector<std::string> out;
    if (!r) return {"error: " + r.error().What()};
    for (const GlobMatch& m : *r) out.push_back(m.path.substr(dir_.size() + 1));
    return out;
  }
  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(ExpandGlobTest, MatchesSortedByBytesWithTheirStars) {
  for (const char* f : {"hwmon1/temp2_input", "hwmon1/temp10_input", "hwmon0/temp1_input", "hwmon10/temp1_input",
                        "hwmon0/name", "other/temp1_input", ".hidden/temp1_input"}) {
    Touch(f);
  }
  auto got = ExpandGlob(dir_ + "/hwmon*/temp*_input");
  EXPECT_EQ(Paths(got), (std::vector<std::string>{"hwmon0/temp1_input", "hwmon1/temp10_input", "hwmon1/temp2_input",
                                                  "hwmon10/temp1_input"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[1].stars, (std::vector<std::string>{"1", "10"}));
  // Nothing matched is no error.
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/none*/x")), std::vector<std::string>{});
}

TEST_F(ExpandGlobTest, NoExpansionButTheWildcards) {
  // A tilde, braces, variables, command substitution and backslashes are
  // characters of names: each pattern matches the file so named, and only it.
  for (const char* name : {"~", "{a,b}", "$HOME", "`id`", "$(id)", "\\x", "a"}) Touch(std::string("t/") + name);
  Touch("b");
  for (const char* name : {"~", "{a,b}", "$HOME", "`id`", "$(id)", "\\x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Paths(ExpandGlob(dir_ + "/t/" + name)), std::vector<std::string>{std::string("t/") + name});
  }
  // If the backslash escaped the star, this would look for a file named * and find nothing; as a
  // plain character it leaves the star to match x.
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/t/\\*")), std::vector<std::string>{"t/\\x"});
  // The explicit length of 10 keeps what follows the NUL; without it the string would end at t/a,
  // which exists.
  const std::string withNul = dir_ + std::string("/t/a\0/../*", 10);
  EXPECT_EQ(Paths(ExpandGlob(withNul)), std::vector<std::string>{"error: glob " + withNul + ": invalid argument"});
}

TEST_F(ExpandGlobTest, WorkIsBounded) {
  for (int i = 0; i < 30; ++i) Touch("d" + std::to_string(i) + "/f");
  GlobLimits few;
  few.maxEntries = 10;
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/d*/f", few)),
            std::vector<std::string>{"error: glob " + dir_ + "/d*/f: more than 10 directory entries"});
  GlobLimits matches;
  // One below the 30 files that match, so the last match is the one too many.
  matches.maxMatches = 29;
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/d*/f", matches)),
            std::vector<std::string>{"error: glob " + dir_ + "/d*/f: more than 29 matches"});
  GlobLimits late;
  // Already reached when the expansion first looks at the clock, since a steady clock does not go
  // back.
  late.deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/d*/f", late)),
            std::vector<std::string>{"error: glob " + dir_ + "/d*/f: scrape deadline exceeded"});
  EXPECT_EQ(Paths(ExpandGlob(dir_ + "/d*/f")).size(), 30u);
}

// At each limit the expansion passes; one below what it needs, it is
// refused with the limit's own text.
TEST_F(ExpandGlobTest, TheLimitsHoldAtTheirExactValues) {
  for (int i = 0; i < 30; ++i) Touch("d" + std::to_string(i) + "/f");
  // The folder holds 32 entries ("." and ".." beside the 30 folders); the
  // pattern matches 30 files.
  const std::string pattern = dir_ + "/d*/f";
  struct row {
    const char* what;
    size_t maxEntries;
    size_t maxMatches;
    std::string error;  // empty: all 30 matches
  };
  const row rows[] = {
      {"entries at the limit", 32, 30, ""},
      {"one entry beyond", 31, 30, "error: glob " + pattern + ": more than 31 directory entries"},
      {"matches at the limit", 100000, 30, ""},
      {"one match beyond", 100000, 29, "error: glob " + pattern + ": more than 29 matches"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    GlobLimits limits;
    limits.maxEntries = r.maxEntries;
    limits.maxMatches = r.maxMatches;
    const std::vector<std::string> got = Paths(ExpandGlob(pattern, limits));
    if (r.error.empty()) {
      ASSERT_EQ(got.size(), 30u) << (got.empty() ? "" : got.front());
      EXPECT_EQ(got.front(), "d0/f");
    } else {
      EXPECT_EQ(got, std::vector<std::string>{r.error});
    }
  }
}

}  // namespace
}  // namespace quill::collect
