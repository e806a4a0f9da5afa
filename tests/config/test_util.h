// Helpers shared by the configuration tests: the shared temporary folder,
// and escaping for regular expressions.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace quill::config::testing {

using testsupport::TempDir;

// Escapes the characters that mean something in a POSIX extended regular
// expression.
inline std::string RegexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quill::config::testing
