#include "collect/content.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "collect/number.h"

namespace quill::collect {

// The file's text as the error shows it: ordinary text unchanged, control
// characters (a line feed that would start a forged log entry, a terminal
// escape) and invalid bytes escaped as "%q" escapes them, and nothing
// beyond the first kShownContent bytes, with a marker saying how many bytes
// were left out.
std::string ShownContent(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kShownContent) + 32);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (i + 1 > kShownContent) break;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int w = 0;
    const char32_t r = DecodeRune(text.substr(i), w);
    if (i + static_cast<size_t>(w) > kShownContent) break;
    const std::string_view one = text.substr(i, static_cast<size_t>(w));
    const bool control = r < 0x20 || (r >= 0x7F && r < 0xA0);
    if (!control && !(r == kRuneError && w == 1)) {
      out += one;
    } else {
      // The quoted form without its quotes: only control characters and
      // invalid bytes get here, so nothing else of it changes.
      const std::string q = Quote(one);
      out.append(q, 1, q.size() - 2);
    }
    i += static_cast<size_t>(w);
  }
  if (i < text.size()) {
    out += " [... ";
    out += std::to_string(text.size() - i);
    out += " more bytes]";
  }
  return out;
}

namespace {

// The field-th (1-based) run of characters between white space in text,
// which has no white space at its ends; empty when there are fewer.
std::optional<std::string_view> nthField(std::string_view text, uint32_t field) {
  size_t i = 0;
  uint32_t seen = 0;
  while (i < text.size()) {
    // Skip white space, then take characters up to the next white space.
    int w = 0;
    while (i < text.size() && IsSpace(DecodeRune(text.substr(i), w))) i += static_cast<size_t>(w);
    const size_t from = i;
    while (i < text.size()) {
      const char32_t r = DecodeRune(text.substr(i), w);
      if (IsSpace(r)) break;
      i += static_cast<size_t>(w);
    }
    if (i > from && ++seen == field) return text.substr(from, i - from);
  }
  return std::nullopt;
}

// The first line of text whose first word is word, or word and one ':'.
std::optional<std::string_view> lineStarting(std::string_view text, std::string_view word) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::optional<std::string_view> first = nthField(line, 1);
    if (!first) continue;
    if (*first == word || (first->size() == word.size() + 1 && first->starts_with(word) && first->back() == ':')) {
      return line;
    }
  }
  return std::nullopt;
}

// The VALUE of the first NAME=VALUE word of text with NAME key.
std::optional<std::string_view> keyValue(std::string_view text, std::string_view key) {
  for (uint32_t n = 1;; ++n) {
    std::optional<std::string_view> word = nthField(text, n);
    if (!word) return std::nullopt;
    if (word->size() > key.size() && word->starts_with(key) && (*word)[key.size()] == '=') {
      return word->substr(key.size() + 1);
    }
  }
}

}  // namespace

Result<double> ParseContent(std::string_view text, const ContentRule& rule) {
  std::string_view part = text;
  uint32_t field = rule.field;
  if (!rule.line.empty()) {
    std::optional<std::string_view> line = lineStarting(text, rule.line);
    if (!line) {
      return Unexpected(Sprintf("invalid numeric value: line %q missing in: %s", rule.line, ShownContent(text)));
    }
    // The line as its fields count it: without white space at its ends.
    part = TrimSpace(*line);
    if (field == 0 && rule.key.empty()) field = 2;
  }
  if (!rule.key.empty()) {
    std::optional<std::string_view> v = keyValue(part, rule.key);
    if (!v) return Unexpected(Sprintf("invalid numeric value: key %q missing in: %s", rule.key, ShownContent(part)));
    std::optional<double> number = ParseNumber(*v);
    if (!number) return Unexpected(Sprintf("invalid numeric value in key %q: %s", rule.key, ShownContent(*v)));
    return rule.scale == 1 ? *number : *number * rule.scale;
  }
  if (field > 0) {
    std::optional<std::string_view> f = nthField(part, field);
    if (!f) {
      return Unexpected(Sprintf("invalid numeric value: field %d missing in: %s", field, ShownContent(part)));
    }
    part = *f;
  }
  std::optional<double> v = ParseNumber(part);
  if (!v) {
    if (field > 0) return Unexpected(Sprintf("invalid numeric value in field %d: %s", field, ShownContent(part)));
    return Unexpected(Sprintf("invalid numeric value: %s", ShownContent(part)));
  }
  return rule.scale == 1 ? *v : *v * rule.scale;
}

}  // namespace quill::collect
