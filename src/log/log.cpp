#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "base/fdio.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "log/formatter.h"
#include "log/unicode.h"

namespace quill::log {
namespace {

constinit std::atomic<int> gLevel{static_cast<int>(Level::Info)};
// -1: ask the descriptor; 0: plain; 1: terminal.
constinit std::atomic<int> gTerminalOverride{-1};

// Replacements of standard output and standard error, for tests.
struct StreamOverrides {
  Mutex mu;
  // Keep the overrides alive while outPtr and errPtr point to them.
  std::shared_ptr<Writer> out GUARDED_BY(mu), err GUARDED_BY(mu);
  std::atomic<Writer*> outPtr{nullptr}, errPtr{nullptr};
};
// The logger's objects are made on first use and never destroyed, so a task
// that still logs while the process ends finds them intact.
StreamOverrides& overrides() {
  static StreamOverrides* o = new StreamOverrides;
  return *o;
}

// A standard descriptor: every byte written at once, short writes continued.
class StdWriter final : public Writer {
 public:
  StdWriter(int fd, const char* name, std::atomic<Writer*>& override) : fd_(fd), name_(name), override_(override) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (Writer* w = override_.load(std::memory_order_acquire)) return w->Write(bytes);
    int err = WriteAll(fd_, bytes);
    if (err == kShortWrite) return Unexpected(Error(std::string("write ") + name_ + ": short write"));
    if (err != 0) return Unexpected(PathError("write", name_, err));
    return bytes.size();
  }

 private:
  int fd_;
  const char* name_;
  std::atomic<Writer*>& override_;
};

const std::shared_ptr<Writer>& stdoutWriter() {
  static const auto* w =
      new std::shared_ptr<Writer>(std::make_shared<StdWriter>(STDOUT_FILENO, "/dev/stdout", overrides().outPtr));
  return *w;
}
const std::shared_ptr<Writer>& stderrWriter() {
  static const auto* w =
      new std::shared_ptr<Writer>(std::make_shared<StdWriter>(STDERR_FILENO, "/dev/stderr", overrides().errPtr));
  return *w;
}

std::shared_ptr<const Formatter> newConsoleFormatter() {
  // Read only here, so a change of the override reaches just the formatters made after it.
  int t = gTerminalOverride.load(std::memory_order_relaxed);
  auto mode = t < 0 ? ConsoleFormatter::Mode::Auto
                    : (t == 0 ? ConsoleFormatter::Mode::Plain : ConsoleFormatter::Mode::Terminal);
  return std::make_shared<ConsoleFormatter>(mode, STDERR_FILENO);
}

struct Logger {
  Mutex mu;  // held while an entry is formatted and written
  std::shared_ptr<Writer> output GUARDED_BY(mu) = stderrWriter();
  std::shared_ptr<const Formatter> formatter GUARDED_BY(mu) = newConsoleFormatter();
  bool reportCaller GUARDED_BY(mu) = false;
  bool copyToStderr GUARDED_BY(mu) = false;
  // Standard error is the journal's stream: each copied line starts with
  // its syslog priority.
  bool copyToJournal GUARDED_BY(mu) = false;
  std::string buf GUARDED_BY(mu);   // the line being written, reused from entry to entry
  std::string copy GUARDED_BY(mu);  // the same with priorities, for the journal
};
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

constexpr size_t kKeepBuffer = 64 * 1024;

// True when standard error is the journal's stream: the service manager
// sets JOURNAL_STREAM to "<device>:<inode>" of it (decimal), and the
// variable is inherited by whatever standard error was redirected to since.
bool standardErrorIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  std::string_view text = v;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto number = [](std::string_view t, unsigned long long& n) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  if (!number(text.substr(0, colon), dev) || !number(text.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// The syslog priority that the journal reads at the start of a line.
std::string_view journalPriority(Level level) {
  switch (level) {
    case Level::Error: return "<3>";
    case Level::Warn: return "<4>";
    case Level::Info: return "<6>";
    case Level::Debug: return "<7>";
  }
  return "<6>";
}

// The bytes with the priority before each line (an entry's message may hold
// line ends of its own).
void prefixLines(std::string_view bytes, std::string_view priority, std::string& out) {
  out.clear();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    out += priority;
    out += bytes.substr(start, end - start);
    start = end;
  }
}

}  // namespace

// A lower number is more severe: at Info (2), Warn (1) passes and Debug (3) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed); }
void SetLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void WriteEntry(Level level, const Caller& where, std::string message, Fields fields) {
  Entry e;
  e.level = level;
  e.time = Now();
  e.message = std::move(message);
  e.fields = std::move(fields);
  e.caller = where;
  e.hasCaller = where.file != nullptr;

  Logger& l = logger();
  MutexLock lock(l.mu);
  l.buf.clear();
  l.formatter->Format(e, l.reportCaller, l.buf);
  Result<size_t> written = l.output->Write(l.buf);
  if (l.copyToStderr && l.output != stderrWriter()) {
    if (l.copyToJournal) {
      prefixLines(l.buf, journalPriority(level), l.copy);
      (void)stderrWriter()->Write(l.copy);
      if (l.copy.capacity() > kKeepBuffer) std::string().swap(l.copy);
    } else {
      (void)stderrWriter()->Write(l.buf);
    }
  }
  if (l.buf.capacity() > kKeepBuffer) std::string().swap(l.buf);
  if (!written) {
    std::string line = "Failed to write to log, ";
    line += written.error().What();
    line += '\n';
    (void)stderrWriter()->Write(line);
  }
}

void SetOutput(std::shared_ptr<Writer> output) {
  if (!output) return;
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.output = std::move(output);
}

void SetFormatter(std::shared_ptr<const Formatter> formatter) {
  if (!formatter) return;
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.formatter = std::move(formatter);
}

void SetCopyToStandardError(bool on) {
  const bool journal = on && standardErrorIsJournal();
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.copyToStderr = on;
  l.copyToJournal = journal;
}

void SetReportCaller(bool on) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.reportCaller = on;
}

std::shared_ptr<Writer> StandardError() { return stderrWriter(); }
std::shared_ptr<Writer> StandardOutput() { return stdoutWriter(); }

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(newConsoleFormatter());
}

void Init(std::shared_ptr<Writer> file, std::string_view level) {
  if (file) {
    SetReportCaller(true);
    // Set before the output, as each call locks on its own: an entry logged in between may reach
    // the old output in the file layout, but not the file in the console layout.
    SetFormatter(std::make_shared<LineFormatter>());
    SetOutput(std::move(file));
  }
  std::string lower = internal::ToLower(level);
  if (lower == "info") {
    SetLevel(Level::Info);
  } else if (lower == "warn") {
    SetLevel(Level::Warn);
  } else if (lower == "debug") {
    SetLevel(Level::Debug);
  } else {
    // Set before the warnings, so that a stricter earlier level no longer applies when they are
    // logged. An empty name ends here too, as does "error".
    SetLevel(Level::Warn);
    Warnf("unknown log level: %s, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

void LogOutputArgs(std::string_view fmt, std::span<const Arg> args) {
  std::string text = SprintfArgs(fmt, args);
  (void)stdoutWriter()->Write(text);
  // Only the log entry depends on the level; standard output has been given the text already.
  if (!Enabled(Level::Info)) return;
  WriteEntry(Level::Info, Caller{__builtin_FILE(), __builtin_LINE()}, std::move(text));
}

void SetStandardStreamsForTest(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  StreamOverrides& o = overrides();
  MutexLock lock(o.mu);
  o.outPtr.store(out.get(), std::memory_order_release);
  o.errPtr.store(err.get(), std::memory_order_release);
  o.out = std::move(out);
  o.err = std::move(err);
}

void SetTerminalForTest(std::optional<bool> terminal) {
  gTerminalOverride.store(terminal ? (*terminal ? 1 : 0) : -1, std::memory_order_relaxed);
}

void ResetForTest() {
  SetReportCaller(false);
  SetCopyToStandardError(false);
  // Built afresh to take up the current terminal override, which stays as it is here, like the
  // stream overrides.
  SetFormatter(newConsoleFormatter());
  SetOutput(stderrWriter());
  SetLevel(Level::Info);
}

}  // namespace quill::log
