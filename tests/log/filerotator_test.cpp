#include "log/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/test_support.h"

namespace quill::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr Duration kWeek{168 * kHour};

// A clock the test moves by hand.
struct FakeClock {
  WallTime now{1741915613, 0};
  Clock clock() {
    return [this] { return now; };
  }
  void Advance(int64_t ns) {
    int64_t total = now.nsec + ns % kSecond;
    now.sec += ns / kSecond + total / kSecond;
    now.nsec = static_cast<int32_t>(total % kSecond);
  }
};

void MustWrite(FileRotator& r, const std::string& s) {
  Result<size_t> n = r.Write(s);
  ASSERT_TRUE(n.has_value()) << n.error().What();
  EXPECT_EQ(*n, s.size());
}

std::string WriteError(FileRotator& r, const std::string& s) {
  Result<size_t> n = r.Write(s);
  if (n.has_value()) return "(no error)";
  return n.error().What();
}

// Content of the live file and its four copies, "-" for a missing one.
std::vector<std::string> Files(const FileRotator& r) {
  std::vector<std::string> out;
  for (int i = 0; i < 5; ++i) {
    std::string p = i == 0 ? r.BasePath() : r.getLogPath(i);
    out.push_back(fs::exists(p) ? ReadFile(p) : "-");
  }
  return out;
}
using V = std::vector<std::string>;

TEST(FileRotator, MakesTheDirectoryButNoFileUntilTheFirstWrite) {
  TempDir dir;
  const std::string path = dir / "a/b/exporter.log";
  auto r = NewFileRotator(path, 100, kWeek);
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_FALSE(fs::exists(path));
  MustWrite(*r, "one\n");
  EXPECT_EQ(ReadFile(path), "one\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(FileRotator, CleansTheDirectoryPath) {
  TempDir dir;
  auto r = NewFileRotator(dir / "x/../y//z/./exporter.log", 100, kWeek);
  EXPECT_TRUE(fs::is_directory(dir / "y/z"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(FileRotator, RotatesWhenTheSizeIsExceededBeforeTheWrite) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 10, kWeek, c.clock());
  MustWrite(*r, "aaaaaa\n");   // 7
  MustWrite(*r, "bbbbbb\n");   // 14: the write that passes the limit still goes here
  EXPECT_EQ(Files(*r), (V{"aaaaaa\nbbbbbb\n", "-", "-", "-", "-"}));
  MustWrite(*r, "cc\n");
  EXPECT_EQ(Files(*r), (V{"cc\n", "aaaaaa\nbbbbbb\n", "-", "-", "-"}));
}

TEST(FileRotator, SizeEqualToTheLimitDoesNotRotate) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 12, kWeek, c.clock());
  MustWrite(*r, "11111\n");
  MustWrite(*r, "22222\n");  // exactly 12
  MustWrite(*r, "33333\n");  // still appended
  MustWrite(*r, "44444\n");  // now rotated first
  EXPECT_EQ(Files(*r), (V{"44444\n", "11111\n22222\n33333\n", "-", "-", "-"}));
}

TEST(FileRotator, MaxSizeZeroKeepsOneEntryPerFileAndFourCopies) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 0, kWeek, c.clock());
  for (int i = 1; i <= 5; ++i) MustWrite(*r, "e" + std::to_string(i) + "\n");
  EXPECT_EQ(Files(*r), (V{"e5\n", "e4\n", "e3\n", "e2\n", "e1\n"}));
  MustWrite(*r, "e6\n");
  EXPECT_EQ(Files(*r), (V{"e6\n", "e5\n", "e4\n", "e3\n", "e2\n"}));
  EXPECT_FALSE(fs::exists(r->getLogPath(5)));
}

TEST(FileRotator, RotatesByAgeWithoutSleeping) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 1 << 20, Duration{kMinute}, c.clock());
  MustWrite(*r, "a\n");
  c.Advance(kMinute);  // exactly the limit: not older than it
  MustWrite(*r, "b\n");
  EXPECT_EQ(Files(*r), (V{"a\nb\n", "-", "-", "-", "-"}));
  c.Advance(1);
  MustWrite(*r, "c\n");
  EXPECT_EQ(Files(*r), (V{"c\n", "a\nb\n", "-", "-", "-"}));
  // The new file's age counts from its creation.
  c.Advance(kMinute);
  MustWrite(*r, "d\n");
  EXPECT_EQ(Files(*r), (V{"c\nd\n", "a\nb\n", "-", "-", "-"}));
}

TEST(FileRotator, MaxAgeZeroRotatesAsSoonAsTimeMoves) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 1 << 20, Duration{0}, c.clock());
  MustWrite(*r, "a\n");
  MustWrite(*r, "b\n");  // no time has passed on this clock
  c.Advance(1);
  MustWrite(*r, "c\n");
  EXPECT_EQ(Files(*r), (V{"c\n", "a\nb\n", "-", "-", "-"}));
}

TEST(FileRotator, MissingCopiesAreNotClosedUp) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  WriteFile(base, "live\n");
  WriteFile(base + ".1", "one\n");
  WriteFile(base + ".3", "three\n");
  auto r = NewFileRotator(base, 0, kWeek, c.clock());
  MustWrite(*r, "new\n");
  EXPECT_EQ(Files(*r), (V{"new\n", "live\n", "one\n", "-", "three\n"}));
}

TEST(FileRotator, RestartAppendsAndCountsTheExistingSize) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  WriteFile(base, std::string(100, 'x'));
  // The file was last written now, so its age is nothing.
  struct timespec times[2] = {{c.now.sec, 0}, {c.now.sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), times, 0), 0);
  auto r = NewFileRotator(base, 150, kWeek, c.clock());
  MustWrite(*r, std::string(40, 'a'));  // 140
  MustWrite(*r, std::string(20, 'b'));  // 160
  EXPECT_EQ(Files(*r)[1], "-");
  MustWrite(*r, "c");
  EXPECT_EQ(Files(*r), (V{"c", std::string(100, 'x') + std::string(40, 'a') + std::string(20, 'b'), "-", "-", "-"}));
}

TEST(FileRotator, AnOldFileFoundAtRestartIsRotatedByTheFirstEntry) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  WriteFile(base, "old\n");
  struct timespec times[2] = {{c.now.sec - 3600, 0}, {c.now.sec - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), times, 0), 0);
  auto r = NewFileRotator(base, 1 << 20, Duration{kHour - 1}, c.clock());
  MustWrite(*r, "new\n");
  EXPECT_EQ(Files(*r), (V{"new\n", "old\n", "-", "-", "-"}));
}

TEST(FileRotator, AllCopiesPresentDropsTheOldest) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  WriteFile(base, "live");
  for (int i = 1; i <= 4; ++i) WriteFile(base + "." + std::to_string(i), "c" + std::to_string(i));
  auto r = NewFileRotator(base, 0, kWeek, c.clock());
  MustWrite(*r, "new");
  EXPECT_EQ(Files(*r), (V{"new", "live", "c1", "c2", "c3"}));
}

TEST(FileRotator, AFileThatCannotBeOpenedCostsEachEntryUntilItCan) {
  TempDir dir;
  FakeClock c;
  // The directory cannot be made: a plain file stands where it should be.
  WriteFile(dir / "blocker", "");
  const std::string base = dir / "blocker/sub/l";
  auto r = NewFileRotator(base, 1 << 20, kWeek, c.clock());
  EXPECT_EQ(WriteError(*r, "a\n"), "stat " + base + ": not a directory");
  EXPECT_EQ(WriteError(*r, "b\n"), "stat " + base + ": not a directory");
  fs::remove(dir / "blocker");
  EXPECT_EQ(WriteError(*r, "c\n"), "open " + base + ": no such file or directory");
  fs::create_directories(dir / "blocker/sub");
  MustWrite(*r, "d\n");
  EXPECT_EQ(ReadFile(base), "d\n");
}

TEST(FileRotator, ALogPathThatIsADirectory) {
  TempDir dir;
  fs::create_directory(dir / "l");
  auto r = NewFileRotator(dir / "l", 1 << 20, kWeek);
  EXPECT_EQ(WriteError(*r, "a\n"), "open " + (dir / "l") + ": is a directory");
}

TEST(FileRotator, RecoversOnceTheRemovedDirectoryIsBack) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "logs/l";
  auto r = NewFileRotator(base, 3, kWeek, c.clock());
  MustWrite(*r, "e1\n\n");
  fs::remove_all(dir / "logs");
  // The removed live file is noticed and forgotten; each entry then tries to
  // make it afresh and fails while the folder is gone.
  EXPECT_EQ(WriteError(*r, "e2\n"), "open " + base + ": no such file or directory");
  EXPECT_EQ(WriteError(*r, "e3\n"), "open " + base + ": no such file or directory");
  fs::create_directory(dir / "logs");
  MustWrite(*r, "e4\n\n");
  MustWrite(*r, "e5\n");
  EXPECT_EQ(Files(*r), (V{"e5\n", "e4\n\n", "-", "-", "-"}));
}

TEST(FileRotator, RecoversWhenTheLiveFileWasRemovedFromOutside) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  WriteFile(base + ".1", "one\n");
  auto r = NewFileRotator(base, 3, kWeek, c.clock());
  MustWrite(*r, "e1\n\n");
  fs::remove(base);
  // The next entry goes to a new live file instead of the removed one.
  MustWrite(*r, "e2\n");
  EXPECT_EQ(Files(*r), (V{"e2\n", "one\n", "-", "-", "-"}));
  MustWrite(*r, "e3\n");
  EXPECT_EQ(Files(*r), (V{"e2\ne3\n", "one\n", "-", "-", "-"}));
}

TEST(FileRotator, AFailedRotationIsRetriedUntilItsCauseIsGone) {
  TempDir dir;
  FakeClock c;
  const std::string base = dir / "l";
  // An oldest copy that cannot be removed: a directory with content.
  fs::create_directories(base + ".4/keep");
  auto r = NewFileRotator(base, 3, kWeek, c.clock());
  MustWrite(*r, "e1\n\n");
  EXPECT_EQ(WriteError(*r, "e2\n"), "remove " + base + ".4: directory not empty");
  EXPECT_EQ(WriteError(*r, "e3\n"), "remove " + base + ".4: directory not empty");
  EXPECT_EQ(ReadFile(base), "e1\n\n");
  fs::remove(base + ".4/keep");
  MustWrite(*r, "e4\n");
  EXPECT_EQ(Files(*r), (V{"e4\n", "e1\n\n", "-", "-", "-"}));
}

TEST(FileRotator, ADiskRefusingWritesLosesTheEntryOnly) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string base = dir / "l";
  fs::create_symlink("/dev/full", base);
  auto r = NewFileRotator(base, INT64_MAX, Duration{INT64_MAX});
  EXPECT_EQ(WriteError(*r, "a\n"), "write " + base + ": no space left on device");
  EXPECT_EQ(WriteError(*r, "b\n"), "write " + base + ": no space left on device");
}

TEST(FileRotator, AReadOnlyDirectoryCostsEntriesUntilWritable) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  FakeClock c;
  fs::create_directory(dir / "ro");
  const std::string base = dir / "ro/l";
  auto r = NewFileRotator(base, 3, kWeek, c.clock());
  MustWrite(*r, "e1\n\n");
  chmod((dir / "ro").c_str(), 0555);
  EXPECT_EQ(WriteError(*r, "e2\n"), "rename " + base + " " + base + ".1: permission denied");
  chmod((dir / "ro").c_str(), 0755);
  MustWrite(*r, "e3\n");
  EXPECT_EQ(Files(*r), (V{"e3\n", "e1\n\n", "-", "-", "-"}));
}

TEST(FileRotator, CloseThenWriteAppends) {
  TempDir dir;
  FakeClock c;
  auto r = NewFileRotator(dir / "l", 1 << 20, kWeek, c.clock());
  EXPECT_TRUE(r->Close().has_value());  // nothing open yet
  MustWrite(*r, "a\n");
  EXPECT_TRUE(r->Close().has_value());
  MustWrite(*r, "b\n");
  EXPECT_EQ(Files(*r)[0], "a\nb\n");
}

TEST(FileRotator, RelativePathWithoutDirectory) {
  TempDir dir;
  std::error_code ec;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    auto r = NewFileRotator("exporter.log", 1 << 20, kWeek);
    MustWrite(*r, "a\n");
  }
  fs::current_path(old);
  EXPECT_EQ(ReadFile(dir / "exporter.log"), "a\n");
}

}  // namespace
}  // namespace quill::log
