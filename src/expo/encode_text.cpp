// The text exposition format 0.0.4, written straight into the output
// buffer, all at once or a piece at a time.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "expo/encode.h"
#include "expo/escape.h"
#include "expo/proto_encoder.h"

namespace quill::expo {

namespace {

// Help text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '\n') continue;
    out.append(s.data() + run, i - run);
    out += c == '\\' ? "\\\\" : "\\n";
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Label values (and quoted names): backslash, double quote, line feed.
void appendLabelValue(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(s.data() + run, i - run);
    out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void appendQuotedName(std::string& out, std::string_view name) {
  out += '"';
  appendLabelValue(out, name);
  out += '"';
}

// classic: whether the name fits the classic set (known to the caller).
void appendName(std::string& out, std::string_view name, bool classic, Escaping esc) {
  if (classic) {
    out += name;
  } else if (esc == Escaping::AllowUtf8) {
    appendQuotedName(out, name);
  } else {
    AppendEscapedName(out, name, esc);
  }
}

// A label name: its own classic set, quoted where the scheme keeps names
// outside it unchanged.
void appendLabelName(std::string& out, std::string_view name, Escaping esc) {
  if (IsClassicLabelName(name)) {
    out += name;
  } else if (esc == Escaping::AllowUtf8) {
    appendQuotedName(out, name);
  } else {
    AppendEscapedLabelName(out, name, esc);
  }
}

}  // namespace

namespace {

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits are copied this many at a time (at most 17 are significant).
constexpr size_t kCopied = 24;
// A buffer of digits: the fast ones end at kDigitsEnd, and kCopied bytes
// can be read from any digit.
constexpr size_t kDigitsEnd = 24;
constexpr size_t kDigitsBuf = kDigitsEnd + kCopied;

// Below this, an integer and its neighbours are exact doubles, and v times a
// power of ten lands within a small fraction of the nearest integer.
constexpr double kFastDigitsBelow = 1e15;

// The shortest digits of a positive v that read back exactly, when v is
// m / 10^k for a small k and an m below kFastDigitsBelow (what a file that
// holds a decimal number gives): m is the first whose quotient is v (a
// correctly rounded division, just as reading the digits back would give),
// and no other m of the same k or fewer can be. Writes the digits (no
// trailing zeros) into buf and points digits at them, with the decimal
// exponent of the first digit; false when v is not such a number.
bool fastDigits(double v, char (&buf)[kDigitsBuf], const char*& digits, size_t& nd, int& exp) {
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = v * kPow10[k];
    if (!(scaled < kFastDigitsBelow)) return false;
    // Below 2^63: the signed conversion is the short one.
    auto n = static_cast<uint64_t>(static_cast<int64_t>(scaled + 0.5));
    const double m = static_cast<double>(static_cast<int64_t>(n));
    if (n == 0 || m / kPow10[k] != v) continue;
    // Two digits at a time, from the last.
    char* const end = buf + kDigitsEnd;
    char* first = end;
    while (n >= 100) {
      first -= 2;
      std::memcpy(first, kPairs + n % 100 * 2, 2);
      n /= 100;
    }
    if (n >= 10) {
      first -= 2;
      std::memcpy(first, kPairs + n * 2, 2);
    } else {
      *--first = static_cast<char>('0' + n);
    }
    const size_t len = static_cast<size_t>(end - first);
    const char* last = end;
    while (last[-1] == '0') --last;  // the first digit is not 0
    nd = static_cast<size_t>(last - first);
    digits = first;
    exp = static_cast<int>(len) - 1 - static_cast<int>(k);
    return true;
  }
  return false;
}

// The significant digits and decimal exponent of a finite, non-zero |v|
// from the shortest scientific text that reads back exactly.
void shortestDigits(double v, char (&digits)[kDigitsBuf], size_t& nd, int& exp) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = buf;
  while (e < end && *e != 'e') ++e;
  nd = 0;
  for (const char* q = buf; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  exp = 0;
  const char* q = e + 1;
  const bool negExp = *q == '-';
  ++q;  // to_chars always writes the exponent's sign
  for (; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (negExp) exp = -exp;
}

// At most a sign, 17 digits, a point and "e+308", or "0.000" and 17 digits,
// and the room that copying digits kCopied at a time takes.
constexpr size_t kValueText = 64;

// Copies n <= kCopied digits, and whatever follows them up to kCopied: a
// copy of a fixed size is a few moves.
char* copyDigits(char* to, const char* from, size_t n) {
  std::memcpy(to, from, kCopied);
  return to + n;
}

// Writes the text of a sample value at text (room for kValueText bytes)
// and returns its length.
size_t formatSampleValue(char* text, double v) {
  auto word = [text](std::string_view w) {
    std::memcpy(text, w.data(), w.size());
    return w.size();
  };
  if (v == 1) return word("1");
  if (v == 0) return word("0");
  if (v == -1) return word("-1");
  if (std::isnan(v)) return word("NaN");
  if (std::isinf(v)) return word(v > 0 ? "+Inf" : "-Inf");
  // Shortest round-trip digits, then written in scientific form
  // ([-]d[.ddd]e(+|-)XX[X]) or plain, by the exponent.
  char buf[kDigitsBuf] = {};
  const char* digits = buf;
  size_t nd = 0;
  int exp = 0;
  const double mag = std::fabs(v);
  if (!fastDigits(mag, buf, digits, nd, exp)) shortestDigits(mag, buf, nd, exp);
  char* p = text;
  if (v < 0) *p++ = '-';
  if (exp < -4 || exp >= 6) {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      p = copyDigits(p, digits + 1, nd - 1);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const unsigned ae = static_cast<unsigned>(exp < 0 ? -exp : exp);
    if (ae >= 100) *p++ = static_cast<char>('0' + ae / 100);
    *p++ = static_cast<char>('0' + ae / 10 % 10);
    *p++ = static_cast<char>('0' + ae % 10);
  } else if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exp - 1, '0');
    p = copyDigits(p, digits, nd);
  } else if (const size_t intDigits = static_cast<size_t>(exp) + 1; nd <= intDigits) {
    p = copyDigits(p, digits, nd);
    p = std::fill_n(p, intDigits - nd, '0');
  } else {
    p = copyDigits(p, digits, intDigits);
    *p++ = '.';
    p = copyDigits(p, digits + intDigits, nd - intDigits);
  }
  return static_cast<size_t>(p - text);
}

}  // namespace

void AppendSampleValue(std::string& out, double v) {
  char text[kValueText];
  out.append(text, formatSampleValue(text, v));
}

namespace {

// The text format, one family head or one series at a time.
class TextEncoder final : public Encoder {
 public:
  TextEncoder(std::span<const Family> families, std::span<const double> values, Escaping esc)
      : families_(families), values_(values), esc_(esc) {}

  bool Write(std::string& out, size_t piece) override {
    // Each call writes one unit at least.
    const size_t stop = piece > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + std::max<size_t>(piece, 1);
    for (; family_ < families_.size(); ++family_, series_ = 0, headDone_ = false) {
      const Family& f = families_[family_];
      // The family's name is checked once for all its lines, unless every
      // line it needs is fixed text.
      std::optional<bool> classic;
      auto isClassic = [&] {
        if (!classic) classic = IsClassicName(f.Name());
        return *classic;
      };
      if (!headDone_) {
        if (out.size() >= stop) return false;
        if (const Desc* d = headDesc(f)) {
          out += fixed(*d).head;
          out += TypeWord(f.type);
          out += '\n';
        } else {
          appendHead(out, f, isClassic());
        }
        headDone_ = true;
      }
      for (; series_ < f.series.size(); ++series_) {
        if (out.size() >= stop) return false;
        const Series& s = f.series[series_];
        const double v = values_[first_ + series_];
        if (const Desc* d = seriesDesc(f, s)) {
          out += fixed(*d).series;
          char value[kValueText + 1];
          const size_t n = formatSampleValue(value, v);
          value[n] = '\n';
          out.append(value, n + 1);
        } else {
          appendSeries(out, f, s, v, isClassic());
        }
      }
      first_ += f.series.size();
    }
    return true;
  }

 private:
  // The family head up to its type word.
  void appendHeadText(std::string& out, std::string_view name, std::string_view help, bool classic) const {
    out += "# HELP ";
    appendName(out, name, classic, esc_);
    out += ' ';
    appendHelp(out, help);
    out += "\n# TYPE ";
    appendName(out, name, classic, esc_);
    out += ' ';
  }

  void appendHead(std::string& out, const Family& f, bool classic) const {
    appendHeadText(out, f.Name(), f.Help(), classic);
    out += TypeWord(f.type);
    out += '\n';
  }

  // A series line up to its value.
  void appendSeriesText(std::string& out, std::string_view name, std::span<const LabelView> labels,
                        bool classic) const {
    // A name is written in double quotes only when the scheme keeps names
    // outside the classic set unchanged.
    const bool quotedName = !classic && esc_ == Escaping::AllowUtf8;
    if (quotedName) {
      out += '{';
      appendName(out, name, classic, esc_);
    } else {
      appendName(out, name, classic, esc_);
      if (!labels.empty()) out += '{';
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0 || quotedName) out += ',';
      appendLabelName(out, labels[i].name, esc_);
      out += "=\"";
      appendLabelValue(out, labels[i].value);
      out += '"';
    }
    if (quotedName || !labels.empty()) out += '}';
    out += ' ';
  }

  void appendSeries(std::string& out, const Family& f, const Series& s, double v, bool classic) const {
    appendSeriesText(out, f.Name(), s.labels, classic);
    AppendSampleValue(out, v);
    out += '\n';
  }

  // The descriptor whose fixed text is the family's head: the first
  // series', when the family takes its name and help from it.
  static const Desc* headDesc(const Family& f) {
    if (f.series.empty()) return nullptr;
    const Desc* d = f.series[0].desc;
    if (d == nullptr) return nullptr;
    if (d != f.desc && (d->Name().data() != f.Name().data() || d->Help().data() != f.Help().data())) return nullptr;
    return d;
  }

  // The descriptor whose fixed text is the series line, when its name and
  // labels are the descriptor's own.
  static const Desc* seriesDesc(const Family& f, const Series& s) {
    const Desc* d = s.desc;
    if (d == nullptr || (d != f.desc && d->Name().data() != f.Name().data() && d->Name() != f.Name()) ||
        s.labels.data() != d->Labels().data() || s.labels.size() != d->Labels().size()) {
      return nullptr;
    }
    return d;
  }

  FixedText::Text fixed(const Desc& d) const {
    return d.fixedText.Get(esc_, [&](std::string& head, std::string& series) {
      const bool classic = IsClassicName(d.Name());
      appendHeadText(head, d.Name(), d.Help(), classic);
      appendSeriesText(series, d.Name(), d.Labels(), classic);
    });
  }

  std::span<const Family> families_;
  std::span<const double> values_;
  Escaping esc_;
  size_t family_ = 0;      // the family being written
  size_t first_ = 0;       // the place in values_ of its first series
  size_t series_ = 0;      // its next series
  bool headDone_ = false;  // its head is written
};

}  // namespace

std::unique_ptr<Encoder> NewEncoder(std::span<const Family> families, std::span<const double> values, Format fmt,
                                    Escaping esc) {
  if (fmt == Format::Text) return std::make_unique<TextEncoder>(families, values, esc);
  return NewProtoEncoder(families, values, fmt, esc);
}

void EncodeText(std::span<const Family> families, std::span<const double> values, Escaping esc, std::string& out) {
  TextEncoder(families, values, esc).Write(out, SIZE_MAX);
}

}  // namespace quill::expo
