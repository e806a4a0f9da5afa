/*
 * Builds failure messages from an operation, its path or paths and a reason, which ErrnoText
 * supplies for both message shapes.
 */
#include "base/oserror.h"

#include <cctype>
#include <cstring>

namespace quill {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  // A second capital protects the first, so a text that opens with an acronym stays unchanged,
  // while "Is a directory" becomes "is a directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += ErrnoText(err);
  return Error(std::move(s));
}

Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err) {
  std::string s(op);
  s += ' ';
  s += oldPath;
  s += ' ';
  s += newPath;
  s += ": ";
  s += ErrnoText(err);
  return Error(std::move(s));
}

}  // namespace quill
