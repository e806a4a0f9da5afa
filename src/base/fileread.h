// Reading a file to its end, whole with a size cap or a chunk at a time, and
// the owner of an open file descriptor: the one version the configuration
// readers, the TLS files, the arguments files, the memory and process
// readers and the file collector share. Errors carry the operating
// system's texts ("open /x: no such file or directory", "read /x: is a
// directory", "read /x: file too large").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill {

// An open file descriptor, closed on destruction; an owner of -1 holds none.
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

// Opens name relative to the directory dirFd (AT_FDCWD: the working
// directory) with flags and close-on-exec, retried when interrupted. On
// failure the owner holds no descriptor and errno says why.
[[nodiscard]] UniqueFd OpenAt(int dirFd, const char* name, int flags);

// Opens the path for reading (close-on-exec, retried when interrupted); the
// error reads "open <path>: <reason>".
[[nodiscard]] Result<UniqueFd> OpenForRead(const std::string& path);

// What ReadToEnd does when a read finds nothing to read yet (a
// non-blocking descriptor): given the count of bytes read so far, it
// returns absent to read again, or the error to end the read with.
using WhenNotReady = std::function<Status(size_t got)>;

// Reads fd to its end into out (replacing what it held; its capacity is
// reused), whatever size the file reports (pseudo-files report 0): a small
// file in one read, a larger regular file in one more, others in growing
// chunks; the buffer never grows beyond one byte more than maxSize. More
// than maxSize bytes is the error "read <path>: file too large"; a failed
// read "read <path>: <reason>", unless notReady decides about a read that
// found nothing to read yet.
[[nodiscard]] Status ReadToEnd(int fd, std::string_view path, size_t maxSize, std::string& out,
                               const WhenNotReady& notReady = nullptr);

// Reads fd to its end a chunk of at most kReadChunk bytes at a time, for a
// reader that takes its input as it comes rather than whole: each chunk is
// handed to each (valid until it returns), and a false from each ends the
// read early. A failed read is the error "read <path>: <reason>"; an
// interrupted one is read again.
inline constexpr size_t kReadChunk = 16384;
using EachChunk = std::function<bool(std::string_view chunk)>;
[[nodiscard]] Status ReadChunks(int fd, std::string_view path, const EachChunk& each);

}  // namespace quill
