// Reading of "@file" arguments files: each line is one word.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quill::cli {

// The longest line an arguments file may hold, its line end not counted.
inline constexpr size_t kMaxArgsLine = 65535;

// The words of an arguments file, in order: lines beginning with "#" are
// skipped, an empty line is an empty word, a carriage return before a line
// end is dropped. Errors: "failed to open arguments file %q: %s",
// "failed to read arguments from %q: %s".
[[nodiscard]] Result<std::vector<std::string>> ReadArgsFile(const std::string& name);

}  // namespace quill::cli
