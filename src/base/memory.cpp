#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileread.h"

// The bounds of the program's code, defined by the linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace quill {
namespace {

struct Span {
  uintptr_t from;
  uintptr_t to;
};

// The read-only mappings of files (the shared libraries' code, symbol and
// relocation tables, read-only data) that hold no page of their own: each
// of their resident pages is the file's, and reads it again from the page
// cache when used. Mappings with private copies (relocated data made
// read-only afterwards) are left alone: dropping a copy would lose it.
std::vector<Span> cleanFileMappings() {
  std::vector<Span> out;
  const std::string path = "/proc/self/smaps";
  auto fd = OpenForRead(path);
  if (!fd) return out;
  // A read that fails part way leaves what was read before it to be used.
  std::string text;
  (void)ReadChunks(fd->get(), path, [&text](std::string_view chunk) {
    text.append(chunk);
    return true;
  });
  std::string_view rest = text;
  bool candidate = false;
  Span current{};
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash != std::string_view::npos && space != std::string_view::npos && dash < space && line.find(':') > space) {
      // "start-end perms offset dev inode path"
      char* end = nullptr;
      current.from = std::strtoull(std::string(line.substr(0, dash)).c_str(), &end, 16);
      current.to = std::strtoull(std::string(line.substr(dash + 1, space - dash - 1)).c_str(), &end, 16);
      const std::string_view perms = line.substr(space + 1, 4);
      const size_t slash = line.find('/');
      candidate = perms.size() == 4 && perms[1] != 'w' && slash != std::string_view::npos;
      continue;
    }
    if (candidate && line.starts_with("Anonymous:")) {
      std::string_view kb = line.substr(10);
      while (!kb.empty() && kb.front() == ' ') kb.remove_prefix(1);
      if (kb.starts_with("0 ")) out.push_back(current);
      candidate = false;
    }
  }
  return out;
}

}  // namespace

void SetMallocPolicy() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void ReleaseStartupMemory() {
  malloc_trim(0);

  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = ~static_cast<uintptr_t>(page - 1);
  const uintptr_t from = reinterpret_cast<uintptr_t>(&__executable_start) & mask;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(&etext) + static_cast<uintptr_t>(page) - 1) & mask;
  // Code pages are mapped from the program file: dropping them loses
  // nothing, and a failure only leaves them resident.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  // So are the pages of the libraries that setting up touched (a TLS
  // library initialised whether or not TLS is served, the dynamic
  // linker's tables): what serving uses comes back as it runs.
  for (const Span& s : cleanFileMappings()) {
    if (s.to > s.from) (void)::madvise(reinterpret_cast<void*>(s.from), s.to - s.from, MADV_DONTNEED);
  }
}

}  // namespace quill
