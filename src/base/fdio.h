// Writing to a file descriptor without buffering.
#pragma once

#include <string_view>

namespace quill {

// Writes all of data to fd, continuing short writes and retrying
// interrupted ones. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace quill
