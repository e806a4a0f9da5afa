// The service manager's protocols, used only when it asks for them:
// readiness notification (NOTIFY_SOCKET) and socket activation
// (LISTEN_FDS, LISTEN_PID). Without those variables every operation here
// does nothing, and libsystemd is never even loaded: it is opened on first
// use, so that a service started any other way maps none of it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "http/listen.h"

namespace quill::app {

// A listening socket passed by the service manager, and the "host:port"
// text of the address it is bound to ("127.0.0.1:9100", "[::1]:9100").
struct ActivatedSocket {
  http::Listener listener;
  std::string addr;
};

// The socket passed to this process, made non-blocking. Absent when none
// was passed; an error when it is no listening TCP socket, when more than
// one was passed, or when libsystemd cannot be loaded.
[[nodiscard]] Result<std::optional<ActivatedSocket>> TakeActivatedSocket();

// "READY=1" once the listener accepts, "STOPPING=1" when the stop begins.
// Nothing without NOTIFY_SOCKET; a failed send is not reported (the service
// manager then times the start out by itself).
void NotifyReady();
void NotifyStopping();

}  // namespace quill::app
