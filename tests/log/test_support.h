// Helpers shared by the log tests: a writer that records each write, a
// scratch directory and a fixed time zone.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace quill::log::testing {

// Records every Write call as one element; can be told to fail.
class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failWith_.empty()) return Unexpected(failWith_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  void FailWith(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    failWith_ = std::move(text);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::string failWith_;
};

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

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
