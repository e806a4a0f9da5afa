#include "http/caught.h"

#include <exception>
#include <string>

#include "log/log.h"

namespace quill::http {

namespace {

// What the exception being handled says, or that it is not a std::exception.
std::string describeCurrent() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void LogCaught(std::string_view what, const char* file, unsigned line) noexcept {
  try {
    if (!log::Enabled(log::Level::Error)) return;
    std::string text = "http: ";
    text += what;
    text += ": ";
    text += describeCurrent();
    log::WriteEntry(log::Level::Error, log::Caller{file, line}, std::move(text));
  } catch (...) {
    // Without memory for the entry the failure goes unrecorded.
  }
}

}  // namespace quill::http
