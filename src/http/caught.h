// The record of a failure that a catch-all block stops: the server's last
// lines of defence (a handler that throws, a chunk source that fails, a
// completion handler that lets something escape) end the one request or
// connection and go on, and say so in the log. Internal to quill_http.
#pragma once

#include <string_view>

namespace quill::http {

// Inside a catch block: logs at error level what was caught and where
// ("http: handler failed: <what>"). Never throws, so a catch-all stays one.
void LogCaught(std::string_view what, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept;

}  // namespace quill::http
