// Durations and byte sizes. Oracles: a duration that parses prints as a text
// that parses back to the same duration, and printing is stable; a byte
// size that parses also parses with white space after it.
#include <string>

#include "base/duration.h"
#include "fuzz/support.h"
#include "log/bytesize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  const std::string text(fuzz::AsText(data, size));

  if (Result<Duration> d = ParseDuration(text)) {
    const std::string printed = FormatDuration(*d);
    Result<Duration> back = ParseDuration(printed);
    FUZZ_CHECK(back.has_value(), "a printed duration does not parse");
    FUZZ_CHECK(*back == *d, "a printed duration parses to another duration");
    FUZZ_CHECK(FormatDuration(*back) == printed, "printing a duration is not stable");
  }

  if (Result<uint64_t> n = log::ParseByteSize(text)) {
    Result<uint64_t> spaced = log::ParseByteSize(text + " \t");
    FUZZ_CHECK(spaced.has_value() && *spaced == *n, "white space changed a byte size");
    (void)log::SizeLimit(*n);
  }
  return 0;
}
