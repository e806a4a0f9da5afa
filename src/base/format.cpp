/*
 * Turns typed argument values into message text under a printf-like format. AppendSprintf scans
 * the format once and hands out arguments strictly left to right; an unknown verb or a wrong
 * argument count shows up as a %! marker in the output, so there is no failure to report. Both it
 * and SprintArgs get their text from Arg::AppendValue, which leaves floats to FormatFloatV.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace quill {

std::string FormatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then laid out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over: "1.5e+06" gives
  // digits "15" and exp 6.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out;
  if (neg) out += '-';
  // The sign is already written, so negative zero comes out as "-0".
  if (d == 0) {
    out += '0';
    return out;
  }
  // 1234567 has exp 6 and becomes "1.234567e+06"; the exponent is padded to at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // 1500 has digits "15" and exp 3, so two zeros fill the four integer places.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void Arg::AppendValue(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
    case Kind::Err: out.append(text_); break;
    case Kind::Int: out += std::to_string(i_); break;
    case Kind::Uint: out += std::to_string(u_); break;
    case Kind::Float: out += FormatFloatV(d_); break;
    case Kind::Bool: out += i_ ? "true" : "false"; break;
    case Kind::Dur: out += FormatDuration(Duration{i_}); break;
  }
}

void AppendSprintf(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    switch (verb) {
      case 's':
      case 'v':
      case 'w': a.AppendValue(out); break;
      case 'd':
        // %d prints a duration's raw nanosecond count, where %v gives the "1m30s" form.
        if (a.kind() == Arg::Kind::Dur) {
          out += std::to_string(a.i());
        } else {
          a.AppendValue(out);
        }
        break;
      case 'q': {
        std::string v;
        a.AppendValue(v);
        AppendQuoted(out, v);
        break;
      }
      // An unknown verb still uses up its argument: %x with 5 gives "%!x(5)".
      default:
        out += "%!";
        out += verb;
        out += '(';
        a.AppendValue(out);
        out += ')';
        break;
    }
  }
  // Leftover arguments are listed at the end: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].AppendValue(out);
    }
    out += ')';
  }
}

std::string SprintfArgs(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  AppendSprintf(out, fmt, args);
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // An error does not count as text here. "a", 1, 2 gives "a1 2".
    if (i > 0 && !args[i].IsText() && !args[i - 1].IsText()) out += ' ';
    args[i].AppendValue(out);
  }
  return out;
}

}  // namespace quill
