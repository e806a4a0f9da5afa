// The floor of a scrape: the least a single process can spend to read the
// same watched files one after the other (open, read to the end, close,
// parse). The exporter's figures are read against it.
//
//   quill_floor LISTFILE [SECONDS]
//
// LISTFILE names one file per line. Passes run for about SECONDS (default 1,
// at least 15 passes); the output is key=value lines:
//   floor_pass_us  median wall time of one pass over every file
//   floor_cpu_us   median CPU time (user + system) of one pass
//   floor_passes   passes measured
//   floor_maxrss_kib  peak resident memory of this program
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One file: open, read until end of file, close, trim, parse. Returns false
// when the file cannot be read or does not hold a number.
bool readOne(const char* path, double& v) {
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

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quill_floor LISTFILE [SECONDS]\n");
    return 2;
  }
  std::vector<std::string> paths;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;

  double sum = 0;
  size_t failed = 0;
  auto pass = [&] {
    for (const std::string& p : paths) {
      double v = 0;
      if (readOne(p.c_str(), v)) {
        sum += v;
      } else {
        ++failed;
      }
    }
  };

  // Warm the page cache and the dentry cache first.
  pass();
  pass();
  failed = 0;

  std::vector<double> wall, cpu;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuNow();
    pass();
    const double c1 = cpuNow();
    const auto t1 = std::chrono::steady_clock::now();
    wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(c1 - c0);
    if (wall.size() >= 15 && std::chrono::duration<double>(t1 - start).count() >= seconds) break;
  }

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("floor_pass_us=%.1f\nfloor_cpu_us=%.1f\nfloor_passes=%zu\nfloor_maxrss_kib=%ld\nfloor_failed=%zu\n",
              median(wall), median(cpu), wall.size(), ru.ru_maxrss, failed);
  // Keeps the parsing from being optimised away.
  if (sum == 1.2345) std::printf("#\n");
  return failed == 0 ? 0 : 1;
}
