// The HTTP/1.1 server: listens on one address and hands every request to
// one root handler (normally a Router). Network I/O runs on a small pool of
// threads with asynchronous reads and writes, so idle and slow connections
// cost no thread; handlers that may block run on a bounded pool of workers
// (503 when it is full), so such a handler holds only its own request.
// Keep-alive is on; reading a request, idling between requests, the number
// of connections and request headers and bodies are bounded. Shutdown drains: it stops accepting, closes idle
// connections and waits for requests in flight until a deadline, and it never hangs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_factory.h"
#include "http/listen.h"
#include "http/request.h"
#include "http/tls.h"
#include "http/workers.h"

namespace quill::http {

// The result of Serve and ListenAndServe after Shutdown: "http: Server closed".
const Error& ErrServerClosed();
// The result of a Shutdown whose deadline passed first: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

// Bounds on connections, each a named constant; the README lists them.
//
// Time from a connection's opening, or from the first byte of a request, to
// the end of the request's header and body. A scraper sends its whole
// request at once; ten seconds leave room for a slow network, and a client
// that trickles bytes (slow loris) loses its connection after that.
inline constexpr std::chrono::seconds kRequestReadTimeout{10};
// How long a kept-alive connection may wait for its next request. Longer
// than the usual scrape intervals (15 s to 1 min), so that a scraper's
// connection is reused from one scrape to the next; an abandoned one goes
// after two minutes.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Connections open at once. A few scrapers and health checks need a
// handful; past the cap a new connection closes the oldest idle one, or is
// closed at once when none is idle.
inline constexpr size_t kMaxConnections = 512;
// Descriptors kept free for the scrapes' file reads, the log file and the
// server's own: a quarter of the process's descriptor limit, at least this
// many. The connection cap is lowered to fit below the rest.
inline constexpr size_t kMinDescriptorReserve = 64;

// The connection cap under a descriptor limit (RLIMIT_NOFILE): maxConnections,
// or fewer so that the reserve stays free; at least 1.
size_t ConnectionCap(size_t maxConnections, uint64_t descriptorLimit);

// After an error reply, how long the connection goes on reading and dropping
// what the client still sends: long enough for a request in flight to
// arrive, so that the reply is not lost to a connection reset.
inline constexpr std::chrono::seconds kLingerTimeout{1};

class Server {
 public:
  struct Options {
    // Request line and header fields together; larger requests get 431.
    size_t headerLimit = 64 * 1024;
    // Request bodies are read and dropped; larger ones get 413.
    uint64_t bodyLimit = 1024 * 1024;
    // Threads that run the network I/O.
    int ioThreads = 2;
    // The time limits above; zero means none.
    std::chrono::milliseconds requestReadTimeout = kRequestReadTimeout;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    // After an error reply, how long the connection goes on reading (and
    // dropping) what the client still sends, at most; for tests.
    std::chrono::milliseconds lingerTimeout = kLingerTimeout;
    // The connection cap before the descriptor limit lowers it.
    size_t maxConnections = kMaxConnections;
    // The workers that run handlers; without one the server makes a pool of
    // the default bounds, its threads started by `threads`.
    std::shared_ptr<WorkerPool> workers;
    // Starts the network threads (and the workers of the pool the server
    // makes); without one, the system's factory.
    std::shared_ptr<ThreadFactory> threads;
    // Tells which closable connection has been so the longest, for the
    // connection cap to close first; without one, the system's clock. The
    // time limits above are kept by the network's own timers, on real time.
    std::shared_ptr<const Clock> clock;
    // Which requests run on a worker; the others (constant pages that never
    // block) are answered on the network thread, so they answer however
    // busy the workers are. Without it every request runs on a worker.
    std::function<bool(const Request&)> onWorker;
    // A lane of its own for requests that must first pass a check that may
    // be slow (a password not known good yet costs a bcrypt run): its own
    // bounded pool, so that a flood of such requests holds up neither the
    // workers nor the requests that need no such check. Beyond the lane's
    // bound a request gets 503, as beyond the workers', and its connection
    // closes. A request that
    // passes goes on as any other (to a worker or not, as onWorker says),
    // handled by `passed` in place of the root handler.
    struct CheckLane {
      // The lane; without one, no request takes it.
      std::shared_ptr<WorkerPool> workers;
      // On the network thread: whether the request takes the lane.
      std::function<bool(const Request&)> takes;
      // On the lane: true when the request may go on; false when it may
      // not, with its reply written to the writer.
      std::function<bool(ResponseWriter&, const Request&)> check;
      // The handler of the requests that passed the check.
      Handler passed;
    };
    CheckLane checkLane;
    // TLS on every connection; without it, plain HTTP. The handshake counts
    // as the wait for the first request (requestReadTimeout), and a client
    // that speaks plain HTTP instead gets a plain 400 and the close.
    std::shared_ptr<TlsContexts> tls;
  };

  // listenAddr is "host:port": ":8080" listens on every interface, a host
  // name is resolved, an IPv6 literal needs brackets ("[::1]:8080").
  Server(std::string listenAddr, Handler root);
  Server(std::string listenAddr, Handler root, Options options);
  // Shuts down at once if still serving. Does not wait for handlers that
  // are still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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
  // Connections that wait for (or are reading) a request, with none in
  // progress.
  size_t IdleConnections() const;
  // The connection cap in force: Options::maxConnections under the
  // descriptor limit the process had when the server was made.
  size_t MaxConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace quill::http
