// Reading a configuration file whole, with the operating system's error
// texts ("open /x: no such file or directory", "read /x: is a directory"),
// and making a path absolute the way the collector configuration loader
// reports it.
//
// Internal to quill_config.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fileread.h"

namespace quill::config::detail {

// A configuration file larger than this is refused ("read <path>: file too
// large") rather than read into memory: a mistaken path such as a device or
// a huge log must not exhaust memory at start.
inline constexpr size_t kMaxConfigFileSize = 64u << 20;

// The shared file helpers, as the configuration readers use them.
using ::quill::OpenForRead;
using ::quill::UniqueFd;

// Reads an open file to its end; the error reads "read <path>: <reason>".
// More than maxSize bytes is the error "read <path>: file too large".
[[nodiscard]] Result<std::string> ReadAll(const UniqueFd& file, const std::string& path,
                                          size_t maxSize = kMaxConfigFileSize);

// OpenForRead then ReadAll.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// Joins a relative path to the working directory and cleans the result; an
// absolute path is only cleaned. Fails when the working directory cannot be
// determined.
[[nodiscard]] Result<std::string> AbsPath(std::string_view path);

}  // namespace quill::config::detail
