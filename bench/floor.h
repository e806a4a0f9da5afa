// The floor pass shared by quill_floor and quill_load: read every listed
// file the cheapest way (open, read to the end, close, parse).
#pragma once

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quill_bench {

inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One file: open, read until end of file, close, trim, parse. Returns false
// when the file cannot be read or does not hold a number.
inline bool readOne(const char* path, double& v) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t n = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf + n, sizeof buf - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (r == 0 || n + static_cast<size_t>(r) == sizeof buf) {
      n += static_cast<size_t>(r);
      break;
    }
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  const char* b = buf;
  const char* e = buf + n;
  while (b < e && isSpace(*b)) ++b;
  while (e > b && isSpace(e[-1])) --e;
  auto res = std::from_chars(b, e, v);
  return res.ec == std::errc() && res.ptr == e;
}

inline double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The paths of a list file, one a line.
inline std::vector<std::string> readList(const char* listFile) {
  std::vector<std::string> paths;
  std::ifstream in(listFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

// One pass over every file; returns the number that failed. sum keeps the
// parsing from being optimised away.
inline size_t floorPass(const std::vector<std::string>& paths, double& sum) {
  size_t failed = 0;
  for (const std::string& p : paths) {
    double v = 0;
    if (readOne(p.c_str(), v)) {
      sum += v;
    } else {
      ++failed;
    }
  }
  return failed;
}

inline double processCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline bool parseText(const char* b, const char* e, double& v) {
  while (b < e && isSpace(*b)) ++b;
  while (e > b && isSpace(e[-1])) --e;
  auto res = std::from_chars(b, e, v);
  return res.ec == std::errc() && res.ptr == e;
}

// The same pass batched through io_uring: up to 256 files per submission,
// each opened into a direct descriptor, read and closed in one linked chain,
// one completion per file. The kernel's own workers (most /proc and /sys
// reads) count in the process's CPU time, not this thread's.
class uringFloor {
 public:
  static constexpr unsigned kBatch = 256;
  static constexpr unsigned kBuf = 512;
  uringFloor() {
    ok_ = io_uring_queue_init(1024, &ring_, 0) == 0;
    if (ok_ && io_uring_register_files_sparse(&ring_, kBatch) != 0) {
      io_uring_queue_exit(&ring_);
      ok_ = false;
    }
  }
  ~uringFloor() {
    if (ok_) io_uring_queue_exit(&ring_);
  }
  uringFloor(const uringFloor&) = delete;
  uringFloor& operator=(const uringFloor&) = delete;
  bool ok() const { return ok_; }

  // One pass; returns the number of files that failed.
  size_t pass(const std::vector<std::string>& paths, double& sum) {
    size_t failed = 0;
    for (size_t from = 0; from < paths.size(); from += kBatch) {
      const unsigned count = static_cast<unsigned>(std::min<size_t>(kBatch, paths.size() - from));
      for (unsigned k = 0; k < count; ++k) {
        io_uring_sqe* e = io_uring_get_sqe(&ring_);
        io_uring_prep_openat_direct(e, AT_FDCWD, paths[from + k].c_str(), O_RDONLY, 0, k);
        e->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        e->user_data = k * 4;
        e = io_uring_get_sqe(&ring_);
        io_uring_prep_read(e, static_cast<int>(k), buf_[k], kBuf, 0);
        e->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        e->user_data = k * 4 + 1;
        e = io_uring_get_sqe(&ring_);
        io_uring_prep_close_direct(e, k);
        e->flags |= IOSQE_CQE_SKIP_SUCCESS;
        e->user_data = k * 4 + 2;
      }
      io_uring_submit_and_wait(&ring_, count);
      // Every read gives one completion; failed opens and closes give
      // theirs as well, and are passed over.
      for (unsigned reads = 0; reads < count;) {
        io_uring_cqe* c = nullptr;
        if (io_uring_wait_cqe(&ring_, &c) != 0) return failed + count - reads;
        const unsigned k = static_cast<unsigned>(c->user_data / 4);
        if (c->user_data % 4 == 1) {
          ++reads;
          double v = 0;
          if (c->res > 0 && parseText(buf_[k], buf_[k] + c->res, v)) {
            sum += v;
          } else {
            ++failed;
          }
        }
        io_uring_cqe_seen(&ring_, c);
      }
    }
    return failed;
  }

 private:
  io_uring ring_{};
  bool ok_ = false;
  char buf_[kBatch][kBuf];
};

}  // namespace quill_bench
