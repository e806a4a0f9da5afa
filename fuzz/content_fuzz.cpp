// What the collector takes from a file's content by an entity's rule: a line
// by its first word, a NAME=VALUE word, a field. The input is the line's
// word, the key and the content, separated by NUL bytes. Oracles: a rule
// never reads outside the content, and a line before the others whose first
// word is neither the line's nor a NAME=VALUE word never changes the value
// found by a line or a key.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "collect/file_collector.h"
#include "collect/number.h"
#include "fuzz/support.h"

namespace {

bool SameValue(const quill::Result<double>& a, const quill::Result<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a)) return std::isnan(*b);
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// The next part of rest up to a NUL byte (all of it when there is none).
std::string_view Part(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  if (size == 0) return 0;
  const uint32_t field = data[0] % 4;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  collect::ContentRule rule;
  rule.line = Part(rest);
  rule.key = Part(rest);
  rule.field = rule.key.empty() ? field : 0;  // a key is never given with a field
  const std::string content(rest);
  const Result<double> v = collect::ParseContent(collect::TrimSpace(content), rule);
  if ((!rule.line.empty() || !rule.key.empty()) && rule.line != "#") {
    const std::string more = "#\n" + content;
    FUZZ_CHECK(SameValue(v, collect::ParseContent(collect::TrimSpace(more), rule)),
               "a line of another word changed the value");
  }
  return 0;
}
