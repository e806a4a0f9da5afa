/*
 * Turns an address text into a listening TCP socket. ListenTCP has resolve split the text, find
 * the port number and pick one address, then gives that address to openListener, which creates,
 * binds and listens. An empty or any-address host gets an IPv6 socket meant to take IPv4 clients
 * too, or a plain IPv4 one where the system lacks IPv6. A step that fails returns an Error with
 * its context, and a socket already opened is closed first.
 */
#include "http/listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/oserror.h"

namespace quill::http {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  std::string s = "address ";
  s.append(addr);
  s += ": ";
  s.append(why);
  return Error(std::move(s));
}

Error listenError(const Error& inner) { return inner.Wrap("listen tcp"); }

// The resolved address to bind, and its text for error messages.
struct BindAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  bool wildcard = false;
  std::string text;  // ":8080", "127.0.0.1:8080", "[::1]:8080"
};

// A colon in the host means an IPv6 address; without brackets ::1 and 8080 would run together as
// ::1:8080 and the port could not be told apart.
std::string joinHostPort(std::string_view host, int port) {
  std::string s;
  if (host.find(':') != std::string_view::npos) {
    s += '[';
    s.append(host);
    s += ']';
  } else {
    s.append(host);
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

// The port number of a service text: decimal (with an optional sign), or a
// service name from the system's table.
Result<int> parsePort(const std::string& port) {
  // Port 0 lets the system choose a free port at bind; ListenTCP reads the choice back.
  if (port.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (port[0] == '+' || port[0] == '-') {
    neg = port[0] == '-';
    i = 1;
  }
  bool digits = i < port.size();
  long long n = 0;
  for (size_t j = i; j < port.size(); ++j) {
    char c = port[j];
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Once n reaches 2^30 further digits are dropped, so a very long number cannot overflow and is
    // still far above 65535, to be refused below. A sign without digits, or text such as 80a, goes
    // to the service table instead.
    if (n < (1 << 30)) n = n * 10 + (c - '0');
  }
  if (digits) {
    if (neg) n = -n;
    if (n < 0 || n > 65535) return Unexpected(addrError(port, "invalid port"));
    return static_cast<int>(n);
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Unexpected(Sprintf("lookup tcp/%s: unknown port", port));
}

// Clears the whole address first, so that nothing of another family's layout stays behind. The
// text is left alone: error messages go on naming the address as it was resolved.
void setWildcard(BindAddr& b, int family, int port) {
  b.ss = {};
  b.family = family;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&b.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_any;
    b.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&b.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    b.len = sizeof(sockaddr_in);
  }
}

std::string ipText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string s = buf;
    // A link-local address needs its interface to be complete, as in fe80::1%eth0; the index
    // stands in when the interface has no name.
    if (a->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      s += '%';
      if (if_indextoname(a->sin6_scope_id, ifname) != nullptr) {
        s += ifname;
      } else {
        s += std::to_string(a->sin6_scope_id);
      }
    }
    return s;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return buf;
}

Result<BindAddr> resolve(std::string_view addr) {
  std::string host, portText;
  if (Status st = SplitHostPort(addr, host, portText); !st) return Unexpected(st.error());
  Result<int> port = parsePort(portText);
  if (!port) return Unexpected(port.error());

  BindAddr b;
  if (host.empty()) {
    b.wildcard = true;
    setWildcard(b, AF_INET6, *port);
    b.text = joinHostPort("", *port);
    return b;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // The first try only parses a numeric address and asks no name server; a host that is not
  // numeric gets a real lookup in the second.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  bool literal = rc == 0;
  if (!literal) {
    hints.ai_flags = AI_ADDRCONFIG;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN) {
        return Unexpected(Sprintf("lookup %s: no such host", host));
      }
      if (rc == EAI_SYSTEM) return Unexpected(Sprintf("lookup %s: %s", host, ErrnoText(errno)));
      return Unexpected(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
    }
  }
  // Prefer the first IPv4 address, as a listener on a host name does.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  if (pick == nullptr) {
    freeaddrinfo(res);
    return Unexpected(Sprintf("lookup %s: no suitable address found", host));
  }
  std::memcpy(&b.ss, pick->ai_addr, pick->ai_addrlen);
  b.len = pick->ai_addrlen;
  b.family = pick->ai_family;
  // pick points into this list, so the address had to be copied out before the list is freed.
  freeaddrinfo(res);
  if (b.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&b.ss)->sin6_port = htons(static_cast<uint16_t>(*port));
    b.wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&b.ss)->sin6_addr);
  } else {
    reinterpret_cast<sockaddr_in*>(&b.ss)->sin_port = htons(static_cast<uint16_t>(*port));
    b.wildcard = reinterpret_cast<sockaddr_in*>(&b.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  b.text = joinHostPort(ipText(b.ss), *port);
  if (b.wildcard) {
    // Any-address listeners take IPv6 and IPv4 together where possible.
    setWildcard(b, AF_INET6, *port);
  }
  return b;
}

// socket, options, bind, listen; the failing step names itself.
Result<int> openListener(const BindAddr& b, int* socketErr = nullptr) {
  int fd = ::socket(b.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    // Set only when socket itself fails, which lets ListenTCP tell a missing address family from a
    // failed bind or listen.
    if (socketErr != nullptr) *socketErr = errno;
    return Unexpected(Error(ErrnoText(errno)).Wrap("socket"));
  }
  // Lets a restarted server bind while old connections of the port are still in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The system's default may limit an IPv6 socket to IPv6. Turning that off must come before bind;
  // IPv4 clients then show up with mapped addresses such as ::ffff:127.0.0.1.
  if (b.family == AF_INET6 && b.wildcard) {
    int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&b.ss), b.len) != 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Unexpected(Error(ErrnoText(err)).Wrap("bind"));
  }
  // The system's own limit is used when it can be read, capped at 65535: 4096 stays 4096, 100000
  // becomes 65535. Otherwise SOMAXCONN stands.
  int backlog = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    int n = 0;
    if (std::fscanf(f, "%d", &n) == 1 && n > 0) backlog = n > 65535 ? 65535 : n;
    std::fclose(f);
  }
  if (::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(Error(ErrnoText(err)).Wrap("listen"));
  }
  return fd;
}

}  // namespace

// Splits at the last colon: [::1]:8080 gives ::1 and 8080, and :8080 gives an empty host. The port
// text is not checked here. After an error host may already be changed, so both outputs count only
// on success.
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Unexpected(addrError(hostport, "missing port in address"));
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Unexpected(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Unexpected(addrError(hostport, "missing port in address"));
    // The last colon must follow the bracket directly. [::1]:80:90 has one colon too many; in
    // [::1]80 the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Unexpected(addrError(hostport, "too many colons in address"));
      return Unexpected(addrError(hostport, "missing port in address"));
    }
    host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host.assign(hostport.substr(0, i));
    // An IPv6 address without brackets, such as ::1, ends here.
    if (host.find(':') != std::string::npos) return Unexpected(addrError(hostport, "too many colons in address"));
  }
  // j and k skip the one legal pair of brackets, so a bracket found from there on is a stray one.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Unexpected(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Unexpected(addrError(hostport, "unexpected ']' in address"));
  }
  port.assign(hostport.substr(i + 1));
  return {};
}

Result<Listener> ListenTCP(std::string_view addr) {
  Result<BindAddr> b = resolve(addr);
  if (!b) return Unexpected(listenError(b.error()));
  int socketErr = 0;
  Result<int> fd = openListener(*b, &socketErr);
  if (!fd && b->wildcard && b->family == AF_INET6 && socketErr == EAFNOSUPPORT) {
    // No IPv6 on this system: the IPv4 any-address instead.
    int port = ntohs(reinterpret_cast<sockaddr_in6*>(&b->ss)->sin6_port);
    BindAddr v4 = *b;
    setWildcard(v4, AF_INET, port);
    Result<int> fd4 = openListener(v4);
    // If the IPv4 try fails as well, fd keeps the error of the IPv6 try.
    if (fd4) {
      fd = fd4;
      b->family = AF_INET;
    }
  }
  if (!fd) {
    std::string ctx = "listen tcp ";
    ctx += b->text;
    return Unexpected(fd.error().Wrap(ctx));
  }
  Listener l;
  l.fd = *fd;
  l.family = b->family;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its port, since with port 0 only the system knows the number it chose.
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET6) {
      l.port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    } else {
      l.port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
  }
  return l;
}

}  // namespace quill::http
