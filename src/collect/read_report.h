// What one pass over the watched files found, file by file: whether each was
// read and parsed, the error otherwise, how long its read took and when the
// file was last modified. The file collector keeps the report of its last
// scrape when asked to, and can read every file afresh for one; status
// metrics and the status page are built on it.
#pragma once

#include <cstdint>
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

}  // namespace quill::collect
