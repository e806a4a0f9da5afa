#include "log/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/path.h"
#include "base/format.h"
#include "base/oserror.h"

namespace quill::log {
namespace {

// The lexically cleaned directory part of path: "." without a "/", "/" for
// a file at the root, "b" for "a/../b/x.log".
std::string parentDir(std::string_view path) { return DirOf(path); }

// mkdir -p with 0755; failures are left for the first open to report.
void makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string prefix = dir.substr(0, i);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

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

FileRotator::FileRotator(std::string path, int64_t maxSize, Duration maxAge, Clock clock)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge), clock_(std::move(clock)) {
  std::string dir = parentDir(basePath_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirs(dir);
}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, Duration maxAge, Clock clock) {
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge, std::move(clock));
}

WallTime FileRotator::now() const { return clock_ ? clock_() : Now(); }

std::string FileRotator::getLogPath(int n) const { return Sprintf("%s.%d", basePath_, n); }

Result<size_t> FileRotator::Write(std::string_view bytes) {
  // A live file removed from outside would swallow every later entry
  // unseen: forget it, so that the file is made afresh (or its loss shows
  // as an open error, until the folder is back).
  if (current_ >= 0) {
    struct stat st {};
    if (::fstat(current_, &st) == 0 && st.st_nlink == 0) {
      ::close(current_);
      current_ = -1;
    }
  }
  if (Status s = setupCurrent(); !s) return Unexpected(s.error());
  if (shouldRotate()) {
    if (Status s = rotate(); !s) return Unexpected(s.error());
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(current_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Bytes of a partly written entry stay uncounted.
      return Unexpected(PathError("write", basePath_, errno));
    }
    if (w == 0) return Unexpected(Error("write " + basePath_ + ": short write"));
    p += w;
    left -= static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

Status FileRotator::create() {
  int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

Status FileRotator::rotate() {
  // The closed file is forgotten whatever happens next: should a later step
  // fail, the next write opens the live file afresh and tries again.
  if (current_ >= 0) {
    int fd = current_;
    current_ = -1;
    if (::close(fd) != 0) return Unexpected(PathError("close", basePath_, errno));
  }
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
  return create();
}

Status FileRotator::Close() {
  if (current_ < 0) return {};
  int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return Unexpected(PathError("close", basePath_, errno));
  return {};
}

}  // namespace quill::log
