#include "cli/argsfile.h"

#include <string_view>

#include "base/fileread.h"
#include "base/format.h"

namespace quill::cli {
namespace {

// Adds one line (without its "\n") as a word, unless it is a comment.
void addLine(std::string_view line, std::vector<std::string>& words) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.front() == '#') return;
  words.emplace_back(line);
}

}  // namespace

Result<std::vector<std::string>> ReadArgsFile(const std::string& name) {
  auto fd = OpenForRead(name);
  if (!fd) return Unexpected(Sprintf("failed to open arguments file %q: %s", name, fd.error()));
  auto readFailed = [&](std::string_view reason) {
    return Unexpected(Sprintf("failed to read arguments from %q: %s", name, reason));
  };
  std::vector<std::string> words;
  std::string pending;  // the start of a line whose end is not read yet
  bool tooLong = false;
  const Status read = ReadChunks(fd->get(), name, [&](std::string_view chunk) {
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      size_t len = pending.size() + part.size();
      // A carriage return before the line end belongs to the line end.
      bool cr = !part.empty() ? part.back() == '\r' : (!pending.empty() && pending.back() == '\r');
      if (len - (cr ? 1 : 0) > kMaxArgsLine) {
        tooLong = true;
        return false;
      }
      if (pending.empty()) {
        addLine(part, words);
      } else {
        pending.append(part);
        addLine(pending, words);
        pending.clear();
      }
    }
    pending.append(chunk);
    // A line that can no longer fit, even if a "\r\n" follows: stop reading
    // now rather than holding an endless line.
    tooLong = pending.size() > kMaxArgsLine + 1;
    return !tooLong;
  });
  if (!read) return readFailed(read.error().What());
  if (tooLong) return readFailed("bufio.Scanner: token too long");
  if (!pending.empty()) {
    size_t len = pending.size() - (pending.back() == '\r' ? 1 : 0);
    if (len > kMaxArgsLine) return readFailed("bufio.Scanner: token too long");
    addLine(pending, words);
  }
  return words;
}

}  // namespace quill::cli
