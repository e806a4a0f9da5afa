// The text exposition format 0.0.4, written straight into the output
// buffer, all at once or a piece at a time.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "expo/encode.h"
#include "expo/escape.h"
#include "expo/proto_encoder.h"

namespace quill::expo {

namespace {

std::string_view typeWord(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Untyped:
      return "untyped";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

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

void AppendSampleValue(std::string& out, double v) {
  if (v == 1) {
    out += '1';
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  if (v == -1) {
    out += "-1";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  const char* e = p;
  while (e < end && *e != 'e') ++e;
  int exp = 0;
  {
    const char* q = e + 1;
    bool negExp = *q == '-';
    ++q;  // to_chars always writes the exponent's sign
    for (; q < end; ++q) exp = exp * 10 + (*q - '0');
    if (negExp) exp = -exp;
  }
  if (exp < -4 || exp >= 6) {
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The significant digits without the point.
  char digits[24];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
    return;
  }
  out.append(digits, intDigits);
  out += '.';
  out.append(digits + intDigits, nd - intDigits);
}

namespace {

// The text format, one family head or one series at a time.
class textEncoder final : public Encoder {
 public:
  textEncoder(std::span<const Family> families, Escaping esc) : families_(families), esc_(esc) {}

  bool Write(std::string& out, size_t piece) override {
    // Each call writes one unit at least.
    const size_t stop = piece > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + std::max<size_t>(piece, 1);
    for (; family_ < families_.size(); ++family_, series_ = 0, headDone_ = false) {
      const Family& f = families_[family_];
      // The family's name is checked once for all its lines.
      const bool classic = IsClassicName(f.name);
      if (!headDone_) {
        if (out.size() >= stop) return false;
        appendHead(out, f, classic);
        headDone_ = true;
      }
      for (; series_ < f.series.size(); ++series_) {
        if (out.size() >= stop) return false;
        appendSeries(out, f, f.series[series_], classic);
      }
    }
    return true;
  }

 private:
  void appendHead(std::string& out, const Family& f, bool classic) const {
    out += "# HELP ";
    appendName(out, f.name, classic, esc_);
    out += ' ';
    appendHelp(out, f.help);
    out += "\n# TYPE ";
    appendName(out, f.name, classic, esc_);
    out += ' ';
    out += typeWord(f.type);
    out += '\n';
  }

  void appendSeries(std::string& out, const Family& f, const Series& s, bool classic) const {
    // A name is written in double quotes only when the scheme keeps names
    // outside the classic set unchanged.
    const bool quotedName = !classic && esc_ == Escaping::AllowUtf8;
    if (quotedName) {
      out += '{';
      appendName(out, f.name, classic, esc_);
    } else {
      appendName(out, f.name, classic, esc_);
      if (!s.labels.empty()) out += '{';
    }
    for (size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0 || quotedName) out += ',';
      appendLabelName(out, s.labels[i].name, esc_);
      out += "=\"";
      appendLabelValue(out, s.labels[i].value);
      out += '"';
    }
    if (quotedName || !s.labels.empty()) out += '}';
    out += ' ';
    AppendSampleValue(out, s.value);
    out += '\n';
  }

  std::span<const Family> families_;
  Escaping esc_;
  size_t family_ = 0;     // the family being written
  size_t series_ = 0;     // its next series
  bool headDone_ = false; // its head is written
};

}  // namespace

std::unique_ptr<Encoder> NewEncoder(std::span<const Family> families, Format fmt, Escaping esc) {
  if (fmt == Format::Text) return std::make_unique<textEncoder>(families, esc);
  return NewProtoEncoder(families, fmt, esc);
}

void EncodeText(const std::vector<Family>& families, Escaping esc, std::string& out) {
  textEncoder(families, esc).Write(out, SIZE_MAX);
}

}  // namespace quill::expo
