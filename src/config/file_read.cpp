/*
 * Reads configuration files under a size limit and makes paths absolute, handing failures back as
 * error values.
 */
#include "config/file_read.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/oserror.h"
#include "base/path.h"

namespace quill::config::detail {

Result<std::string> ReadAll(const UniqueFd& file, const std::string& path, size_t maxSize) {
  std::string data;
  if (auto st = ReadToEnd(file.get(), path, maxSize, data); !st) return Unexpected(st.error());
  return data;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = OpenForRead(path);
  if (!file) return Unexpected(file.error());
  return ReadAll(*file, path);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanLexically(path);
  std::vector<char> buf(4096);
  // The buffer doubles from 4096 bytes while getcwd answers ERANGE; the last size tried is 2 MiB,
  // since the limit is tested before doubling. Any other errno ends the loop at once.
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE || buf.size() > (1u << 20)) return Unexpected(ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined += '/';
  joined += path;
  return CleanLexically(joined);
}

}  // namespace quill::config::detail
