// The floor pass shared by quill_floor and quill_load: read every listed
// file the cheapest way (open, read to the end, close, parse).
#pragma once

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace quill_bench
