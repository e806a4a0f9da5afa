// The process collector: /proc/self read afresh on every scrape.
#include "collect/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/fileread.h"

namespace quill::collect {
namespace {

// The pseudo-files are small; a cap keeps a strange /proc harmless.
constexpr size_t kMaxProcFile = size_t{1} << 20;

std::optional<std::string> readProc(const char* path) {
  auto fd = OpenForRead(path);
  // A file that cannot be opened or read gives nullopt, and Collect then leaves out the metrics
  // that depend on it while still sending the others.
  if (!fd) return std::nullopt;
  std::string out;
  if (!ReadToEnd(fd->get(), path, kMaxProcFile, out)) return std::nullopt;
  return out;
}

// The white-space-separated words of text.
std::vector<std::string_view> words(std::string_view text) {
  // The words are views into text, so the buffer behind it must outlive them; the callers here
  // keep it for as long as they use the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t b = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // Blanks at the end of text leave b at its size with nothing after it; without this test they
    // would add an empty word.
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

std::optional<double> number(std::string_view w) {
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole word must be an unsigned decimal: "1024" passes, while "-1", "12kB", an empty word
  // and a value beyond 64 bits give nullopt.
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return static_cast<double>(v);
}

// Descriptors in this process's open-descriptor folder, the one that lists
// it left out; absent when the folder cannot be read.
std::optional<double> openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  double n = 0;
  // The open folder stream is itself a descriptor and so appears in its own listing; its number is
  // kept here so that the loop can skip it.
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto fd = number(name); fd && static_cast<int>(*fd) == own) continue;
    ++n;
  }
  closedir(d);
  return n;
}

void send(expo::Sink& sink, const expo::Desc& desc, expo::MetricType type, double value) {
  // A metric that cannot be built is dropped without a word, and the scrape goes on with the next
  // one.
  if (auto m = expo::NewConstMetricRef(desc, type, value)) sink.Send(std::move(*m));
}

class ProcessMetrics final : public expo::Collector {
 public:
  ProcessMetrics()
      : cpu_(expo::NewDesc("process_cpu_seconds_total", kProcessCpuHelp, {})),
        resident_(expo::NewDesc("process_resident_memory_bytes", kProcessResidentHelp, {})),
        virtual_(expo::NewDesc("process_virtual_memory_bytes", kProcessVirtualHelp, {})),
        openFds_(expo::NewDesc("process_open_fds", kProcessOpenFdsHelp, {})),
        maxFds_(expo::NewDesc("process_max_fds", kProcessMaxFdsHelp, {})),
        start_(expo::NewDesc("process_start_time_seconds", kProcessStartHelp, {})),
        ticks_(sysconf(_SC_CLK_TCK)),
        page_(sysconf(_SC_PAGESIZE)) {}

  void Collect(expo::Sink& sink) const override {
    // The descriptors are lent to the metrics sent; the collector registry
    // makes the sink keep this collector.
    using expo::MetricType;
    // One reading of the stat file serves the CPU, memory and start time metrics, so they describe
    // the same moment; when it fails to parse, all four are absent.
    std::optional<ProcessStat> st;
    if (auto text = readProc("/proc/self/stat")) {
      ProcessStat s = ParseProcessStat(*text, ticks_, page_);
      if (s.ok) st = s;
    }
    if (st) send(sink, cpu_, MetricType::Counter, st->cpuSeconds);
    if (auto fds = openFds()) send(sink, openFds_, MetricType::Gauge, *fds);
    if (auto limits = readProc("/proc/self/limits")) {
      // ParseMaxFds signals "no value" with -1, which this test drops; an unlimited maximum is
      // infinity and passes.
      if (double max = ParseMaxFds(*limits); max >= 0) send(sink, maxFds_, MetricType::Gauge, max);
    }
    if (st) {
      send(sink, resident_, MetricType::Gauge, st->residentBytes);
      if (ticks_ > 0) {
        if (auto procStat = readProc("/proc/stat")) {
          if (double boot = ParseBootTime(*procStat); boot >= 0) {
            // The process start is counted in ticks since boot: with a boot time of 1700000000,
            // 12345 start ticks and 100 ticks per second, the value is 1700000123.45.
            send(sink, start_, MetricType::Gauge, boot + st->startTicks / static_cast<double>(ticks_));
          }
        }
      }
      send(sink, virtual_, MetricType::Gauge, st->virtualBytes);
    }
  }

 private:
  const expo::Desc cpu_, resident_, virtual_, openFds_, maxFds_, start_;
  const long ticks_;
  const long page_;
};

}  // namespace

ProcessStat ParseProcessStat(std::string_view stat, long ticksPerSecond, long pageSize) {
  ProcessStat out;
  // The command name (field 2) is in parentheses and may hold anything,
  // blanks and parentheses included: the fields after it follow its last ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return out;
  std::vector<std::string_view> w = words(stat.substr(close + 1));
  // w[0] is field 3 (state): field N is w[N - 3].
  auto field = [&](size_t n) -> std::optional<double> {
    // n is unsigned, so without the first test n - 3 would wrap around for a small n; the second
    // covers a line with too few fields.
    if (n < 3 || n - 3 >= w.size()) return std::nullopt;
    return number(w[n - 3]);
  };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  // All five fields or none: ok is set only at the end, so a caller that checks it never uses a
  // half-filled result.
  if (!utime || !stime || !start || !vsize || !rss) return out;
  out.cpuSeconds = (*utime + *stime) / static_cast<double>(ticksPerSecond);
  out.startTicks = *start;
  out.virtualBytes = *vsize;
  // The resident size is given in pages: 2500 pages of 4096 bytes make 10240000 bytes.
  out.residentBytes = *rss * static_cast<double>(pageSize);
  out.ok = true;
  return out;
}

double ParseBootTime(std::string_view procStat) {
  size_t at = 0;
  while (at < procStat.size()) {
    size_t end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    std::vector<std::string_view> w = words(procStat.substr(at, end - at));
    if (w.size() == 2 && w[0] == "btime") {
      if (auto v = number(w[1])) return *v;
    }
    // For a last line without a newline this moves past the end of the text, which ends the loop.
    at = end + 1;
  }
  return -1;
}

double ParseMaxFds(std::string_view limits) {
  constexpr std::string_view kLine = "Max open files";
  size_t at = 0;
  while (at < limits.size()) {
    size_t end = limits.find('\n', at);
    if (end == std::string_view::npos) end = limits.size();
    std::string_view line = limits.substr(at, end - at);
    if (line.starts_with(kLine)) {
      // The line's name contains blanks itself, so it is cut off before splitting; w[0] is then
      // the soft limit, 1024 in "Max open files 1024 4096 files".
      std::vector<std::string_view> w = words(line.substr(kLine.size()));
      if (w.empty()) return -1;
      if (w[0] == "unlimited") return std::numeric_limits<double>::infinity();
      if (auto v = number(w[0])) return *v;
      return -1;
    }
    at = end + 1;
  }
  return -1;
}

std::shared_ptr<const expo::Collector> NewProcessMetrics() { return std::make_shared<ProcessMetrics>(); }

}  // namespace quill::collect
