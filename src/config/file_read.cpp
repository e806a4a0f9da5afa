#include "config/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/oserror.h"

namespace quill::config::detail {

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> OpenForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  return OpenFile(fd);
}

Result<std::string> ReadAll(const OpenFile& file, const std::string& path, size_t maxSize) {
  std::string data;
  struct stat st {};
  size_t chunk = 16 * 1024;
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxSize) return Unexpected(PathError("read", path, EFBIG));
    // One more byte than the size, so that a file of exactly that size ends
    // in one read that returns zero.
    chunk = static_cast<size_t>(st.st_size) + 1;
  }
  data.resize(chunk);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(file.fd(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > maxSize) return Unexpected(PathError("read", path, EFBIG));
  }
  data.resize(used);
  return data;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = OpenForRead(path);
  if (!file) return Unexpected(file.error());
  return ReadAll(*file, path);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanLexically(path);
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE || buf.size() > (1u << 20)) return Unexpected(ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined += '/';
  joined += path;
  return CleanLexically(joined);
}

}  // namespace quill::config::detail
