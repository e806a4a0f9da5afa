// The server's listener: accepts connections, backs off when accepting
// fails, and keeps the connection cap by closing the connection idle the
// longest. Internal to quill_http.
#pragma once

#include "http/server_core.h"

namespace quill::http::internal {

// A failed accept (out of descriptors or memory, an aborted handshake) is
// tried again after a pause that starts short, so that a passing shortage
// costs little, and doubles up to a ceiling, so that a lasting one does not
// keep a network thread spinning.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Starts the next accept, on the acceptor's strand.
void startAccept(Server::Core& c);
// Shutdown: closes every connection that waits for a request.
void closeIdleSessions(Server::Core& c);

}  // namespace quill::http::internal
