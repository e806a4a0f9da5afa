// Error values: the exact user-facing text of a failure, carried as a value.
// Expected failures travel as Result<T>; nothing throws across module edges.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quill {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The text users see, for example "open /x: no such file or directory".
  const std::string& What() const { return text_; }

  // Wraps this error as "context: inner".
  Error Wrap(std::string_view context) const {
    std::string s(context);
    s += ": ";
    s += text_;
    return Error(std::move(s));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Result<void> spelled for readability: success or an Error.
using Status = tl::expected<void, Error>;

// Makes the failure side of any Result: `return Unexpected("bad thing");`.
inline tl::unexpected<Error> Unexpected(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Unexpected(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quill
