#include "app/fatal.h"

#include <unistd.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/fdio.h"
#include "base/timefmt.h"

namespace quill::app {

void WriteFatalLine(const std::string& message) {
  // A closed or broken stream loses the line; the exit status stands.
  (void)WriteAll(STDERR_FILENO, FormatFatalLine(Now(), message));
}

void Fatal(const std::string& message) {
  WriteFatalLine(message);
  std::exit(1);
}

}  // namespace quill::app
