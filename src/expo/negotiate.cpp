// Content negotiation of a scrape: the exposition format and name escaping
// from "Accept", the compression from "Accept-Encoding". Both parsers take
// whatever a client sends; malformed parts are skipped, never trusted.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "expo/handler.h"

namespace quill::expo {
namespace {

constexpr std::string_view kProtoSubType = "vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";
constexpr std::string_view kTextVersion = "0.0.4";

constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr std::string_view kProtoTextContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr std::string_view kCompactContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts s at the first sep: returns the part before it and leaves the rest
// (after sep) in s; without sep, returns all of s and empties it.
std::string_view cut(std::string_view& s, char sep) {
  const size_t i = s.find(sep);
  std::string_view head = s.substr(0, i);
  s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
  return head;
}

// The "q" parameter of an "Accept" entry. A value that is no number counts
// as 0; an overflowing one as infinite; not-a-number as 0 so that every
// quality compares with every other. Kept at single precision.
float parseAcceptQuality(std::string_view s) {
  s = trimOws(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ptr != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero.
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    d = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return 0;
  }
  if (std::isnan(d)) return 0;
  if (neg) d = -d;
  if (d > FLT_MAX) return HUGE_VALF;
  if (d < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(d);
}

struct AcceptEntry {
  std::string_view type;
  std::string_view subType;
  float q = 1;
  // Parameters other than "q", in header order; a later one of the same
  // name wins.
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::string_view Param(std::string_view key) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return {};
  }
};

std::vector<AcceptEntry> parseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  entries.reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1);
  while (!header.empty()) {
    std::string_view part = trimOws(cut(header, ','));
    AcceptEntry a;
    std::string_view mediaRange = cut(part, ';');
    const size_t slashes = static_cast<size_t>(std::count(mediaRange.begin(), mediaRange.end(), '/'));
    std::string_view typePart = trimOws(cut(mediaRange, '/'));
    if (slashes > 1) continue;
    if (slashes == 0) {
      // A bare "*" stands for "*/*"; any other entry without a subtype is
      // no media range.
      if (typePart != "*") continue;
      a.type = "*";
      a.subType = "*";
    } else {
      a.type = typePart;
      a.subType = trimOws(mediaRange);
    }
    while (!part.empty()) {
      std::string_view param = cut(part, ';');
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trimOws(param.substr(0, eq));
      const std::string_view value = param.substr(eq + 1);
      if (key == "q") {
        a.q = parseAcceptQuality(value);
      } else {
        a.params.emplace_back(key, trimOws(value));
      }
    }
    entries.push_back(std::move(a));
  }
  // Highest quality first; within one quality a concrete type before a
  // wildcard one, then a concrete subtype before a wildcard one; otherwise
  // the header's order.
  std::stable_sort(entries.begin(), entries.end(), [](const AcceptEntry& x, const AcceptEntry& y) {
    if (x.q != y.q) return x.q > y.q;
    const bool xt = x.type == "*", yt = y.type == "*";
    if (xt != yt) return yt;
    const bool xs = x.subType == "*", ys = y.subType == "*";
    if (xs != ys) return ys;
    return false;
  });
  return entries;
}

bool parseEscaping(std::string_view v, Escaping& out) {
  if (v == "allow-utf-8") {
    out = Escaping::AllowUtf8;
  } else if (v == "underscores") {
    out = Escaping::Underscores;
  } else if (v == "dots") {
    out = Escaping::Dots;
  } else if (v == "values") {
    out = Escaping::Values;
  } else {
    return false;
  }
  return true;
}

std::string_view contentTypeOf(Format f) {
  switch (f) {
    case Format::Text: return kTextContentType;
    case Format::ProtoDelimited: return kDelimitedContentType;
    case Format::ProtoText: return kProtoTextContentType;
    case Format::ProtoCompactText: return kCompactContentType;
  }
  return kTextContentType;
}

// "Accept-Encoding" tokens: visible ASCII except separators ("/" is let
// through as part of a value).
bool isTokenByte(unsigned char c) {
  if (c <= 31 || c >= 127) return false;
  return std::string_view(" \t\"(),:;<=>?@[]\\{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
}

// A quality value "0", "1", "0.5", "1.000"; negative when malformed.
double expectQuality(std::string_view& s) {
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return -1;
  double q = s.front() == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (s.empty() || s.front() != '.') return q;
  s.remove_prefix(1);
  // Digits beyond the ninth cannot change the choice; they are read over.
  uint32_t n = 0, d = 1;
  int digits = 0;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    if (digits < 9) {
      n = n * 10 + static_cast<uint32_t>(s.front() - '0');
      d *= 10;
      ++digits;
    }
    s.remove_prefix(1);
  }
  return q + static_cast<double>(n) / static_cast<double>(d);
}

struct EncodingSpec {
  std::string_view value;
  double q = 1;
};

// Entries up to the first malformed one, which ends the parse.
std::vector<EncodingSpec> parseAcceptEncoding(std::string_view s) {
  std::vector<EncodingSpec> specs;
  skipSpace(s);
  for (;;) {
    size_t i = 0;
    while (i < s.size() && (isTokenByte(static_cast<unsigned char>(s[i])) || s[i] == '/')) ++i;
    EncodingSpec spec;
    spec.value = s.substr(0, i);
    s.remove_prefix(i);
    if (spec.value.empty()) break;
    skipSpace(s);
    if (!s.empty() && s.front() == ';') {
      s.remove_prefix(1);
      skipSpace(s);
      if (s.substr(0, 2) != "q=") break;
      s.remove_prefix(2);
      spec.q = expectQuality(s);
      if (spec.q < 0) break;
    }
    specs.push_back(spec);
    skipSpace(s);
    if (s.empty() || s.front() != ',') break;
    s.remove_prefix(1);
    skipSpace(s);
  }
  return specs;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  Negotiated n;
  for (const AcceptEntry& a : parseAccept(accept)) {
    // The escaping of every entry looked at counts, even of one passed over.
    parseEscaping(a.Param("escaping"), n.escaping);
    if (a.type == "application" && a.subType == kProtoSubType && a.Param("proto") == kProtoProtocol) {
      const std::string_view enc = a.Param("encoding");
      if (enc == "delimited") {
        n.format = Format::ProtoDelimited;
        break;
      }
      if (enc == "text") {
        n.format = Format::ProtoText;
        break;
      }
      if (enc == "compact-text") {
        n.format = Format::ProtoCompactText;
        break;
      }
    }
    if (a.type == "text" && a.subType == "plain") {
      const std::string_view ver = a.Param("version");
      if (ver.empty() || ver == kTextVersion) {
        n.format = Format::Text;
        break;
      }
    }
  }
  const std::string_view ct = contentTypeOf(n.format);
  const std::string_view esc = EscapingName(n.escaping);
  constexpr std::string_view kEscaping = "; escaping=";
  n.contentType.reserve(ct.size() + kEscaping.size() + esc.size());
  n.contentType.append(ct).append(kEscaping).append(esc);
  return n;
}

bool NegotiateGzip(std::string_view acceptEncoding) {
  static constexpr std::string_view kOffers[] = {"identity", "gzip"};
  const std::vector<EncodingSpec> specs = parseAcceptEncoding(acceptEncoding);
  std::string_view best = "identity";
  double bestQ = -1;
  for (std::string_view offer : kOffers) {
    for (const EncodingSpec& spec : specs) {
      if (spec.q > bestQ && (spec.value == "*" || spec.value == offer)) {
        bestQ = spec.q;
        best = offer;
      }
    }
  }
  return best == "gzip" && bestQ != 0;
}

}  // namespace quill::expo
