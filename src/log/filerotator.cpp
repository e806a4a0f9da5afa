#include "log/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/fdio.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"

namespace quill::log {
namespace {

// a - b in nanoseconds, saturating at the int64 range.
int64_t nanosBetween(WallTime a, WallTime b) {
  int64_t secs = 0, ns = 0, total = 0;
  if (__builtin_sub_overflow(a.sec, b.sec, &secs) || __builtin_mul_overflow(secs, kSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(a.nsec) - b.nsec, &total)) {
    return a.sec >= b.sec ? INT64_MAX : INT64_MIN;
  }
  return total;
}

// True when a status query of path succeeds.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file, or an empty directory standing in its place. When both
// fail, the directory's reason wins unless the path is no directory.
Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return Unexpected(PathError("remove", path, err));
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t maxSize, Duration maxAge, std::shared_ptr<const Clock> clock)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge), clock_(clock ? std::move(clock) : SystemClock()) {
  // The folders from the outermost down, each with the bits it has now, or
  // 0755 for one still to be made; they are made with these bits again
  // should they be removed later.
  std::string dir = DirOf(basePath_);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (prefix == "." || prefix == "..") continue;
    struct stat st {};
    bool existed = ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    folders_.push_back(Folder{std::move(prefix), existed ? (st.st_mode & 07777) : mode_t{0755}, existed});
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeFolders();
  // Only a folder that was there at start is made again: one that could
  // not be made shows as an open error, as it did at start.
  remakeFolders_ = !folders_.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, Duration maxAge,
                                            std::shared_ptr<const Clock> clock) {
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge, std::move(clock));
}

WallTime FileRotator::now() const { return clock_->Wall(); }

std::string FileRotator::getLogPath(int n) const { return Sprintf("%s.%d", basePath_, n); }

void FileRotator::makeFolders() const {
  // Failures are left for the open that follows to report.
  for (const Folder& f : folders_) {
    if (::mkdir(f.path.c_str(), f.mode) != 0) {
      if (errno == EEXIST) continue;
      return;
    }
    if (f.existed) (void)::chmod(f.path.c_str(), f.mode);  // the bits it had, whatever the mask
  }
}

Result<size_t> FileRotator::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  return write(bytes);
}

Result<size_t> FileRotator::write(std::string_view bytes) {
  // A live file removed from outside would swallow every later entry
  // unseen: forget it, so that the file (and its folder) is made afresh.
  if (current_ >= 0) {
    struct stat st {};
    if (::fstat(current_, &st) == 0 && st.st_nlink == 0) {
      ::close(current_);
      current_ = -1;
    }
  }
  if (Status s = setupCurrent(); !s) return Unexpected(s.error());
  if (shouldRotate() && rotationDue()) {
    if (Status s = rotate(); !s) return Unexpected(s.error());
  }
  int err = writeEntry(bytes);
  if (err == ENOSPC) {
    // The file system is full: make room by dropping the oldest copy, and
    // give the entry one more chance.
    if (Status s = rotate(/*freeSpace=*/true); !s) return Unexpected(s.error());
    err = writeEntry(bytes);
  }
  if (err == kShortWrite) return Unexpected(Error("write " + basePath_ + ": short write"));
  if (err > 0) return Unexpected(PathError("write", basePath_, err));
  return bytes.size();
}

int FileRotator::writeEntry(std::string_view bytes) {
  size_t written = 0;
  int err = WriteAll(current_, bytes, &written);
  if (err != 0) {
    // Bytes of a partly written entry stay uncounted; they are taken back
    // where the file allows it, so a retried entry is not written twice.
    if (written > 0) (void)!::ftruncate(current_, size_);
    return err;
  }
  size_ += static_cast<int64_t>(bytes.size());
  return 0;
}

Status FileRotator::create() {
  int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT && remakeFolders_) {
    // The folder was removed: make it again as it was, and try once more.
    makeFolders();
    fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return Unexpected(PathError("open", basePath_, errno));
  current_ = fd;
  size_ = 0;
  startTime_ = now();
  return {};
}

Status FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return create();
    return Unexpected(PathError("stat", basePath_, errno));
  }
  int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", basePath_, errno));
  current_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  startTime_ = WallTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  return nanosBetween(now(), startTime_) > maxAge_.ns;
}

bool FileRotator::rotationDue() const {
  if (rotationFailure_.empty()) return true;
  int64_t since = nanosBetween(now(), rotationFailedAt_);
  return since >= kRotationRetry.ns || since < 0;  // a clock set back retries at once
}

void FileRotator::rotationFailed(const Error& err) {
  rotationFailedAt_ = now();
  std::string cause = err.What();
  if (cause == rotationFailure_) return;
  rotationFailure_ = std::move(cause);
  (void)StandardError()->Write(Sprintf("Failed to rotate log, %s; writing on to %s\n", rotationFailure_, basePath_));
}

Status FileRotator::rotate(bool freeSpace) {
  const WallTime started = startTime_;
  if (Status moved = moveFiles(freeSpace); !moved) {
    rotationFailed(moved.error());
    // The live file stays where it was: write on to it, its age unchanged.
    if (Status s = setupCurrent(); !s) return s;
    startTime_ = started;
    return {};
  }
  rotationFailure_.clear();
  if (current_ >= 0) return {};  // an empty live file kept while freeing space
  return create();
}

Status FileRotator::moveFiles(bool freeSpace) {
  const bool keepLive = freeSpace && size_ == 0 && current_ >= 0;
  // The closed file is forgotten whatever happens next: should a later step
  // fail, it is opened afresh.
  if (current_ >= 0 && !keepLive) {
    int fd = current_;
    current_ = -1;
    if (::close(fd) != 0) return Unexpected(PathError("close", basePath_, errno));
  }
  int oldest = 0;
  for (int i = keepFiles_ - 1; i >= 1 && oldest == 0; --i) {
    if (fileExists(getLogPath(i))) oldest = i;
  }
  if (freeSpace && oldest > 0) {
    if (Status s = removePath(getLogPath(oldest)); !s) return s;
  }
  if (keepLive) return {};
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    std::string from = getLogPath(i);
    if (!fileExists(from)) continue;
    if (i == keepFiles_ - 1) {
      if (Status s = removePath(from); !s) return s;
    } else {
      std::string to = getLogPath(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(LinkError("rename", from, to, errno));
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return Unexpected(LinkError("rename", basePath_, first, errno));
  }
  return {};
}

Status FileRotator::Close() {
  MutexLock lock(mu_);
  if (current_ < 0) return {};
  int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return Unexpected(PathError("close", basePath_, errno));
  return {};
}

}  // namespace quill::log
