// The server's listener: accepts connections, backs off when accepting
// fails, and keeps the connection cap by closing the connection idle the
// longest. Internal to quill_http.
#pragma once

#include "http/server_core.h"

namespace quill::http::internal {

// Starts the next accept, on the acceptor's strand.
void startAccept(HttpServer::core& c);
// Shutdown: closes every connection that waits for a request.
void closeIdleSessions(HttpServer::core& c);

}  // namespace quill::http::internal
