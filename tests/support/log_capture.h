// A log writer that keeps what it is given, for the tests that look at what
// the logger wrote (as its output, or as standard output and error).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace quill::testsupport {

// Records every Write call as one element; can be told to fail.
class CaptureWriter : public log::Writer {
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

}  // namespace quill::testsupport
