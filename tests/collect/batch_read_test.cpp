#include "collect/batch_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "collect/file_collector.h"
#include "collect/number.h"
#include "config/collector_config.h"
#include "expo/model.h"
#include "log/log.h"
#include "support/collector_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quill::collect {
namespace {

namespace fs = std::filesystem;

// The bytes the ordinary reader sees: a non-blocking open, reads until end
// of file; the errno of the first failure otherwise.
struct plainRead {
  // Zero means no failure; after a failed read, bytes still holds what came before it.
  int err = 0;
  std::string bytes;
};
plainRead ReadPlain(int dirFd, const char* name) {
  plainRead r;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the test; with it the open
  // succeeds and the first read reports end of file.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the result may pass 1 MiB by up to one buffer, and err stays 0.
    if (r.bytes.size() > (size_t{1} << 20)) break;  // an endless device
  }
  ::close(fd);
  return r;
}

class BatchReadTest : public testsupport::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    if (!BatchReader::Enabled()) GTEST_SKIP() << "batched reads are off in this process";
  }
};

// Every kind of file the collector meets: the batch reads what it can read
// exactly as the ordinary reader does, and hands everything else back.
TEST_F(BatchReadTest, AgreesWithTheOrdinaryReader) {
  enum want { kDone, kBack };
  struct row {
    std::string what;
    std::string path;
    want expect;
  };
  const std::string fifo = (fs::path(dir_) / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string busyFifo = (fs::path(dir_) / "busy-fifo").string();
  ASSERT_EQ(::mkfifo(busyFifo.c_str(), 0600), 0);
  // A writer that stays silent: its reader finds no data and no end.
  const int writer = ::open(busyFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A writer that wrote a part and stays: the first read comes up short,
  // and what follows may still come.
  const std::string partFifo = (fs::path(dir_) / "part-fifo").string();
  ASSERT_EQ(::mkfifo(partFifo.c_str(), 0600), 0);
  const int partWriter = ::open(partFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(partWriter, 0);
  ASSERT_EQ(::write(partWriter, "12", 2), 2);
  fs::create_directory(fs::path(dir_) / "sub");

  std::vector<row> rows = {
      {"a regular file", Write("regular", "42\n"), kDone},
      {"an empty file", Write("empty", ""), kDone},
      {"text that is no number", Write("text", "12 kB\n"), kDone},
      {"NUL bytes inside", Write("nul", std::string("4\0 2\n", 5)), kDone},
      {"the largest content a batch returns", Write("edge", std::string(BatchReader::kMaxContent - 1, '7')), kDone},
      {"one byte more", Write("edge1", std::string(BatchReader::kMaxContent, '7')), kBack},
      {"too large for a batch", Write("large", std::string(5000, '1')), kBack},
      {"a missing file", (fs::path(dir_) / "missing").string(), kBack},
      {"a missing folder", (fs::path(dir_) / "nowhere" / "x").string(), kBack},
      {"a directory", (fs::path(dir_) / "sub").string(), kBack},
      {"a path through a file", (fs::path(dir_) / "regular" / "x").string(), kBack},
      {"a FIFO without a writer", fifo, kDone},
      {"a FIFO whose writer is silent", busyFifo, kBack},
      {"a FIFO whose writer wrote a part", partFifo, kBack},
      {"an endless device", "/dev/zero", kBack},
      {"an empty device", "/dev/null", kDone},
      {"a /proc/sys number", "/proc/sys/kernel/pid_max", kDone},
      {"a /proc/sys text", "/proc/sys/kernel/ostype", kDone},
      {"a /proc file of many lines", "/proc/self/status", kBack},
      {"a /sys number", "/sys/kernel/profiling", kDone},
      {"a /sys number", "/sys/kernel/rcu_expedited", kDone},
  };

  std::vector<BatchFile> files;
  for (const row& r : rows) files.push_back(BatchFile{AT_FDCWD, r.path.c_str()});
  std::vector<BatchOutcome> out(files.size());
  std::vector<int> settled(files.size());
  const BatchReader::Lease lease = BatchReader::Read(files, false, out, [&](size_t k) { ++settled[k]; });

  for (size_t k = 0; k < rows.size(); ++k) {
    const row& r = rows[k];
    SCOPED_TRACE(r.what + " (" + r.path + ")");
    const bool exists = ::access(r.path.c_str(), F_OK) == 0 || r.expect != kDone;
    if (!exists) continue;  // a kernel file this machine lacks
    EXPECT_EQ(settled[k], out[k].done ? 1 : 0);
    EXPECT_EQ(out[k].done, r.expect == kDone);
    EXPECT_FALSE(out[k].modifiedNanos.has_value());
    if (!out[k].done) continue;
    const plainRead plain = ReadPlain(AT_FDCWD, r.path.c_str());
    EXPECT_EQ(plain.err, 0);
    EXPECT_EQ(std::string(out[k].content), plain.bytes);
    // The collector's verdict from the batch's content is the ordinary one.
    const Result<double> ordinary = readFileContent(r.path);
    const std::optional<double> parsed = ParseNumber(TrimSpace(out[k].content));
    EXPECT_EQ(ordinary.has_value(), parsed.has_value());
    if (ordinary && parsed) {
      EXPECT_EQ(*ordinary, *parsed);
    }
  }
  ::close(writer);
  ::close(partWriter);
}

// A file known to be regular takes one read: a short one is its end, a full
// one hands it back. Run with and without the completions of the steps that
// succeed (kernels that cannot leave them out), and with and without times;
// failures still hand the file back.
TEST_F(BatchReadTest, OneReadForARegularFile) {
  enum want { kDone, kBack };
  struct row {
    std::string what;
    std::string path;
    want expect;
  };
  fs::create_directory(fs::path(dir_) / "sub");
  const std::vector<row> rows = {
      {"a regular file", Write("regular", "42\n"), kDone},
      {"an empty file", Write("empty", ""), kDone},
      {"exactly at the size limit", Write("edge", std::string(BatchReader::kMaxContent - 1, '7')), kDone},
      {"the size limit and one byte", Write("edge1", std::string(BatchReader::kMaxContent, '7')), kBack},
      {"two bytes beyond", Write("edge2", std::string(BatchReader::kMaxContent + 1, '7')), kBack},
      {"too large for a batch", Write("large", std::string(5000, '1')), kBack},
      {"a missing file", (fs::path(dir_) / "missing").string(), kBack},
      {"a directory", (fs::path(dir_) / "sub").string(), kBack},
      {"a regular file again", Write("again", "7\n"), kDone},
  };
  std::vector<BatchFile> files;
  for (const row& r : rows) files.push_back(BatchFile{AT_FDCWD, r.path.c_str(), true});
  for (bool every : {false, true}) {
    std::optional<BatchReader::EveryCompletionOnThisThread> scope;
    if (every) scope.emplace();
    for (bool times : {false, true}) {
      SCOPED_TRACE(std::string(every ? "every completion" : "skipped completions") + (times ? ", times" : ""));
      // A pass that a stall cut short (a loaded machine) hands the rest
      // back: it is checked as far as it went, and read again.
      bool whole = false;
      for (int attempt = 0; attempt < 20 && !whole; ++attempt) {
        std::vector<BatchOutcome> out(files.size());
        std::vector<int> settled(files.size());
        const BatchReader::Lease lease = BatchReader::Read(files, times, out, [&](size_t k) { ++settled[k]; });
        whole = true;
        for (size_t k = 0; k < rows.size(); ++k) {
          const row& r = rows[k];
          SCOPED_TRACE(r.what + " (" + r.path + ")");
          EXPECT_EQ(settled[k], out[k].done ? 1 : 0);
          if (r.expect == kBack) {
            EXPECT_FALSE(out[k].done);
          }
          if (!out[k].done) {
            whole = whole && r.expect == kBack;
            continue;
          }
          EXPECT_EQ(out[k].modifiedNanos.has_value(), times);
          const plainRead plain = ReadPlain(AT_FDCWD, r.path.c_str());
          EXPECT_EQ(plain.err, 0);
          EXPECT_EQ(std::string(out[k].content), plain.bytes);
        }
      }
      EXPECT_TRUE(whole) << "no pass read every file it should";
    }
  }
}

// Which file systems hold the kernel's own files, read the plain way.
TEST(FileSystemOfTest, KernelFilesApartFromRegularOnes) {
  testsupport::TempDir tmp;
  struct row {
    const char* dir;
    bool kernel;
  };
  std::vector<row> rows = {
      {"/proc/sys/kernel/", true},
      {"/proc/self/", true},
      {"/sys/kernel/", true},
      {tmp.path().c_str(), false},
  };
  // The control groups, wherever this machine mounts them.
  std::vector<std::string> cgroups;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string dev, at, type, rest; mounts >> dev >> at >> type && std::getline(mounts, rest);) {
    if (type == "cgroup" || type == "cgroup2") cgroups.push_back(at);
  }
  for (const std::string& c : cgroups) rows.push_back(row{c.c_str(), true});
  for (const row& r : rows) {
    SCOPED_TRACE(r.dir);
    if (::access(r.dir, F_OK) != 0) continue;  // not on this machine
    EXPECT_EQ(FileSystemOf(r.dir) == FileSystemKind::kKernel, r.kernel);
  }
  EXPECT_EQ(FileSystemOf((tmp.path() + "/nowhere/").c_str()), FileSystemKind::kOther);
}

// The collector reads files under /proc and /sys the plain way and a
// regular file in a temporary folder through the batch, with the same
// values either way.
TEST_F(BatchReadTest, KernelFilesPlainRegularFilesBatched) {
  const std::string regular = Write("regular", "42\n");
  const std::vector<std::string> kernel = {"/proc/sys/kernel/pid_max", "/sys/kernel/profiling"};
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities.push_back(Entity(regular, "regular"));
  for (size_t i = 0; i < kernel.size(); ++i) {
    if (::access(kernel[i].c_str(), R_OK) != 0) GTEST_SKIP() << kernel[i] << " is not on this machine";
    cfg->Entities.push_back(Entity(kernel[i], "kernel" + std::to_string(i)));
  }
  FileCollector fc(cfg);
  const uint64_t before = BatchReader::FilesOnThisThread();
  const std::vector<expo::Metric> got = Scrape(fc);
  EXPECT_EQ(BatchReader::FilesOnThisThread() - before, 1u);  // the regular file only
  ASSERT_EQ(got.size(), 1 + kernel.size());
  EXPECT_EQ(got[0].value, 42);
  for (size_t i = 0; i < kernel.size(); ++i) {
    const Result<double> plain = readFileContent(kernel[i]);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(got[i + 1].value, *plain) << kernel[i];
  }
}

// Relative names against an open directory, with the modification times.
TEST_F(BatchReadTest, ReadsRelativeToADirectoryWithTimes) {
  Write("a", "1\n");
  Write("b", "2.5\n");
  const int dirFd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const std::vector<BatchFile> files = {{dirFd, "a"}, {dirFd, "missing"}, {dirFd, "b"}};
  std::vector<BatchOutcome> out(files.size());
  const BatchReader::Lease lease = BatchReader::Read(files, true, out, nullptr);
  ASSERT_TRUE(out[0].done);
  EXPECT_EQ(out[0].content, "1\n");
  EXPECT_FALSE(out[1].done);
  EXPECT_FALSE(out[1].modifiedNanos.has_value());
  ASSERT_TRUE(out[2].done);
  EXPECT_EQ(out[2].content, "2.5\n");
  for (size_t k : {size_t{0}, size_t{2}}) {
    struct stat st;
    ASSERT_EQ(::fstatat(dirFd, files[k].name, &st, 0), 0);
    ASSERT_TRUE(out[k].modifiedNanos.has_value());
    EXPECT_EQ(*out[k].modifiedNanos, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  }
  ::close(dirFd);
}

// More files than one submission takes, with and without times, read
// twice (the ring and its direct descriptors are reused), with failures
// spread among them.
TEST_F(BatchReadTest, ReadsMoreFilesThanOneSubmission) {
  const size_t n = BatchReader::kMaxBatch * 2 + 37;
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) {
    paths.push_back(i % 50 == 7 ? (fs::path(dir_) / ("gone" + std::to_string(i))).string()
                                : Write("f" + std::to_string(i), std::to_string(i) + "\n"));
  }
  std::vector<BatchFile> files;
  for (const std::string& p : paths) files.push_back(BatchFile{AT_FDCWD, p.c_str()});
  for (bool times : {false, true, false}) {
    SCOPED_TRACE(times ? "with times" : "without times");
    // A batch in which no completion comes for a while (a loaded machine,
    // the kernel's workers slow to start) hands what is still under way
    // back to the ordinary reader, as it must a silent pipe: such a pass is
    // checked as far as it went, and read again.
    bool whole = false;
    for (int attempt = 0; attempt < 20 && !whole; ++attempt) {
      std::vector<BatchOutcome> out(n);
      size_t settled = 0;
      const BatchReader::Lease lease = BatchReader::Read(files, times, out, [&](size_t) { ++settled; });
      size_t done = 0;
      whole = true;
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(paths[i]);
        if (i % 50 == 7) {
          EXPECT_FALSE(out[i].done);
          continue;
        }
        if (!out[i].done) {
          whole = false;
          continue;
        }
        EXPECT_EQ(out[i].content, std::to_string(i) + "\n");
        EXPECT_EQ(out[i].modifiedNanos.has_value(), times);
        ++done;
      }
      EXPECT_EQ(settled, done);
    }
    EXPECT_TRUE(whole) << "no pass read every file";
  }
}

// Files in dir_ for the pool's tests: n small regular ones.
class BatchPoolTest : public BatchReadTest {
 protected:
  void SetUp() override {
    BatchReadTest::SetUp();
    if (IsSkipped()) return;
    for (int i = 0; i < 40; ++i) paths_.push_back(Write("p" + std::to_string(i), std::to_string(i) + "\n"));
    for (const std::string& p : paths_) files_.push_back(BatchFile{AT_FDCWD, p.c_str(), true});
  }

  // Reads the files once; returns how many were done, each checked.
  size_t ReadAll(const std::function<void(size_t)>& settled = nullptr) {
    std::vector<BatchOutcome> out(files_.size());
    const BatchReader::Lease lease = BatchReader::Read(files_, false, out, settled);
    size_t done = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!out[i].done) continue;
      EXPECT_EQ(out[i].content, std::to_string(i) + "\n");
      ++done;
    }
    return done;
  }

  std::vector<std::string> paths_;
  std::vector<BatchFile> files_;
};

// A ring goes back to the pool after each call and serves the next, on this
// thread or another: threads that read one after another share one ring,
// and buffers likewise.
TEST_F(BatchPoolTest, ReadsOneAfterAnotherShareOneRing) {
  const BatchReader::PoolCounts before = BatchReader::Pool();
  EXPECT_GT(ReadAll(), 0u);
  EXPECT_GT(ReadAll(), 0u);
  for (int t = 0; t < 3; ++t) {
    std::thread other([this] { EXPECT_GT(ReadAll(), 0u); });
    other.join();
  }
  const BatchReader::PoolCounts after = BatchReader::Pool();
  EXPECT_LE(after.ringsMade - before.ringsMade, 1u);
  EXPECT_LE(after.buffersMade - before.buffersMade, 1u);
  EXPECT_EQ(after.ringsLent, 0u);
  EXPECT_EQ(after.buffersLent, 0u);
  EXPECT_GE(after.ringsIdle, 1u);
  EXPECT_GE(after.buffersIdle, 1u);
}

// Reads that run at once take a ring and buffers each, no more; once the
// last is done the pool keeps two of each, closes the other rings, and the
// next reads take the kept ones.
TEST_F(BatchPoolTest, LendsOneRingPerReadRunningAndKeepsTwo) {
  constexpr size_t kReaders = 5;
  const BatchReader::PoolCounts before = BatchReader::Pool();
  // Each reader holds its call from inside (its first file done) until all
  // are inside: the rings are all lent at once.
  std::mutex mu;
  std::condition_variable cv;
  size_t inside = 0;
  testsupport::Gate release;
  std::vector<std::thread> readers;
  for (size_t t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      bool arrived = false;
      // A call whose files all came back (a stall on a loaded machine) is
      // made again, until one is held inside.
      while (!arrived) {
        (void)ReadAll([&](size_t) {
          if (arrived) return;
          arrived = true;
          {
            std::lock_guard lock(mu);
            ++inside;
          }
          cv.notify_all();
          EXPECT_TRUE(release.Wait());
        });
      }
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testsupport::kWaitBound, [&] { return inside == kReaders; }));
  }
  const BatchReader::PoolCounts held = BatchReader::Pool();
  release.Open();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(held.ringsLent, kReaders);
  EXPECT_EQ(held.buffersLent, kReaders);
  EXPECT_LE(held.ringsMade - before.ringsMade, kReaders);

  const BatchReader::PoolCounts after = BatchReader::Pool();
  EXPECT_EQ(after.ringsLent, 0u);
  EXPECT_GE(after.mostRingsLent, kReaders);
  EXPECT_EQ(after.ringsIdle, 2u);
  EXPECT_EQ(after.buffersIdle, 2u);
  // Only the kept rings stay open.
  EXPECT_LE(after.ringsOpen, before.ringsOpen - before.ringsIdle + 2);

  EXPECT_GT(ReadAll(), 0u);
  std::thread other([this] { EXPECT_GT(ReadAll(), 0u); });
  other.join();
  const BatchReader::PoolCounts again = BatchReader::Pool();
  EXPECT_EQ(again.ringsMade, after.ringsMade);
  EXPECT_EQ(again.buffersMade, after.buffersMade);
}

// What a call read stays in its lease's buffers while a later call reads
// other files; once the lease has gone, its buffers serve the next call.
TEST_F(BatchPoolTest, ContentsStayWithTheirLease) {
  std::vector<std::string> others;
  for (int i = 0; i < 40; ++i) others.push_back(Write("q" + std::to_string(i), "other " + std::to_string(i) + "\n"));
  std::vector<BatchFile> otherFiles;
  for (const std::string& p : others) otherFiles.push_back(BatchFile{AT_FDCWD, p.c_str(), true});
  std::vector<BatchOutcome> first(files_.size());
  std::optional<BatchReader::Lease> lease(BatchReader::Read(files_, false, first, nullptr));
  const BatchReader::PoolCounts before = BatchReader::Pool();
  std::vector<BatchOutcome> second(otherFiles.size());
  {
    const BatchReader::Lease later = BatchReader::Read(otherFiles, false, second, nullptr);
    for (size_t i = 0; i < first.size(); ++i) {
      if (first[i].done) {
        EXPECT_EQ(first[i].content, std::to_string(i) + "\n");
      }
      if (second[i].done) {
        EXPECT_EQ(second[i].content, "other " + std::to_string(i) + "\n");
      }
    }
    EXPECT_EQ(BatchReader::Pool().buffersLent, before.buffersLent + 1);
  }
  lease.reset();
  const BatchReader::PoolCounts after = BatchReader::Pool();
  EXPECT_EQ(after.buffersLent, 0u);
  EXPECT_GT(ReadAll(), 0u);
  EXPECT_EQ(BatchReader::Pool().buffersMade, after.buffersMade);
}

// Within its scope a thread reads through a ring of its own, not the
// pool's, and the ring is closed when the scope ends.
TEST_F(BatchPoolTest, AThreadsOwnRingIsClosedWithItsScope) {
  EXPECT_GT(ReadAll(), 0u);  // the pool has an idle ring
  const BatchReader::PoolCounts before = BatchReader::Pool();
  {
    const BatchReader::OwnRingOnThisThread own;
    EXPECT_GT(ReadAll(), 0u);
    EXPECT_GT(ReadAll(), 0u);
    const BatchReader::PoolCounts inScope = BatchReader::Pool();
    EXPECT_EQ(inScope.ringsMade, before.ringsMade + 1);
    EXPECT_EQ(inScope.ringsOpen, before.ringsOpen + 1);
    EXPECT_EQ(inScope.mostRingsLent, before.mostRingsLent);
  }
  const BatchReader::PoolCounts after = BatchReader::Pool();
  EXPECT_EQ(after.ringsOpen, before.ringsOpen);
  EXPECT_EQ(after.ringsIdle, before.ringsIdle);
}

// A ring that cannot be had, one whose submission fails and one whose wait
// fails each hand every file back to the ordinary reader; the ring that
// failed is never lent again (one whose reads may still be under way is set
// aside, with its buffers), and the next read works. The collector's values
// are then the ordinary reader's.
TEST_F(BatchPoolTest, AFailingRingHandsItsFilesBack) {
  struct row {
    const char* what;
    BatchReader::FailingOnThisThread::Step step;
  };
  const row rows[] = {
      {"no ring to be had", BatchReader::FailingOnThisThread::kSetUp},
      {"the submission fails", BatchReader::FailingOnThisThread::kSubmit},
      {"the wait fails", BatchReader::FailingOnThisThread::kWait},
  };
  auto cfg = std::make_shared<config::Config>();
  for (size_t i = 0; i < paths_.size(); ++i) cfg->Entities.push_back(Entity(paths_[i], "f" + std::to_string(i)));
  cfg->Entities.push_back(Entity((fs::path(dir_) / "missing").string(), "missing"));
  FileCollector fc(cfg);
  std::string ordinaryLog;
  std::vector<expo::Metric> ordinary;
  {
    const BatchReader::OrdinaryOnThisThread off;
    ordinary = Scrape(fc, &ordinaryLog);
  }
  ASSERT_EQ(ordinary.size(), paths_.size());  // the missing file sends nothing, and is logged
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_GT(ReadAll(), 0u);  // a ring idle in the pool
    const BatchReader::PoolCounts before = BatchReader::Pool();
    {
      const BatchReader::FailingOnThisThread failing(r.step);
      size_t settled = 0;
      EXPECT_EQ(ReadAll([&](size_t) { ++settled; }), 0u);
      EXPECT_EQ(settled, 0u);
      std::string logged;
      const std::vector<expo::Metric> got = Scrape(fc, &logged);
      ASSERT_EQ(got.size(), ordinary.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].value, ordinary[i].value) << i;
      }
      EXPECT_EQ(logged, ordinaryLog);
    }
    const BatchReader::PoolCounts after = BatchReader::Pool();
    EXPECT_EQ(after.ringsLent, 0u);
    EXPECT_EQ(after.buffersLent, 0u);
    if (r.step == BatchReader::FailingOnThisThread::kSetUp) {
      EXPECT_EQ(after.ringsMade, before.ringsMade);
      EXPECT_EQ(after.ringsIdle, before.ringsIdle);
    } else {
      // Two calls (the read, the scrape's) took the idle rings or made one,
      // and none went back: the failed ones were closed, or set aside when
      // their reads may still be under way.
      const size_t strandedNow = after.stranded - before.stranded;
      EXPECT_EQ(strandedNow, r.step == BatchReader::FailingOnThisThread::kWait ? 2u : 0u);
      EXPECT_EQ(after.ringsIdle, 0u);
      EXPECT_EQ(after.ringsOpen, before.ringsOpen - before.ringsIdle + strandedNow);
    }
    // The buffers of a stranded ring stay with it; the others go back.
    if (r.step == BatchReader::FailingOnThisThread::kWait) {
      EXPECT_EQ(after.buffersIdle, 0u);
    } else {
      EXPECT_EQ(after.buffersIdle, before.buffersIdle);
    }
    EXPECT_EQ(ReadAll(), paths_.size());
  }
}

// Where the kernel refuses rings (here a seccomp filter, as a container
// runtime's may be), the collector reads the ordinary way, and one info
// line says so. Run in a fresh process (the answer is settled once per
// process) that the filter binds.
TEST(BatchReadRefusedTest, FallsBackWithOneInfoLine) {
  if (std::getenv("QUILL_TEST_RINGS_REFUSED")) {
    log::InitDefaultLog();
    std::string tmpl = (fs::temp_directory_path() / "quill-refused-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string file = tmpl + "/a";
    std::ofstream(file) << "42\n";
    auto cfg = std::make_shared<config::Config>();
    cfg->Entities.push_back(config::Entity{file, "a", {}, ""});
    cfg->Entities.push_back(config::Entity{file, "b", {}, ""});
    FileCollector fc(cfg);
    EXPECT_FALSE(BatchReader::Enabled());
    expo::Sink sink;
    fc.Collect(sink);
    fc.Collect(sink);
    EXPECT_EQ(sink.metrics().size(), 4u);
    fs::remove_all(tmpl);
    return;
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    ::setenv("QUILL_TEST_RINGS_REFUSED", "1", 1);
    ::unsetenv("QUILLSTAT_NO_IO_URING");
    char self[] = "/proc/self/exe";
    char filterArg[] = "--gtest_filter=BatchReadRefusedTest.*";
    char* argv[] = {self, filterArg, nullptr};
    ::execv(self, argv);
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  const std::string line =
      "level=info msg=\"Reading watched files one at a time: io_uring: operation not permitted\"\n";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;  // once
  }
}

}  // namespace
}  // namespace quill::collect
