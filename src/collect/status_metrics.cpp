// The status collector: one pass over the reports the file collectors made
// for this scrape, sent as status families.
#include "collect/status_metrics.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "collect/file_collector.h"

#ifndef QUILL_REVISION
#define QUILL_REVISION "unknown"
#endif

namespace quill::collect {
namespace {

#define QUILL_STR2(x) #x
#define QUILL_STR(x) QUILL_STR2(x)

std::string compilerText() {
#if defined(__clang__)
  return "clang " QUILL_STR(__clang_major__) "." QUILL_STR(__clang_minor__) "." QUILL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " QUILL_STR(__GNUC__) "." QUILL_STR(__GNUC_MINOR__) "." QUILL_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sendGauge(expo::Sink& sink, const char* name, const char* help, std::vector<expo::LabelPair> labels,
               double value) {
  auto m = expo::NewConstMetric(expo::NewDesc(name, help, std::move(labels)), expo::MetricType::Gauge, value);
  // The names and label names are fixed and valid; a label value that is no
  // valid UTF-8 (a file's path) leaves its row out, as its gauge would be.
  if (m) sink.Send(std::move(*m));
}

class StatusMetrics final : public expo::Collector {
 public:
  StatusMetrics(std::weak_ptr<const Registry> registry, BuildInfo build)
      : registry_(std::move(registry)), build_(std::move(build)) {
    readReporters([](const ReadReportSource&) {});
  }

  void Collect(expo::Sink& sink) const override {
    const int64_t now = nowNanos();
    int64_t start = now;
    size_t ok = 0;
    size_t failed = 0;
    // One row per configured name and file: entities that share both (with
    // other labels) share the row, which is up only when every read was.
    struct Row {
      bool up = true;
      std::optional<int64_t> modified;
    };
    std::map<std::pair<std::string, std::string>, Row> rows;
    // Files matched by each configured name and pattern.
    std::map<std::pair<std::string, std::string>, size_t> globs;
    readReporters([&](const ReadReportSource& fc) {
      std::shared_ptr<const ReadReport> report = fc.TakeThreadReport();
      if (!report) return;
      start = std::min(start, report->startNanos);
      for (size_t i = 0; i < report->files.size(); ++i) {
        const FileRead& f = report->files[i];
        std::string name = i < fc.Size() ? std::string(fc.GaugeDesc(i).Name()) : std::string();
        if (name.starts_with(kMetricPrefix)) name.erase(0, kMetricPrefix.size());
        const auto add = [&](const FileRead& one) {
          (one.ok ? ok : failed)++;
          Row& r = rows[{name, one.path}];
          r.up = r.up && one.ok;
          if (!r.modified) r.modified = one.modifiedNanos;
        };
        // A pattern has a row per file it matched; one that could not be
        // expanded has a row of its own, down.
        // An optional file that is not there has no row.
        if (!f.glob) {
          if (!fc.Absent(i, f)) add(f);
        } else if (!f.ok && f.matches.empty()) {
          add(f);
        }
        for (const FileRead& m : f.matches) {
          if (!fc.Absent(i, m)) add(m);
        }
        if (f.glob) globs[{name, f.path}] += f.matches.size();
      }
    });

    for (const auto& [key, r] : rows) {
      sendGauge(sink, "quillstat_file_up", kFileUpHelp, {{"file", key.second}, {"name", key.first}}, r.up ? 1 : 0);
      if (r.modified) {
        sendGauge(sink, "quillstat_file_modified_seconds", kFileModifiedHelp,
                  {{"file", key.second}, {"name", key.first}}, static_cast<double>(*r.modified) / 1e9);
      }
    }
    for (const auto& [key, matched] : globs) {
      sendGauge(sink, "quillstat_glob_matches", kGlobMatchesHelp, {{"name", key.first}, {"pattern", key.second}},
                static_cast<double>(matched));
    }
    sendGauge(sink, "quillstat_scrape_duration_seconds", kScrapeDurationHelp, {},
              static_cast<double>(std::max<int64_t>(now - start, 0)) / 1e9);
    sendGauge(sink, "quillstat_scrape_files", kScrapeFilesHelp, {{"result", "ok"}}, static_cast<double>(ok));
    sendGauge(sink, "quillstat_scrape_files", kScrapeFilesHelp, {{"result", "failed"}}, static_cast<double>(failed));
    // With bad series dropped, how many the gather has left out.
    if (std::optional<size_t> left = sink.LeftOut()) {
      sendGauge(sink, "quillstat_dropped_series", kDroppedSeriesHelp, {}, static_cast<double>(*left));
    }
    sendGauge(sink, "quillstat_build_info", kBuildInfoHelp,
              {{"compiler", build_.compiler}, {"revision", build_.revision}, {"version", build_.version}}, 1);
  }

 private:
  // Calls fn with every collector registered now that reports its reads;
  // each keeps its reports from then on (one registered later, by its first
  // scrape).
  template <class Fn>
  void readReporters(Fn fn) const {
    std::shared_ptr<const Registry> reg = registry_.lock();
    if (!reg) return;
    for (const std::shared_ptr<const ReadReportSource>& source : reg->GetReadReportSources()) {
      source->KeepReports();
      fn(*source);
    }
  }

  std::weak_ptr<const Registry> registry_;
  BuildInfo build_;
};

}  // namespace

BuildInfo ThisBuild(std::string version) { return BuildInfo{std::move(version), QUILL_REVISION, compilerText()}; }

std::shared_ptr<const expo::Collector> NewStatusMetrics(std::weak_ptr<const Registry> registry, BuildInfo build) {
  return std::make_shared<StatusMetrics>(std::move(registry), std::move(build));
}

}  // namespace quill::collect
