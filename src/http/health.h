// The health endpoint's body: {"status":"ok","message":"<name> is running
// normally."} and a line feed, encoded the way the standard JSON encoders of
// web services do it (HTML-sensitive characters escaped as \u003c and so on).
#pragma once

#include <string>
#include <string_view>

namespace quill::http {

inline constexpr std::string_view kHealthzContentType = "application/json";

// The JSON body for the service `name`. Encoding text cannot fail: bytes
// that are not UTF-8 are replaced, as AppendJsonString says.
[[nodiscard]] std::string HealthzBody(std::string_view name);

// Appends s as a JSON string: quotes; \" \\ \n \r \t; other control
// characters as \u00XX; <, >, &, U+2028 and U+2029 as \u003c, \u003e,
// \u0026, \u2028, \u2029; each byte of invalid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace quill::http
