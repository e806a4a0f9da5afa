/*
 * Table tests for cleaning a path and taking its directory, both judged on plain strings.
 */
#include <gtest/gtest.h>

#include "base/path.h"

namespace quill {
namespace {

TEST(Path, CleansLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/var//log/./x/..", "/var/log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanLexically(c.in), c.out);
  }
  // The directory comes back cleaned as well: a/../b/x.log gives b, a bare name gives a dot, and
  // /x gives the root.
  EXPECT_EQ(DirOf("/var/log/x.log"), "/var/log");
  EXPECT_EQ(DirOf("x.log"), ".");
  EXPECT_EQ(DirOf("/x"), "/");
  EXPECT_EQ(DirOf("a/../b/x.log"), "b");
}

}  // namespace
}  // namespace quill
