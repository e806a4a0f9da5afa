// The process-wide logger: levels error < warn < info < debug (by verbosity),
// an atomic threshold tested before any other work, and the logging
// operations every module calls. Each entry is formatted and written under
// one lock in one write.
//
//   log::Infof("Loaded config file from: %s", path);     // log formatted
//   log::Printf("%s version: %s\n", name, version);      // formatted, info
//   log::Log(log::Level::Error, "Failed to unpack config: ", err);  // values
//   log::LogFields({{"method", m}, {"path", p}, {"error", err}},
//                  log::Level::Error, "Failed to encode healthz response");
//
// The location of the call is captured through the first text argument
// (`Msg`), so it costs nothing when caller reporting is off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace quill::log {

enum class Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// Where a logging call stands in the source, as the build recorded it.
struct Caller {
  const char* file = nullptr;
  unsigned line = 0;
};

// A format text, or the first value of a log call, together with the place
// of the call. Constructed implicitly from the literal at the call site.
struct Msg {
  std::string_view text;
  Caller where;
  Msg(const char* t, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(t), where{file, line} {}
  Msg(const std::string& t, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(t), where{file, line} {}
  Msg(std::string_view t, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(t), where{file, line} {}
};

// A field value. Only text, time, boolean and integer values show in a log
// file line; an error shows in the console layout only.
using FieldValue = std::variant<std::string, WallTime, bool, int64_t, Error>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// One log entry, as formatters see it. Field keys are expected to be unique.
struct Entry {
  Level level = Level::Info;
  WallTime time;
  std::string message;
  Fields fields;
  bool hasCaller = false;
  Caller caller;
};

// Where formatted entries go. Write takes one whole entry.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Turns an entry into the bytes of one line. Never fails.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& e, bool callerReporting, std::string& out) const = 0;
};

// The threshold test: true when an entry of this level would be written.
bool Enabled(Level level);
void SetLevel(Level level);
Level GetLevel();

// Writes an entry whose message is already built (the level already tested):
// takes the time, then under the lock formats it and writes it to the output
// in one write. A failed write prints "Failed to write to log, <error>" on
// standard error; the entry is lost and the logger carries on.
void WriteEntry(Level level, const Caller& where, std::string message, Fields fields = {});

// The logger's exchangeable parts; each change is made under its lock.
void SetOutput(std::shared_ptr<Writer> output);
// Also writes every entry, in the bytes the output gets, to standard error
// (for a journal that reads it), when the output is not standard error
// already. Off at start; a failed copy is lost output and nothing more.
// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode, looked at here), each copied line starts with its
// syslog priority: "<3>" error, "<4>" warn, "<6>" info, "<7>" debug;
// otherwise the copy is byte for byte the output's.
void SetCopyToStandardError(bool on);
void SetFormatter(std::shared_ptr<const Formatter> formatter);
void SetReportCaller(bool on);

// Standard error and standard output as Writers: every byte written at once,
// nothing buffered ("write /dev/stderr: ..." on failure). Standard error is
// the console phase's output; standard output carries the console lines
// written outside the logger. Both follow SetStandardStreamsForTest.
std::shared_ptr<Writer> StandardError();
std::shared_ptr<Writer> StandardOutput();

template <class... A>
void Logf(Level level, Msg fmt, const A&... a) {
  if (!Enabled(level)) return;
  WriteEntry(level, fmt.where, Sprintf(fmt.text, a...));
}
template <class... A>
void Errorf(Msg fmt, const A&... a) {
  if (!Enabled(Level::Error)) return;
  WriteEntry(Level::Error, fmt.where, Sprintf(fmt.text, a...));
}
template <class... A>
void Warnf(Msg fmt, const A&... a) {
  if (!Enabled(Level::Warn)) return;
  WriteEntry(Level::Warn, fmt.where, Sprintf(fmt.text, a...));
}
template <class... A>
void Infof(Msg fmt, const A&... a) {
  if (!Enabled(Level::Info)) return;
  WriteEntry(Level::Info, fmt.where, Sprintf(fmt.text, a...));
}
template <class... A>
void Debugf(Msg fmt, const A&... a) {
  if (!Enabled(Level::Debug)) return;
  WriteEntry(Level::Debug, fmt.where, Sprintf(fmt.text, a...));
}
// Print formatted: log formatted at info.
template <class... A>
void Printf(Msg fmt, const A&... a) {
  if (!Enabled(Level::Info)) return;
  WriteEntry(Level::Info, fmt.where, Sprintf(fmt.text, a...));
}

// Log: the values' default text forms joined, a blank between two
// neighbours only when neither is text.
template <class... A>
void Log(Level level, Msg first, const A&... rest) {
  if (!Enabled(level)) return;
  WriteEntry(level, first.where, Sprint(first.text, rest...));
}

// Log with fields: as Log, the entry carries the fields.
template <class... A>
void LogFields(Fields fields, Level level, Msg first, const A&... rest) {
  if (!Enabled(level)) return;
  WriteEntry(level, first.where, Sprint(first.text, rest...), std::move(fields));
}

// Console phase: output standard error, threshold info, console layout
// without time stamp, caller reporting off.
void InitDefaultLog();

// With a writer: caller reporting on, the log-file line layout, output the
// writer (the logger keeps it for the life of the process). Then the level
// text, lower-cased: "info", "warn", "debug"; anything else sets warn and
// logs the two warnings.
void Init(std::shared_ptr<Writer> file, std::string_view level);

// Writes the formatted text to standard output at once, with no line end,
// then logs it at info.
void LogOutputArgs(std::string_view fmt, std::span<const Arg> args);
template <class... A>
void LogOutput(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    LogOutputArgs(fmt, {});
  } else {
    const Arg args[] = {Arg(a)...};
    LogOutputArgs(fmt, args);
  }
}

// Hooks for tests. Replace what standard output and standard error mean to
// the logger (null restores the real descriptors); fix the terminal decision
// of the console formatter that InitDefaultLog installs (nullopt: ask fd 2);
// put the logger back in its state at start (output standard error, console
// formatter, caller reporting off, threshold info).
void SetStandardStreamsForTest(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);
void SetTerminalForTest(std::optional<bool> terminal);
void ResetForTest();

}  // namespace quill::log
