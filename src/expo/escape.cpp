// Name escaping for exposition. A name that fits its classic set is written
// as it is under every scheme; other names are rewritten character by
// character (UTF-8 decoded; an invalid byte counts as one character). Metric
// and label names differ only in their set: ":" belongs to metric names.
#include "expo/escape.h"

#include "base/text.h"

namespace quill::expo {
namespace {

// Which classic set a name is escaped by.
enum class NameKind { Metric, Label };

constexpr bool isClassicStart(unsigned char c, NameKind k) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && k == NameKind::Metric);
}

constexpr bool isClassicByte(unsigned char c, NameKind k) { return isClassicStart(c, k) || (c >= '0' && c <= '9'); }

// Whether the character r at byte offset pos may stand in a classic name.
constexpr bool isClassicRune(char32_t r, size_t pos, NameKind k) {
  if (r >= 0x80) return false;
  const auto c = static_cast<unsigned char>(r);
  return pos == 0 ? isClassicStart(c, k) : isClassicByte(c, k);
}

bool isClassic(std::string_view name, NameKind k) {
  if (name.empty() || !isClassicStart(static_cast<unsigned char>(name[0]), k)) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!isClassicByte(static_cast<unsigned char>(name[i]), k)) return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void escapeUnderscores(std::string& out, std::string_view name, NameKind k) {
  for (size_t i = 0; i < name.size();) {
    int w = 0;
    const char32_t r = DecodeRune(name.substr(i), w);
    if (isClassicRune(r, i, k)) {
      out.push_back(static_cast<char>(r));
    } else {
      out.push_back('_');
    }
    i += static_cast<size_t>(w);
  }
}

void escapeDots(std::string& out, std::string_view name, NameKind k) {
  for (size_t i = 0; i < name.size();) {
    int w = 0;
    const char32_t r = DecodeRune(name.substr(i), w);
    if (r == '_') {
      out.append("__");
    } else if (r == '.') {
      out.append("_dot_");
    } else if (isClassicRune(r, i, k)) {
      out.push_back(static_cast<char>(r));
    } else {
      out.append("__");
    }
    i += static_cast<size_t>(w);
  }
}

void escapeValues(std::string& out, std::string_view name, NameKind k) {
  out.append("U__");
  for (size_t i = 0; i < name.size();) {
    int w = 0;
    const char32_t r = DecodeRune(name.substr(i), w);
    if (r == '_') {
      out.append("__");
    } else if (isClassicRune(r, i, k)) {
      out.push_back(static_cast<char>(r));
    } else if (r == kRuneError && w == 1) {
      // A byte that is no valid UTF-8 (a real U+FFFD is three bytes long).
      out.append("_FFFD_");
    } else {
      out.push_back('_');
      appendHex(out, static_cast<uint32_t>(r));
      out.push_back('_');
    }
    i += static_cast<size_t>(w);
  }
}

void appendEscaped(std::string& out, std::string_view name, Escaping e, NameKind k) {
  if (e == Escaping::AllowUtf8 || name.empty() || isClassic(name, k)) {
    out.append(name);
    return;
  }
  switch (e) {
    case Escaping::Underscores: escapeUnderscores(out, name, k); return;
    case Escaping::Dots: escapeDots(out, name, k); return;
    case Escaping::Values: escapeValues(out, name, k); return;
    case Escaping::AllowUtf8: break;
  }
  out.append(name);
}

std::string escaped(std::string_view name, Escaping e, NameKind k) {
  std::string out;
  out.reserve(name.size() + 8);
  appendEscaped(out, name, e, k);
  return out;
}

}  // namespace

std::string_view EscapingName(Escaping e) {
  switch (e) {
    case Escaping::Underscores: return "underscores";
    case Escaping::Dots: return "dots";
    case Escaping::Values: return "values";
    case Escaping::AllowUtf8: return "allow-utf-8";
  }
  return "underscores";
}

bool IsClassicName(std::string_view name) { return isClassic(name, NameKind::Metric); }

bool IsClassicLabelName(std::string_view name) { return isClassic(name, NameKind::Label); }

void AppendEscapedName(std::string& out, std::string_view name, Escaping e) {
  appendEscaped(out, name, e, NameKind::Metric);
}

std::string EscapeName(std::string_view name, Escaping e) { return escaped(name, e, NameKind::Metric); }

void AppendEscapedLabelName(std::string& out, std::string_view name, Escaping e) {
  appendEscaped(out, name, e, NameKind::Label);
}

std::string EscapeLabelName(std::string_view name, Escaping e) { return escaped(name, e, NameKind::Label); }

}  // namespace quill::expo
