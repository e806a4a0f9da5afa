// The two layouts of log entries.
//
// ConsoleFormatter writes the console phase's lines on standard error: a
// plain `level=info msg="..."` form, or, on a terminal, a coloured form with
// four-letter level names and a 44-character message column.
//
// LineFormatter writes the lines of the log file by filling a template:
//   [INFO] 2025-03-14T09:26:53.5897+02:00  [/src/app/app.cpp:42]:  message
// Each placeholder is replaced once, at its first occurrence, in a fixed
// order, so message text that looks like a placeholder stays as it is.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "log/log.h"

namespace quill::log {

class ConsoleFormatter final : public Formatter {
 public:
  enum class Mode { Auto, Plain, Terminal };

  // Auto decides once, at the first entry, whether fd is a terminal (the
  // terminal-attribute query on it succeeds).
  explicit ConsoleFormatter(Mode mode = Mode::Auto, int fd = 2);

  void Format(const Entry& e, bool callerReporting, std::string& out) const override;

  // The layout in use, deciding it now if it is not decided yet.
  bool Terminal() const;

 private:
  int fd_;
  // 0 undecided, 1 plain, 2 terminal.
  mutable std::atomic<int> decided_;
};

class LineFormatter final : public Formatter {
 public:
  static constexpr std::string_view kDefaultTemplate =
      "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

  // An empty template means the default one. Times are always written in
  // local time, RFC 3339 with up to nine fraction digits.
  explicit LineFormatter(std::string tmpl = {});

  void Format(const Entry& e, bool callerReporting, std::string& out) const override;

 private:
  std::string template_;
};

}  // namespace quill::log
