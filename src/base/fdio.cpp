/*
 * Repeats write from the offset reached so far until the data is used up or a write fails.
 */
#include "base/fdio.h"

#include <unistd.h>

#include <cerrno>

namespace quill {

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int result = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    // No errno is set here, so a value of its own ends the loop.
    if (n == 0) {
      result = kShortWrite;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return result;
}

}  // namespace quill
