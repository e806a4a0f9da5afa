// The watched-file number syntax, as the collector applies it to a file's
// content (white space trimmed, then parsed). Oracles: more white space
// around a content never changes its value, and every accepted value,
// written as the text format writes sample values, reads back as the same
// value.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "collect/number.h"
#include "expo/encode.h"
#include "fuzz/support.h"

namespace {

bool Same(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a)) return std::isnan(*b);
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  const std::string text(fuzz::AsText(data, size));
  const std::optional<double> v = collect::ParseNumber(collect::TrimSpace(text));
  const std::string spaced = " \t" + text + "\n";
  FUZZ_CHECK(Same(v, collect::ParseNumber(collect::TrimSpace(spaced))), "white space changed the value");
  if (v) {
    std::string written;
    expo::AppendSampleValue(written, *v);
    const std::optional<double> back = collect::ParseNumber(written);
    // The text format writes negative zero as "0".
    const bool zero = *v == 0 && back && *back == 0;
    FUZZ_CHECK(zero || Same(v, back), "a written sample value does not read back");
  }
  return 0;
}
