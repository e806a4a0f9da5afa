#include "app/systemd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/oserror.h"

namespace quill::app {
namespace {

// The few libsystemd functions the service uses, looked up once. The types
// come from libsystemd's own header, so a mismatch fails to compile.
struct Libsystemd {
  decltype(&sd_notify) notify = nullptr;
  decltype(&sd_listen_fds) listenFds = nullptr;
  decltype(&sd_is_socket) isSocket = nullptr;
  std::string error;  // why it could not be loaded
};

const Libsystemd& lib() {
  static Libsystemd l;
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle stays open for the life of the process.
    void* h = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      l.error = e != nullptr ? e : "libsystemd.so.0: cannot be loaded";
      return;
    }
    l.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(h, "sd_notify"));
    l.listenFds = reinterpret_cast<decltype(&sd_listen_fds)>(::dlsym(h, "sd_listen_fds"));
    l.isSocket = reinterpret_cast<decltype(&sd_is_socket)>(::dlsym(h, "sd_is_socket"));
    if (l.notify == nullptr || l.listenFds == nullptr || l.isSocket == nullptr) {
      l.notify = nullptr;
      l.listenFds = nullptr;
      l.isSocket = nullptr;
      l.error = "libsystemd.so.0: missing sd_notify, sd_listen_fds or sd_is_socket";
    }
  });
  return l;
}

bool has(const char* var) {
  const char* v = std::getenv(var);
  return v != nullptr && *v != '\0';
}

void notify(const char* state) {
  if (!has("NOTIFY_SOCKET")) return;
  const Libsystemd& l = lib();
  // The variable stays set, for the later states.
  if (l.notify != nullptr) (void)l.notify(0, state);
}

// "host:port" of a bound socket address: "127.0.0.1:9100", "[::1]:9100".
std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return Sprintf("%s:%d", std::string(host), static_cast<int>(ntohs(in.sin_port)));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return Sprintf("[%s]:%d", std::string(host), static_cast<int>(ntohs(in6.sin6_port)));
}

}  // namespace

Result<std::optional<ActivatedSocket>> TakeActivatedSocket() {
  if (!has("LISTEN_FDS") || !has("LISTEN_PID")) return std::nullopt;
  const Libsystemd& l = lib();
  if (l.listenFds == nullptr) return Unexpected(Error(l.error).Wrap("socket activation"));
  // The variables are left as they are: LISTEN_PID names this process, so
  // they mean nothing to any other, and the environment is not changed
  // while other threads may read it.
  int n = l.listenFds(0);
  if (n < 0) return Unexpected(Error(ErrnoText(-n)).Wrap("socket activation"));
  if (n == 0) return std::nullopt;
  int fd = SD_LISTEN_FDS_START;
  // One listening socket is served. More (a socket unit with a second
  // ListenStream=) would leave their clients waiting unanswered: the start
  // is refused instead, saying why.
  if (n > 1) {
    for (int i = fd; i < fd + n; ++i) ::close(i);
    return Unexpected(
        Sprintf("socket activation: %d sockets passed, one can be served (one ListenStream= in the socket unit)", n));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (l.isSocket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    ::close(fd);
    return Unexpected(Sprintf("socket activation: descriptor %d is not a listening TCP socket", fd));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(Error(ErrnoText(err)).Wrap("socket activation"));
  }
  ActivatedSocket s;
  s.listener.fd = fd;
  s.listener.family = ss.ss_family;
  s.listener.port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                                  : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  s.addr = addrText(ss);
  return s;
}

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace quill::app
