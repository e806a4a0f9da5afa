// The fatal start-up line, and the end of the process after it: a start
// that cannot go on says why in one line on standard error and exits with
// status 1. Only the start-up sequence and the entry routine end the
// process; everything below them returns what went wrong.
#pragma once

#include <string>

namespace quill::app {

// Writes the fatal start-up line (time stamp, blank, message, and a line
// feed unless the message already ends in one) in one write to standard
// error.
void WriteFatalLine(const std::string& message);

// WriteFatalLine, then the process exits with status 1.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace quill::app
