// Opening the listening socket from a "host:port" address, with the error
// texts users see: "listen tcp 127.0.0.1:8080: bind: address already in use",
// "listen tcp: address ::1:8080: too many colons in address".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill::http {

// Splits "host:port", "[v6]:port" or ":port". Errors read
// "address <addr>: <why>" (too many colons, missing port, ...).
[[nodiscard]] Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

struct Listener {
  int fd = -1;        // listening, non-blocking, close-on-exec
  int family = 0;     // AF_INET or AF_INET6
  uint16_t port = 0;  // the bound port (the chosen one for port 0)
};

// Resolves addr and listens on it. An empty host listens on every
// interface (IPv6 and IPv4 together where the system allows it); a host
// name listens on its first IPv4 address, else its first address.
[[nodiscard]] Result<Listener> ListenTCP(std::string_view addr);

}  // namespace quill::http
