/*
 * Lower-cases UTF-8 text and tests for decimal digits, one code point at a time. Both answer ASCII
 * by direct comparison; beyond it, lower-casing asks a shared C library locale and the digit test
 * searches a sorted range table.
 */
#include "log/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace quill::log::internal {
namespace {

// The C.UTF-8 locale carries the full Unicode case tables; made once and
// kept for the life of the process.
locale_t utf8Locale() {
  // A failed creation is kept too: the null handle stays and is not retried.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = utf8Locale();
  // Without the locale, non-ASCII characters keep their case while ASCII still maps.
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// General category Nd outside ASCII (Unicode 15).
constexpr Range kDigits[] = {
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},
    {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},   {0x1810, 0x1819},
    {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},
    {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9},
    {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959},
    {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  // Only a first guess at the size, as a mapping can change the byte count: the Kelvin sign's
  // three bytes become one.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    int w = 0;
    char32_t r = DecodeRune(s.substr(i), w);
    AppendRune(out, lowerRune(r));
    // The loop advances by the decoded width alone, so DecodeRune must report at least 1 here.
    i += static_cast<size_t>(w);
  }
  return out;
}

bool IsDecimalDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Finds the first range starting above r, so the one before it is the sole candidate; this needs
  // kDigits ascending and without overlaps. For 0x66A the candidate is 0x660 to 0x669, whose end
  // is below it: false.
  auto it =
      std::upper_bound(std::begin(kDigits), std::end(kDigits), r, [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kDigits)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace quill::log::internal
