// Reading a file to its end with a size cap, and the owner of an open file
// descriptor: the one version the configuration readers and the file
// collector share. Errors carry the operating system's texts ("open /x: no
// such file or directory", "read /x: is a directory", "read /x: file too
// large").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill {

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the path for reading (close-on-exec, retried when interrupted); the
// error reads "open <path>: <reason>".
[[nodiscard]] Result<UniqueFd> OpenForRead(const std::string& path);

// Reads fd to its end into out (replacing what it held; its capacity is
// reused), whatever size the file reports (pseudo-files report 0): a
// regular file is read in one go, others in growing chunks. More than
// maxSize bytes is the error "read <path>: file too large"; a failed read
// "read <path>: <reason>".
[[nodiscard]] Status ReadToEnd(int fd, std::string_view path, size_t maxSize, std::string& out);

}  // namespace quill
