// Reading configuration files whole and making paths absolute.
#include "config/file_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "test_util.h"

namespace quill::config::detail {
namespace {

using testing::TempDir;

TEST(CleanLexically, ConfigPaths) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/../../c", "/c"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b/../../c/", "c"},
      {"./", "."},
      {"/etc/talvo-exporter/quillstat.yaml", "/etc/talvo-exporter/quillstat.yaml"},
      {"/a b/ c", "/a b/ c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanLexically(c.in), c.want);
  }
}

TEST(AbsPath, JoinsTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("/x/../y//z").value(), "/y/z");
  EXPECT_EQ(AbsPath("a/b/..").value(), CleanLexically(cwd + "/a"));
  EXPECT_EQ(AbsPath("").value(), CleanLexically(cwd));
  // Blanks are part of the name.
  EXPECT_EQ(AbsPath(" a ").value(), CleanLexically(cwd + "/ a "));
}

TEST(ReadWholeFile, ReadsAndReportsErrors) {
  TempDir dir;
  std::string content(100000, 'x');
  content += "\nend";
  EXPECT_EQ(ReadWholeFile(dir.Write("f", content)).value(), content);
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", "")).value(), "");

  auto missing = ReadWholeFile(dir.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + dir.path() + "/nope: no such file or directory");

  auto notDir = ReadWholeFile(dir.path() + "/f/x");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().What(), "open " + dir.path() + "/f/x: not a directory");

  auto isDir = ReadWholeFile(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().What(), "read " + dir.path() + ": is a directory");
}

TEST(ReadWholeFile, RefusesHugeFiles) {
  TempDir dir;
  std::string big = dir.Write("big", "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxConfigFileSize) + 1), 0);  // sparse
  auto r = ReadWholeFile(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "read " + big + ": file too large");

  // At and around a smaller limit, for a file and for an endless stream.
  std::string f = dir.Write("f", std::string(1000, 'x'));
  for (size_t limit : {999u, 1000u}) {
    SCOPED_TRACE(limit);
    auto file = OpenForRead(f);
    ASSERT_TRUE(file);
    auto r2 = ReadAll(*file, f, limit);
    EXPECT_EQ(r2.has_value(), limit == 1000u);
  }
  if (::access("/dev/zero", R_OK) == 0) {
    auto file = OpenForRead("/dev/zero");
    ASSERT_TRUE(file);
    auto zero = ReadAll(*file, "/dev/zero", 100000);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().What(), "read /dev/zero: file too large");
  }
}

}  // namespace
}  // namespace quill::config::detail
