#include "base/fileread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/oserror.h"

namespace quill {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd OpenAt(int dirFd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenForRead(const std::string& path) {
  UniqueFd fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd.get() < 0) return Unexpected(PathError("open", path, errno));
  return fd;
}

Status ReadToEnd(int fd, std::string_view path, size_t maxSize, std::string& out, const WhenNotReady& notReady) {
  constexpr size_t kFirstChunk = 4096;
  // One byte beyond maxSize tells a file that is too large.
  const size_t most = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  const auto failed = [&out, path](int err) {
    out.clear();
    return Unexpected(PathError("read", path, err));
  };
  // One read of at most room bytes to at, again when interrupted or (as
  // notReady says) when there is nothing to read yet: the count read, 0 at
  // the end, or the error that ends the whole read.
  const auto readSome = [fd, path, &notReady](char* at, size_t room, size_t got) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, at, room);
      if (n >= 0) return static_cast<size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN && notReady) {
        if (Status st = notReady(got); !st) return Unexpected(st.error());
        continue;
      }
      return Unexpected(PathError("read", path, err));
    }
  };

  // The first chunk is read into the stack, which costs nothing to set up,
  // and the bytes read are copied into out: a small file (nearly every
  // watched file) then costs no zero-filling of out's room for each read.
  char first[kFirstChunk];
  size_t used = 0;
  while (used < kFirstChunk) {
    Result<size_t> n = readSome(first + used, kFirstChunk - used, used);
    if (!n) {
      out.clear();
      return Unexpected(n.error());
    }
    if (*n == 0) {
      out.assign(first, used);
      return {};
    }
    used += *n;
    if (used > maxSize) return failed(EFBIG);
  }
  out.assign(first, used);

  bool sized = false;
  for (;;) {
    if (used == out.size()) {
      // More than the first chunk: a regular file says its size, and the
      // rest is read in one go (or refused at once); other files grow the
      // buffer geometrically.
      size_t next = out.size() * 2;
      struct stat st {};
      if (!sized && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > maxSize) return failed(EFBIG);
        // One more byte than the size, so that the read that follows sees
        // the end.
        if (static_cast<size_t>(st.st_size) + 1 > used) next = static_cast<size_t>(st.st_size) + 1;
      }
      sized = true;
      out.resize(std::min(next, most));
    }
    Result<size_t> n = readSome(out.data() + used, out.size() - used, used);
    if (!n) {
      out.clear();
      return Unexpected(n.error());
    }
    if (*n == 0) break;
    used += *n;
    if (used > maxSize) return failed(EFBIG);
  }
  out.resize(used);
  return {};
}

Status ReadChunks(int fd, std::string_view path, const EachChunk& each) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0 || !each(std::string_view(buf, static_cast<size_t>(n)))) return {};
  }
}

}  // namespace quill
