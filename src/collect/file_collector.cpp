#include "collect/file_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/oserror.h"
#include "collect/number.h"
#include "log/log.h"

namespace quill::collect {

namespace {

constexpr size_t kFirstRead = 4096;  // one read serves a typical file

// Closes the descriptor on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// The gauge's constant labels in label-name order: a copy of the configured
// ones, with file_path set to the configured path when asked for.
std::vector<expo::LabelPair> gaugeLabels(const config::Entity& e, bool pathAsLabel) {
  static constexpr std::string_view kPathLabel = "file_path";
  std::vector<expo::LabelPair> labels;
  labels.reserve(e.Labels.size() + (pathAsLabel ? 1 : 0));
  bool placed = !pathAsLabel;
  for (const auto& [name, value] : e.Labels) {
    if (!placed && name >= kPathLabel) {
      labels.push_back(expo::LabelPair{std::string(kPathLabel), e.File});
      placed = true;
      if (name == kPathLabel) continue;
    }
    labels.push_back(expo::LabelPair{name, value});
  }
  if (!placed) labels.push_back(expo::LabelPair{std::string(kPathLabel), e.File});
  return labels;
}

}  // namespace

Result<double> readFileContent(const std::string& path) {
  // A path with a NUL byte cannot name a file; the system would silently
  // read a shorter one.
  if (path.find('\0') != std::string::npos) return Unexpected(PathError("open", path, EINVAL));

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  fdCloser closer(fd);

  // Read until end of file whatever size the file reports (pseudo-files
  // report 0). The first read goes to the stack; larger files move to the
  // heap, growing geometrically.
  char first[kFirstRead];
  std::string big;
  char* buf = first;
  size_t cap = sizeof first;
  size_t n = 0;
  for (;;) {
    if (n == cap) {
      if (cap >= kMaxFileSize) return Unexpected(PathError("read", path, EFBIG));
      size_t next = std::min(cap * 2, kMaxFileSize);
      if (buf == first) {
        big.resize(next);
        std::memcpy(big.data(), first, n);
      } else {
        big.resize(next);
      }
      buf = big.data();
      cap = next;
    }
    ssize_t r = ::read(fd, buf + n, cap - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }

  std::string_view text = TrimSpace(std::string_view(buf, n));
  std::optional<double> v = ParseNumber(text);
  if (!v) return Unexpected(Sprintf("invalid numeric value: %s", text));
  return *v;
}

void FileCollector::Collect(expo::Sink& sink) const {
  const config::Config& cfg = *config_;
  for (const config::Entity& e : cfg.Entities) {
    Result<double> value = readFileContent(e.File);
    if (!value) {
      log::Errorf("Error reading %s: %v", e.File, value.error());
      continue;
    }

    std::string name;
    if (!e.Name.empty()) {
      name.reserve(kMetricPrefix.size() + e.Name.size());
      name += kMetricPrefix;
      name += e.Name;
    }
    expo::Desc desc = expo::NewDesc(std::move(name), e.Help, gaugeLabels(e, cfg.PathAsLabelEnabled));
    Result<expo::Metric> gauge = expo::NewConstMetric(std::move(desc), expo::MetricType::Gauge, *value);
    if (!gauge) {
      log::Errorf("Create metric failed: %v", gauge.error());
      continue;
    }
    sink.Send(std::move(*gauge));
  }
}

}  // namespace quill::collect
