// The floor of a scrape: the least a single process can spend to read the
// same watched files one after the other (open, read to the end, close,
// parse). The exporter's figures are read against it.
//
//   quill_floor LISTFILE [SECONDS]
//
// LISTFILE names one file per line. Passes run for about SECONDS (default 1,
// at least 15 passes); the output is key=value lines:
//   floor_pass_us     median wall time of one pass over every file
//   floor_cpu_us      median CPU time (user + system) of one pass
//   floor_passes      passes measured
//   floor_maxrss_kib  peak resident memory of this program
//   uring_pass_us     the same passes batched through io_uring (256 files per
//   uring_cpu_us      submission, open into a direct descriptor, read, close,
//                     linked): median wall and CPU time (the whole process)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "floor.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quill_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: quill_floor LISTFILE [SECONDS]\n");
    return 2;
  }
  const std::vector<std::string> paths = readList(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;

  // Warm the page cache and the dentry cache first.
  double sum = 0;
  floorPass(paths, sum);
  floorPass(paths, sum);

  size_t failed = 0;
  std::vector<double> wall, cpu;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuNow();
    failed += floorPass(paths, sum);
    const double c1 = cpuNow();
    const auto t1 = std::chrono::steady_clock::now();
    wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(c1 - c0);
    if (wall.size() >= 15 && std::chrono::duration<double>(t1 - start).count() >= seconds) break;
  }

  // The same files batched through io_uring, measured the same way (CPU
  // time of the whole process: the kernel's workers count).
  std::vector<double> uwall, ucpu;
  size_t ufailed = 0;
  auto uring = std::make_unique<uringFloor>();
  if (uring->ok()) {
    uring->pass(paths, sum);
    uring->pass(paths, sum);
    const auto ustart = std::chrono::steady_clock::now();
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = processCpuNow();
      ufailed += uring->pass(paths, sum);
      const double c1 = processCpuNow();
      const auto t1 = std::chrono::steady_clock::now();
      uwall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      ucpu.push_back(c1 - c0);
      if (uwall.size() >= 15 && std::chrono::duration<double>(t1 - ustart).count() >= seconds) break;
    }
    std::printf("uring_pass_us=%.1f\nuring_cpu_us=%.1f\nuring_failed=%zu\n", median(uwall), median(ucpu), ufailed);
  }
  uring.reset();

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("floor_pass_us=%.1f\nfloor_cpu_us=%.1f\nfloor_passes=%zu\nfloor_maxrss_kib=%ld\nfloor_failed=%zu\n",
              median(wall), median(cpu), wall.size(), ru.ru_maxrss, failed);
  if (sum == 1.2345) std::printf("#\n");
  return failed == 0 ? 0 : 1;
}
