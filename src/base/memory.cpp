#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// The bounds of the program's code, defined by the linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace quill {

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
}

}  // namespace quill
