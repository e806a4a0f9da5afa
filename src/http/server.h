// The HTTP/1.1 server: listens on one address and hands every request to
// one root handler (normally a Router). Network I/O runs on a small pool of
// threads with asynchronous reads and writes, so idle and slow connections
// cost no thread; handlers run on a growing pool of workers, so a handler
// that blocks holds only its own request. Keep-alive is on and there is no
// time limit on reading, writing or idling; request headers and bodies are
// bounded. Shutdown drains: it stops accepting, closes idle connections and
// waits for requests in flight until a deadline, and it never hangs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/listen.h"
#include "http/request.h"

namespace quill::http {

// The result of Serve and ListenAndServe after Shutdown: "http: Server closed".
const Error& ErrServerClosed();
// The result of a Shutdown whose deadline passed first: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

class HttpServer {
 public:
  struct Options {
    // Request line and header fields together; larger requests get 431.
    size_t headerLimit = 64 * 1024;
    // Request bodies are read and dropped; larger ones get 413.
    uint64_t bodyLimit = 1024 * 1024;
    // Threads that run the network I/O.
    int ioThreads = 2;
    // How long a handler worker waits for more work before it ends.
    std::chrono::milliseconds workerIdle = std::chrono::seconds(30);
  };

  // listenAddr is "host:port": ":8080" listens on every interface, a host
  // name is resolved, an IPv6 literal needs brackets ("[::1]:8080").
  HttpServer(std::string listenAddr, Handler root);
  HttpServer(std::string listenAddr, Handler root, Options options);
  // Shuts down at once if still serving. Does not wait for handlers that
  // are still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Addr() const;

  // Makes Listen take this already listening socket (non-blocking, from
  // ListenTCP or passed by a service manager) instead of opening Addr().
  void UseListener(Listener l);

  // Opens the listening socket, so that BoundPort is known before Serve.
  // Errors read "listen tcp 127.0.0.1:8080: bind: address already in use" or
  // "listen tcp: address ::1:8080: too many colons in address";
  // ErrServerClosed after Shutdown.
  [[nodiscard]] Status Listen();
  // Accepts and serves connections until Shutdown; blocks. Listens first if
  // Listen was not called. Returns ErrServerClosed once Shutdown has begun
  // (promptly, without waiting for requests in flight), or the listener's
  // error.
  [[nodiscard]] Status Serve();
  // Listen, then Serve.
  [[nodiscard]] Status ListenAndServe();

  // The port the server listens on (0 before Listen).
  uint16_t BoundPort() const;

  // Graceful stop: closes the listener and the idle connections, lets the
  // busy ones finish their request (then closes them), and waits for that
  // until the deadline. Returns success when every connection has gone,
  // ErrDeadlineExceeded when the deadline passed first; requests still
  // running then are left to finish on their own. Success at once on a
  // server that never listened. Safe to call from any thread, more than once.
  [[nodiscard]] Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections open now (for tests and diagnostics).
  size_t Connections() const;

  struct core;

 private:
  std::shared_ptr<core> c_;
};

}  // namespace quill::http
