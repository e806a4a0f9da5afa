// printf-style formatting with the verbs the system's messages use:
// %s (text unchanged), %v (a value's default text form: an error's text, a
// duration as "1m30s"), %d (decimal), %q (quoted, see Quote), %w (an error's
// text) and %%. Sprint joins values, with a blank between two neighbours
// only when neither is text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/error.h"

namespace quill {

class Arg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Err, Dur };

  Arg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(const Error& e) : kind_(Kind::Err), text_(e.What()) {}
  Arg(Duration d) : kind_(Kind::Dur), i_(d.ns) {}
  Arg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  Arg(double d) : kind_(Kind::Float), d_(d) {}
  Arg(float d) : kind_(Kind::Float), d_(d) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Arg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text; }
  // The default text form (%v).
  void AppendValue(std::string& out) const;
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

std::string SprintfArgs(std::string_view fmt, std::span<const Arg> args);
void AppendSprintf(std::string& out, std::string_view fmt, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(fmt, {});
  } else {
    const Arg args[] = {Arg(a)...};
    return SprintfArgs(fmt, args);
  }
}

template <class... A>
std::string Sprint(const A&... a) {
  const Arg args[] = {Arg(a)...};
  return SprintArgs(args);
}

// The shortest decimal text of a double in the form "%v" prints it
// (exponent form below 1e-4 and from 1e6: 1e+06, 1.5e-05).
std::string FormatFloatV(double d);

}  // namespace quill
