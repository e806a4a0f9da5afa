// The TLS context for a new handshake, for the server's sessions. Internal
// to quill_http: it names Boost.Asio's SSL types.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "http/tls.h"

namespace quill::http {

// The context in force; first made again from the files when a second has
// passed since the last look and they changed.
std::shared_ptr<boost::asio::ssl::context> CurrentTlsContext(TlsContexts& tls);

}  // namespace quill::http
