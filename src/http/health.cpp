/*
 * Builds a one-line JSON health reply: the fixed fields are appended as they stand, and the
 * message goes through an escaper that copies unchanged bytes in whole runs and breaks a run only
 * where something must be replaced.
 */
#include "http/health.h"

#include "base/text.h"

namespace quill::http {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Four hex digits hold code points up to 0xFFFF, enough for what is passed here: '<' is 0x3C and
// gives 003c.
void appendUnicodeEscape(std::string& out, uint32_t c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    int width = 0;
    const char32_t r = DecodeRune(s.substr(i), width);
    // Width 1 marks a byte that does not decode; a real U+FFFD in the text takes three bytes and
    // stays in the run.
    if (r == kRuneError && width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      appendUnicodeEscape(out, r);
      i += static_cast<size_t>(width);
      start = i;
      continue;
    }
    i += static_cast<size_t>(width);
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string HealthzBody(std::string_view name) {
  static constexpr std::string_view kSuffix = " is running normally.";
  std::string body;
  // The fixed JSON takes 29 bytes, so 48 leaves 19 for escapes before the string has to grow.
  body.reserve(48 + name.size() + kSuffix.size());
  body += R"({"status":"ok","message":)";
  std::string message;
  message.reserve(name.size() + kSuffix.size());
  message += name;
  message += kSuffix;
  AppendJsonString(body, message);
  body += "}\n";
  return body;
}

}  // namespace quill::http
