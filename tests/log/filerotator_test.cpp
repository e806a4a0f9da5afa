#include "log/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/test_support.h"
#include "support/fake_clock.h"
#include "support/unprivileged.h"

namespace quill::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testsupport::FakeClock;

constexpr Duration kWeek{168 * kHour};

// Standard error, as the logger sees it, captured for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : w_(std::make_shared<testing::CaptureWriter>()) { SetStandardStreamsForTest(nullptr, w_); }
  ~StderrCapture() { SetStandardStreamsForTest(nullptr, nullptr); }
  std::string All() const { return w_->All(); }

 private:
  std::shared_ptr<testing::CaptureWriter> w_;
};

// A tmpfs of the given size mounted for the life of the object (root only).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, size_t bytes) : at_(at) {
    fs::create_directory(at_);
    std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes to path until the file system refuses more.
  void Fill(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  std::string at_;
  bool mounted_ = false;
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
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 10, kWeek, c);
  MustWrite(*r, "aaaaaa\n");  // 7
  MustWrite(*r, "bbbbbb\n");  // 14: the write that passes the limit still goes here
  EXPECT_EQ(Files(*r), (V{"aaaaaa\nbbbbbb\n", "-", "-", "-", "-"}));
  MustWrite(*r, "cc\n");
  EXPECT_EQ(Files(*r), (V{"cc\n", "aaaaaa\nbbbbbb\n", "-", "-", "-"}));
}

TEST(FileRotator, SizeEqualToTheLimitDoesNotRotate) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 12, kWeek, c);
  MustWrite(*r, "11111\n");
  MustWrite(*r, "22222\n");  // exactly 12
  MustWrite(*r, "33333\n");  // still appended
  MustWrite(*r, "44444\n");  // now rotated first
  EXPECT_EQ(Files(*r), (V{"44444\n", "11111\n22222\n33333\n", "-", "-", "-"}));
}

TEST(FileRotator, MaxSizeZeroKeepsOneEntryPerFileAndFourCopies) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 0, kWeek, c);
  for (int i = 1; i <= 5; ++i) MustWrite(*r, "e" + std::to_string(i) + "\n");
  EXPECT_EQ(Files(*r), (V{"e5\n", "e4\n", "e3\n", "e2\n", "e1\n"}));
  MustWrite(*r, "e6\n");
  EXPECT_EQ(Files(*r), (V{"e6\n", "e5\n", "e4\n", "e3\n", "e2\n"}));
  EXPECT_FALSE(fs::exists(r->getLogPath(5)));
}

TEST(FileRotator, RotatesByAgeWithoutSleeping) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 1 << 20, Duration{kMinute}, c);
  MustWrite(*r, "a\n");
  c->Advance(kMinute);  // exactly the limit: not older than it
  MustWrite(*r, "b\n");
  EXPECT_EQ(Files(*r), (V{"a\nb\n", "-", "-", "-", "-"}));
  c->Advance(1);
  MustWrite(*r, "c\n");
  EXPECT_EQ(Files(*r), (V{"c\n", "a\nb\n", "-", "-", "-"}));
  // The new file's age counts from its creation.
  c->Advance(kMinute);
  MustWrite(*r, "d\n");
  EXPECT_EQ(Files(*r), (V{"c\nd\n", "a\nb\n", "-", "-", "-"}));
}

TEST(FileRotator, MaxAgeZeroRotatesAsSoonAsTimeMoves) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 1 << 20, Duration{0}, c);
  MustWrite(*r, "a\n");
  MustWrite(*r, "b\n");  // no time has passed on this clock
  c->Advance(1);
  MustWrite(*r, "c\n");
  EXPECT_EQ(Files(*r), (V{"c\n", "a\nb\n", "-", "-", "-"}));
}

TEST(FileRotator, MissingCopiesAreNotClosedUp) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  const std::string base = dir / "l";
  WriteFile(base, "live\n");
  WriteFile(base + ".1", "one\n");
  WriteFile(base + ".3", "three\n");
  auto r = NewFileRotator(base, 0, kWeek, c);
  MustWrite(*r, "new\n");
  EXPECT_EQ(Files(*r), (V{"new\n", "live\n", "one\n", "-", "three\n"}));
}

TEST(FileRotator, RestartAppendsAndCountsTheExistingSize) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  const std::string base = dir / "l";
  WriteFile(base, std::string(100, 'x'));
  // The file was last written now, so its age is nothing.
  struct timespec times[2] = {{c->Wall().sec, 0}, {c->Wall().sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), times, 0), 0);
  auto r = NewFileRotator(base, 150, kWeek, c);
  MustWrite(*r, std::string(40, 'a'));  // 140
  MustWrite(*r, std::string(20, 'b'));  // 160
  EXPECT_EQ(Files(*r)[1], "-");
  MustWrite(*r, "c");
  EXPECT_EQ(Files(*r), (V{"c", std::string(100, 'x') + std::string(40, 'a') + std::string(20, 'b'), "-", "-", "-"}));
}

TEST(FileRotator, AnOldFileFoundAtRestartIsRotatedByTheFirstEntry) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  const std::string base = dir / "l";
  WriteFile(base, "old\n");
  struct timespec times[2] = {{c->Wall().sec - 3600, 0}, {c->Wall().sec - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, base.c_str(), times, 0), 0);
  auto r = NewFileRotator(base, 1 << 20, Duration{kHour - 1}, c);
  MustWrite(*r, "new\n");
  EXPECT_EQ(Files(*r), (V{"new\n", "old\n", "-", "-", "-"}));
}

TEST(FileRotator, AllCopiesPresentDropsTheOldest) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  const std::string base = dir / "l";
  WriteFile(base, "live");
  for (int i = 1; i <= 4; ++i) WriteFile(base + "." + std::to_string(i), "c" + std::to_string(i));
  auto r = NewFileRotator(base, 0, kWeek, c);
  MustWrite(*r, "new");
  EXPECT_EQ(Files(*r), (V{"new", "live", "c1", "c2", "c3"}));
}

TEST(FileRotator, AFileThatCannotBeOpenedCostsEachEntryUntilItCan) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  // The directory cannot be made: a plain file stands where it should be.
  WriteFile(dir / "blocker", "");
  const std::string base = dir / "blocker/sub/l";
  auto r = NewFileRotator(base, 1 << 20, kWeek, c);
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

TEST(FileRotator, ARemovedDirectoryIsMadeAgainWithItsBitsFromStart) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  mode_t mask = umask(0);
  umask(mask);
  // "logs" exists with bits the mask would not give; "sub" is made at start.
  fs::create_directory(dir / "logs");
  ASSERT_EQ(chmod((dir / "logs").c_str(), 0710), 0);
  const std::string base = dir / "logs/sub/l";
  auto r = NewFileRotator(base, 3, kWeek, c);
  MustWrite(*r, "e1\n\n");
  fs::remove_all(dir / "logs");
  // The removed live file is noticed and forgotten; its folders are made
  // again, as they were, and no entry is lost.
  MustWrite(*r, "e2\n");
  MustWrite(*r, "e3\n");
  EXPECT_EQ(Files(*r), (V{"e2\ne3\n", "-", "-", "-", "-"}));
  struct stat st {};
  ASSERT_EQ(stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  ASSERT_EQ(stat((dir / "logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  // Removed again while a rotation is due: the rotation finds no file to
  // move and the next entry makes the folder and the file afresh.
  fs::remove_all(dir / "logs");
  MustWrite(*r, "e4\n");
  EXPECT_EQ(Files(*r), (V{"e4\n", "-", "-", "-", "-"}));
}

TEST(FileRotator, RecoversWhenTheLiveFileWasRemovedFromOutside) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  const std::string base = dir / "l";
  WriteFile(base + ".1", "one\n");
  auto r = NewFileRotator(base, 3, kWeek, c);
  MustWrite(*r, "e1\n\n");
  fs::remove(base);
  // The next entry goes to a new live file instead of the removed one.
  MustWrite(*r, "e2\n");
  EXPECT_EQ(Files(*r), (V{"e2\n", "one\n", "-", "-", "-"}));
  MustWrite(*r, "e3\n");
  EXPECT_EQ(Files(*r), (V{"e2\ne3\n", "one\n", "-", "-", "-"}));
}

TEST(FileRotator, AFailedRotationWritesOnAndIsRetriedAfterAWhile) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  StderrCapture err;
  const std::string base = dir / "l";
  // An oldest copy that cannot be removed: a directory with content.
  fs::create_directories(base + ".4/keep");
  auto r = NewFileRotator(base, 3, kWeek, c);
  MustWrite(*r, "e1\n\n");
  // The rotation fails: the entries go on to the live file, and the cause
  // is reported once, not once per entry.
  MustWrite(*r, "e2\n");
  MustWrite(*r, "e3\n");
  const std::string report =
      "Failed to rotate log, remove " + base + ".4: directory not empty; writing on to " + base + "\n";
  EXPECT_EQ(err.All(), report);
  // Tried again after a while, still failing: still one report.
  c->Advance(FileRotator::kRotationRetry.ns);
  MustWrite(*r, "e4\n");
  EXPECT_EQ(err.All(), report);
  EXPECT_EQ(Files(*r)[0], "e1\n\ne2\ne3\ne4\n");
  // With the cause gone, the rotation waits for its next try.
  fs::remove(base + ".4/keep");
  c->Advance(FileRotator::kRotationRetry.ns - 1);
  MustWrite(*r, "e5\n");
  EXPECT_EQ(Files(*r)[1], "-");
  c->Advance(1);
  MustWrite(*r, "e6\n");
  EXPECT_EQ(Files(*r), (V{"e6\n", "e1\n\ne2\ne3\ne4\ne5\n", "-", "-", "-"}));
  // Once it has worked, the same cause coming back is reported again.
  fs::create_directories(base + ".4/keep");
  for (int i = 1; i <= 3; ++i) WriteFile(base + "." + std::to_string(i), "c");
  MustWrite(*r, "e7\n");
  MustWrite(*r, "e8\n");  // the live file is past its limit now
  EXPECT_EQ(err.All(), report + report);
  EXPECT_EQ(Files(*r)[0], "e6\ne7\ne8\n");
}

// A clock set back while a rotation waits for its next try: the wait is
// not stretched by the step back, the rotation is tried at the next entry.
TEST(FileRotator, AFailedRotationIsRetriedAtOnceWhenTheClockIsSetBack) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  StderrCapture err;
  const std::string base = dir / "l";
  fs::create_directories(base + ".4/keep");
  auto r = NewFileRotator(base, 3, kWeek, c);
  MustWrite(*r, "e1\n\n");
  MustWrite(*r, "e2\n");  // the rotation fails
  EXPECT_EQ(Files(*r)[0], "e1\n\ne2\n");
  fs::remove(base + ".4/keep");
  c->Advance(-kSecond);
  MustWrite(*r, "e3\n");
  EXPECT_EQ(Files(*r), (V{"e3\n", "e1\n\ne2\n", "-", "-", "-"}));
}

TEST(FileRotator, AFailedAgeRotationKeepsTheFileAge) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  StderrCapture err;
  const std::string base = dir / "l";
  fs::create_directories(base + ".4/keep");
  auto r = NewFileRotator(base, 1 << 20, Duration{kHour}, c);
  MustWrite(*r, "a\n");
  c->Advance(kHour + 1);
  MustWrite(*r, "b\n");  // the rotation by age fails
  fs::remove(base + ".4/keep");
  c->Advance(FileRotator::kRotationRetry.ns);
  // The reopened file is as old as before, though it was just written.
  MustWrite(*r, "c\n");
  EXPECT_EQ(Files(*r), (V{"c\n", "a\nb\n", "-", "-", "-"}));
}

TEST(FileRotator, AFullFileSystemDropsTheOldestCopyAndRetriesTheEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  SmallFileSystem tmpfs(dir / "fs", 64 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string base = dir / "fs/l";
  const std::string copy(8 * 1024, 'c');
  for (int i = 1; i <= 4; ++i) WriteFile(base + "." + std::to_string(i), copy + std::to_string(i));
  tmpfs.Fill(dir / "fs/filler");
  // The file system is full and the live file is empty: the oldest copy
  // goes, and the entry is written.
  auto r = NewFileRotator(base, 1 << 20, kWeek, c);
  MustWrite(*r, "first\n");
  EXPECT_EQ(Files(*r), (V{"first\n", copy + "1", copy + "2", copy + "3", "-"}));
  // Entries keep coming: each time the file system fills, the live file is
  // rotated and the oldest copy dropped; no entry is lost or half written.
  std::string all = "first\n";
  for (int i = 0; i < 40; ++i) {
    std::string entry = "entry " + std::to_string(i) + " " + std::string(900, 'x') + "\n";
    MustWrite(*r, entry);
    all += entry;
  }
  std::string kept;
  V files = Files(*r);
  for (int i = 4; i >= 0; --i) {
    if (files[static_cast<size_t>(i)] != "-" && files[static_cast<size_t>(i)].find("entry") != std::string::npos) {
      kept += files[static_cast<size_t>(i)];
    }
  }
  ASSERT_GT(kept.size(), 0u);
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
}

TEST(FileRotator, AFullFileSystemWithNothingToDropLosesTheEntryOnly) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string base = dir / "l";
  fs::create_symlink("/dev/full", base);
  auto r = NewFileRotator(base, INT64_MAX, Duration{INT64_MAX});
  EXPECT_EQ(WriteError(*r, "a\n"), "write " + base + ": no space left on device");
  EXPECT_EQ(WriteError(*r, "b\n"), "write " + base + ": no space left on device");
}

TEST(FileRotator, AReadOnlyDirectoryKeepsEntriesInTheLiveFileUntilWritable) {
  // Permissions do not bind root: as root, the case runs as nobody.
  quill::testing::AsUnprivileged([] {
    TempDir dir;
    auto c = std::make_shared<FakeClock>();
    fs::create_directory(dir / "ro");
    const std::string base = dir / "ro/l";
    auto r = NewFileRotator(base, 3, kWeek, c);
    MustWrite(*r, "e1\n\n");
    chmod((dir / "ro").c_str(), 0555);
    StderrCapture err;
    MustWrite(*r, "e2\n");  // the rotation fails: written on to the live file
    EXPECT_EQ(err.All(), "Failed to rotate log, rename " + base + " " + base + ".1: permission denied; writing on to " +
                             base + "\n");
    chmod((dir / "ro").c_str(), 0755);
    c->Advance(FileRotator::kRotationRetry.ns);
    MustWrite(*r, "e3\n");
    EXPECT_EQ(Files(*r), (V{"e3\n", "e1\n\ne2\n", "-", "-", "-"}));
  });
}

TEST(FileRotator, CloseThenWriteAppends) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 1 << 20, kWeek, c);
  EXPECT_TRUE(r->Close().has_value());  // nothing open yet
  MustWrite(*r, "a\n");
  EXPECT_TRUE(r->Close().has_value());
  MustWrite(*r, "b\n");
  EXPECT_EQ(Files(*r)[0], "a\nb\n");
}

// Writers on many threads and one that closes the file meanwhile, none with
// a lock of its own: every entry is written whole, once, across the
// rotations it takes (the limit keeps all of them within the copies).
TEST(FileRotator, WritersOnManyThreadsNeedNoLockOfTheirOwn) {
  TempDir dir;
  auto c = std::make_shared<FakeClock>();
  auto r = NewFileRotator(dir / "l", 2048, kWeek, c);
  constexpr int kThreads = 4, kEntries = 200;
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEntries; ++i) {
        if (!r->Write("t" + std::to_string(t) + " e" + std::to_string(i) + "\n")) ++failed;
        if (t == 0 && !r->Close()) ++failed;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);

  std::set<std::string> seen;
  for (const std::string& file : Files(*r)) {
    if (file == "-") continue;
    for (const std::string& line : testing::Lines(file)) EXPECT_TRUE(seen.insert(line).second) << line;
  }
  EXPECT_FALSE(fs::exists(r->getLogPath(4)));  // nothing was dropped
  ASSERT_EQ(seen.size(), size_t{kThreads * kEntries});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) EXPECT_TRUE(seen.count("t" + std::to_string(t) + " e" + std::to_string(i)));
  }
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
