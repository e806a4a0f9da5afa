// Operating-system error texts in the lower-case form users see:
// "open /x/y: no such file or directory", "read /x: is a directory".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quill {

// The system's description of errno, with its first letter lower-cased
// ("no such file or directory").
std::string ErrnoText(int err);

// "op path: reason".
Error PathError(std::string_view op, std::string_view path, int err);

// "op old new: reason", as a failed rename reports itself.
Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);

}  // namespace quill
