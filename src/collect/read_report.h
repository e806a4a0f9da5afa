// What one pass over the watched files found, file by file: whether each was
// read and parsed, the error otherwise, how long its read took and when the
// file was last modified; and the interface of a collector that reports its
// reads so. The file collector keeps the report of its last scrape when
// asked to, and can read every file afresh for one; status metrics and the
// status page are built on it, and find such collectors through the
// collector registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expo/model.h"

namespace quill::collect {

struct FileRead {
  std::string path;  // as configured
  bool ok = false;   // read and parsed
  // When not ok: the error's text exactly as the log line
  // "Error reading %s: %v" shows it after the path.
  std::string error;
  // When ok: the value parsed.
  double value = 0;
  // From the open to the parsed value, in nanoseconds of the monotonic clock.
  int64_t readNanos = 0;
  // The file's modification time in nanoseconds since the epoch, taken from
  // the open descriptor; empty when the file could not be opened.
  std::optional<int64_t> modifiedNanos;
  // An entity with a pattern: path is the pattern, and each file it matched
  // has an entry here, in the order of the series (ok then tells that the
  // pattern could be expanded and every match was read). No match: none.
  bool glob = false;
  std::vector<FileRead> matches;
  // A match: the labels of its series in label-name order (the configured
  // ones, each `*`'s text under its label, file_path when asked for).
  std::vector<expo::LabelPair> labels;
};

struct ReadReport {
  // When the pass began, in nanoseconds since the epoch.
  int64_t startNanos = 0;
  // One entry per file read, in configuration order.
  std::vector<FileRead> files;
};

// A collector that reports what its reads found. Its entities are in
// configuration order, the order of a report's entries.
class ReadReportSource {
 public:
  virtual ~ReadReportSource() = default;

  // From now on every scrape records a report of its reads.
  virtual void KeepReports() const = 0;
  // The report of the last Collect on the calling thread, taken: a second
  // call gives null until that thread collects again.
  virtual std::shared_ptr<const ReadReport> TakeThreadReport() const = 0;
  // Reads every file afresh and reports what it found; sends no gauge and
  // logs nothing.
  virtual ReadReport ReadNow() const = 0;

  // The number of entities, and entity i by its gauge's descriptor.
  virtual size_t Size() const = 0;
  virtual const expo::Desc& GaugeDesc(size_t i) const = 0;
  // The descriptor a scrape would send for entity i (a file, not a pattern)
  // now.
  virtual expo::Desc SeriesDesc(size_t i) const = 0;
  // Whether a read of entity i (report entry r, or one of its matches) found
  // an optional file that is not there: no error, and no status row.
  virtual bool Absent(size_t i, const FileRead& r) const = 0;
};

}  // namespace quill::collect
