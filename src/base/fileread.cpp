#include "base/fileread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Result<UniqueFd> OpenForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return UniqueFd(fd);
}

Status ReadToEnd(int fd, std::string_view path, size_t maxSize, std::string& out) {
  constexpr size_t kFirstChunk = 4096;
  size_t chunk = kFirstChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxSize) return Unexpected(PathError("read", path, EFBIG));
    // One more byte than the size, so that a file of exactly that size ends
    // in one read that returns zero.
    chunk = static_cast<size_t>(st.st_size) + 1;
  }
  out.resize(std::max(chunk, out.capacity()));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > maxSize) {
      out.clear();
      return Unexpected(PathError("read", path, EFBIG));
    }
  }
  out.resize(used);
  return {};
}

}  // namespace quill
