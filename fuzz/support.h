// What the fuzz targets share: a logger that discards every entry (but
// still formats it), a private folder for the files a target writes, and
// the check that stops a run with a message when an oracle fails.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace quill::fuzz {

// Stops the run when cond fails: libFuzzer keeps the input that did it.
#define FUZZ_CHECK(cond, what)                                                           \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The logger at its most verbose, writing nowhere: every entry is formatted
// as in the service, and none floods the fuzzer's output.
inline void QuietLogger() {
  struct Discard : log::Writer {
    Result<size_t> Write(std::string_view b) override { return b.size(); }
  };
  log::SetOutput(std::make_shared<Discard>());
  log::SetLevel(log::Level::Debug);
}

// A folder of the process's own, made at the first call and removed when
// the process exits normally (a crash leaves it, beside the crashing input).
inline const std::string& ScratchDir() {
  static const testsupport::TempDir dir;
  return dir.path();
}

// Writes bytes to a file of the scratch folder (replacing it) and returns
// its path.
inline std::string WriteScratch(const std::string& name, std::string_view bytes) {
  std::string path = ScratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace quill::fuzz
