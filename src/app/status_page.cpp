#include "app/status_page.h"

#include <chrono>
#include <utility>

#include "collect/file_collector.h"
#include "expo/encode.h"
#include "expo/escape.h"

namespace quill::app {

namespace {

// The row of one file read: the gauge's name and labels as the text
// exposition writes them by default, and its value, or the reason the scrape
// leaves it out: the read's error, else the gauge's own.
http::StatusRow statusRow(const collect::FileRead& read, const expo::Desc* desc) {
  http::StatusRow row;
  row.file = read.path;
  row.readNanos = read.readNanos;
  row.modifiedNanos = read.modifiedNanos;
  if (desc) {
    row.name = expo::EscapeName(desc->fqName, expo::Escaping::Underscores);
    row.labels.reserve(desc->constLabels.size());
    for (const expo::LabelPair& l : desc->constLabels) {
      row.labels.emplace_back(expo::EscapeLabelName(l.name, expo::Escaping::Underscores), l.value);
    }
  }
  if (!read.ok) {
    row.error = read.error;
  } else if (desc && desc->err) {
    row.error = desc->err->What();
  } else {
    row.ok = true;
    expo::AppendSampleValue(row.value, read.value);
  }
  return row;
}

}  // namespace

http::StatusReport ReadStatus(const collect::Registry& registry, std::string service, std::string version) {
  http::StatusReport report;
  report.service = std::move(service);
  report.version = std::move(version);
  report.madeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& m : registry.GetCollectors()) {
    const auto* fc = dynamic_cast<const collect::FileCollector*>(m.get());
    if (fc == nullptr) continue;
    const collect::ReadReport reads = fc->ReadNow();
    for (size_t i = 0; i < reads.files.size(); ++i) {
      report.rows.push_back(statusRow(reads.files[i], i < fc->Size() ? &fc->GaugeDesc(i) : nullptr));
    }
  }
  return report;
}

}  // namespace quill::app
