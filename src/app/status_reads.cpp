#include "app/status_reads.h"

#include <chrono>
#include <utility>
#include <vector>

#include "collect/read_report.h"
#include "expo/encode.h"
#include "expo/escape.h"

namespace quill::app {

namespace {

// The row of one file read: the gauge's name and labels as the text
// exposition writes them by default, and its value, or the reason the scrape
// leaves it out: the read's error, else the series' own.
http::StatusRow statusRow(const collect::FileRead& read, const expo::Desc& desc) {
  http::StatusRow row;
  row.file = read.path;
  row.readNanos = read.readNanos;
  row.modifiedNanos = read.modifiedNanos;
  row.name = expo::EscapeName(desc.Name(), expo::Escaping::Underscores);
  row.labels.reserve(desc.Labels().size());
  for (const expo::LabelView& l : desc.Labels()) {
    row.labels.emplace_back(expo::EscapeLabelName(l.name, expo::Escaping::Underscores), l.value);
  }
  if (!read.ok) {
    row.error = read.error;
  } else if (desc.err) {
    row.error = desc.err->What();
  } else {
    row.ok = true;
    expo::AppendSampleValue(row.value, read.value);
  }
  return row;
}

// The rows of an entity with a pattern: one per file it matched, each with
// the labels of its own series; one for the pattern itself when it could not
// be expanded or matched nothing (the scrape then has no series of it).
void patternRows(const collect::FileRead& read, const expo::Desc& entity, std::vector<http::StatusRow>& rows) {
  if (read.matches.empty()) {
    http::StatusRow row = statusRow(read, entity);
    row.pattern = read.path;
    if (read.ok) {
      row.ok = false;
      row.value.clear();
      row.error = "no file matches the pattern";
    }
    rows.push_back(std::move(row));
    return;
  }
  for (const collect::FileRead& match : read.matches) {
    http::StatusRow row = statusRow(match, expo::NewDesc(entity.Name(), entity.Help(), match.labels));
    row.pattern = read.path;
    rows.push_back(std::move(row));
  }
}

}  // namespace

http::StatusReport ReadStatus(const collect::Registry& registry, std::string service, std::string version) {
  http::StatusReport report;
  report.service = std::move(service);
  report.version = std::move(version);
  report.madeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const std::shared_ptr<const collect::ReadReportSource>& fc : registry.GetReadReportSources()) {
    const collect::ReadReport reads = fc->ReadNow();
    for (size_t i = 0; i < reads.files.size() && i < fc->Size(); ++i) {
      const collect::FileRead& read = reads.files[i];
      if (read.glob) {
        patternRows(read, fc->GaugeDesc(i), report.rows);
      } else if (!fc->Absent(i, read)) {
        // An optional file that is not there has no row.
        report.rows.push_back(statusRow(read, fc->SeriesDesc(i)));
      }
    }
  }
  return report;
}

}  // namespace quill::app
