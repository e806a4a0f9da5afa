// The reply of a fixed page: status, content type, whether the reply carries
// "X-Content-Type-Options: nosniff", and the body. The landing page, icon and
// health handlers produce these without knowing the HTTP server; the server
// writes them out.
#pragma once

#include <string>
#include <string_view>

namespace quill::http {

struct SimpleReply {
  int status = 200;
  std::string contentType;
  bool nosniff = false;
  std::string body;
};

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// The standard error reply: the message and a line feed as plain text, with
// nosniff. StandardErrorReply(404, "404 page not found").
inline SimpleReply StandardErrorReply(int status, std::string_view message) {
  SimpleReply r{status, std::string(kPlainTextContentType), true, std::string(message)};
  r.body += '\n';
  return r;
}

}  // namespace quill::http
