// Provisional logger: plain console layout on standard error. Replaced by
// the full logger (layouts, file phase).
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/text.h"

namespace quill::log {
namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed); }
void SetLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void WriteEntry(Level level, const Caller&, std::string message, Fields) {
  static const char* names[] = {"error", "warning", "info", "debug"};
  std::string line = "level=";
  line += names[static_cast<int>(level)];
  if (!message.empty()) {
    line += " msg=";
    if (IsBareWord(message)) line += message; else AppendQuoted(line, message);
  }
  line += '\n';
  std::lock_guard<std::mutex> lk(gMu);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void InitDefaultLog() { SetLevel(Level::Info); }
void Init(std::shared_ptr<Writer>, std::string_view) {}
void LogOutputArgs(std::string_view fmt, std::span<const Arg> args) {
  std::string s = SprintfArgs(fmt, args);
  (void)!::write(STDOUT_FILENO, s.data(), s.size());
  Printf("%s", s);
}

}  // namespace quill::log
