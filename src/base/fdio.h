// Writing to a file descriptor without buffering: the one write-all loop
// that every console, log and file write goes through.
#pragma once

#include <cstddef>
#include <string_view>

namespace quill {

// What WriteAll returns for a write that wrote nothing and gave no error.
inline constexpr int kShortWrite = -1;

// Writes all of data to fd, continuing short writes and retrying
// interrupted ones; never loops on a write that makes no progress. Returns
// 0, the errno of the write that failed, or kShortWrite. When written is
// given, it receives the count of bytes written, also on failure.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace quill
