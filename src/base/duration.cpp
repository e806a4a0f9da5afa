/*
 * Converts durations between text and a signed nanosecond count. Parsing adds up number and unit
 * pairs in an unsigned 64-bit total and applies the sign last; formatting takes the magnitude
 * first and fills a buffer from its end towards its start.
 */
#include "base/duration.h"

#include <cstring>

namespace quill {
namespace {

// Quotes a duration text the way the parser's messages show it: non-ASCII
// and control bytes as \xhh, quotes and backslashes escaped.
std::string QuoteDurationText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// 2^63, the magnitude of the most negative int64_t. Parsing lets totals reach it, since only the
// sign decides whether it fits.
constexpr uint64_t kMaxPlusOne = uint64_t{1} << 63;

uint64_t UnitOf(std::string_view u, bool& ok) {
  ok = true;
  if (u == "ns") return 1;
  // The micro sign (U+00B5) only; the Greek small letter mu is no unit.
  if (u == "us" || u == "\xC2\xB5s") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  ok = false;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Unexpected("time: invalid duration " + QuoteDurationText(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accepts "0", "+0" and "-0" without a unit. "00" goes on to the loop and fails for its missing
  // unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around in 64 bits.
      if (v > kMaxPlusOne / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxPlusOne) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, further fraction digits are skipped but still consumed: excess precision
        // is dropped and is no error.
        if (overflow) continue;
        if (f > (kMaxPlusOne - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxPlusOne) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = pl2 != s.size();
    }
    // A lone point as in ".s" has digits on neither side; "1.s" and ".5s" are both accepted.
    if (!pre && !post) return invalid();
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      // The unit runs up to the next digit or point, so "1h30m" yields "h" first, while "1h 30m"
      // yields "h " with the blank and is refused as unknown.
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Unexpected("time: missing unit in duration " + QuoteDurationText(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    bool ok = false;
    uint64_t unit = UnitOf(u, ok);
    if (!ok) {
      return Unexpected("time: unknown unit " + QuoteDurationText(u) + " in duration " + QuoteDurationText(orig));
    }
    // Dividing the limit by the unit checks the product without computing it.
    if (v > kMaxPlusOne / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000 to the whole
      // second.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxPlusOne) return invalid();
    }
    d += v;
    if (d > kMaxPlusOne) return invalid();
  }
  // Negating in unsigned arithmetic also covers 2^63, which becomes the smallest int64_t.
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kMaxPlusOne - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf (trailing zeros and
// a bare point omitted) and returns v/10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so nothing is written until the first nonzero one: v = 1500 with
    // prec 3 skips two zeros, writes ".5" and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d.ns);
  bool neg = d.ns < 0;
  // Unsigned negation gives the right magnitude even for the smallest int64_t, whose negation does
  // not fit the signed type.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    // Without this return, zero would take the nanosecond branch and read "0ns".
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the UTF-8 micro sign goes in first.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // Smaller units stay even when zero: 3600 seconds write "0s", then "0m", then "1h", which
    // reads "1h0m0s".
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace quill
