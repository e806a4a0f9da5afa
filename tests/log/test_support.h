// Helpers shared by the log tests: a writer that records each write, a
// scratch directory and a fixed time zone (from tests/support), and file
// reading and writing.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace quill::log::testing {

using testsupport::CaptureWriter;
using testsupport::ScopedTimeZone;
using testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Splits text into lines, each without its line feed.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace quill::log::testing
