// Process metrics: the families the Prometheus client libraries export about
// their own process (CPU time, memory, file descriptors, start time), read
// from /proc/self on every scrape. Opt-in; without it nothing is sent.
#pragma once

#include <memory>
#include <string_view>

#include "expo/model.h"

namespace quill::collect {

// The collector of the process families. A value that cannot be read on a
// scrape (a /proc without the file) leaves its family out of that scrape.
std::shared_ptr<const expo::Collector> NewProcessMetrics();

// The values as read from the texts of /proc/self/stat, /proc/stat (for the
// boot time) and /proc/self/limits; exposed for tests. Absent: not found.
struct ProcessStat {
  double cpuSeconds = 0;     // user and system time
  double virtualBytes = 0;   // vsize
  double residentBytes = 0;  // rss pages times the page size
  double startTicks = 0;     // clock ticks after boot
  bool ok = false;
};
ProcessStat ParseProcessStat(std::string_view stat, long ticksPerSecond, long pageSize);
// "btime N" of /proc/stat; negative when missing.
double ParseBootTime(std::string_view procStat);
// The soft limit of "Max open files" in /proc/self/limits; negative when
// missing, +Inf for "unlimited".
double ParseMaxFds(std::string_view limits);

// Help texts of the families, as the client libraries write them.
inline constexpr const char* kProcessCpuHelp = "Total user and system CPU time spent in seconds.";
inline constexpr const char* kProcessResidentHelp = "Resident memory size in bytes.";
inline constexpr const char* kProcessVirtualHelp = "Virtual memory size in bytes.";
inline constexpr const char* kProcessOpenFdsHelp = "Number of open file descriptors.";
inline constexpr const char* kProcessMaxFdsHelp = "Maximum number of open file descriptors.";
inline constexpr const char* kProcessStartHelp = "Start time of the process since unix epoch in seconds.";

}  // namespace quill::collect
