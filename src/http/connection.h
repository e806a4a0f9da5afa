// One connection of the server, from its accept to its close: the TLS
// handshake, reading a request under the limits, handing it on, writing
// the reply, keep-alive, lingering after an error reply, and the close.
// Each runs on its own strand. Internal to quill_http.
#pragma once

#include "http/server_core.h"
#include "http/tls_context.h"
#include "http/wire.h"

namespace quill::http::internal {

using Core = Server::Core;

// The bounds of a connection, each with its reason.
//
// Read buffer room beyond the header limit: what a client sent along with
// its header (the start of a body, the next request) fits beside it.
inline constexpr size_t kReadBufferSlack = 64 * 1024;
// TCP keep-alive's first probe and the probes after it, in seconds: a client
// that vanished without a word is found out in a couple of minutes.
inline constexpr int kKeepAliveProbeSeconds = 15;
// Bytes asked of the socket at a time for the start of a request and while
// lingering: a scrape's whole request fits in one read.
inline constexpr size_t kReadChunk = 4096;
// What a lingering connection reads and drops at most: a client that goes on
// sending after its error reply is not read from for ever.
inline constexpr size_t kLingerDrainLimit = 256 * 1024;
// How long the end of a TLS connection waits for the client's close_notify:
// a client that never answers does not hold the connection.
inline constexpr std::chrono::seconds kTlsCloseWait{1};

// One connection: reads a request, hands it to a worker, writes the reply,
// and waits for the next. Runs on its own strand; keeps itself alive through
// the handlers of its pending operations (and the worker's job).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& c, tcp::socket sock);
  ~Session();

  // Sets the socket up, registers the connection and begins its first wait.
  void start();

  // Shutdown: a connection that waits for its next request goes now; a busy
  // one finishes its reply first and then closes.
  void closeIfIdle();

  // Room for a new connection: one that waits for or reads a request goes.
  void evict();

  // Whether the connection holds no request in progress, and since when;
  // read by the acceptor to pick the connection to close when at the cap.
  bool closable() const { return closable_.load(std::memory_order_relaxed); }
  int64_t closableSince() const { return since_.load(std::memory_order_relaxed); }
  // Claims the connection for closing; false when another claim came first.
  bool claim() { return !evicting_.exchange(true); }
  bool claimed() const { return evicting_.load(); }

  net::any_io_executor executor() { return sock_.get_executor(); }

  // Where the connection stands: waiting for a request (idle), reading
  // one, waiting for a worker's reply (busy), writing, lingering after an
  // error reply (draining), closed.
  enum class Phase { Idle, Reading, Busy, Writing, Draining, Closed };
  // The phase it is in; read on the connection's strand.
  Phase currentPhase() const { return phase_; }

 private:
  // Everything a worker needs to answer one request.
  struct Job {
    std::shared_ptr<Core> owner;  // first, so that it is released last
    std::shared_ptr<Session> self;
    std::shared_ptr<RequestMessage> msg;
    Request req = RequestBuilder::Empty();
    bool keepAlive = true;
    bool head = false;
    unsigned version = 11;
    bool checked = false;  // passed the check lane's check
  };
  struct Outgoing;

  // A TLS connection: waits for the client's first bytes, then shakes
  // hands. Until that is done the connection counts as idle, and the whole
  // of it falls under the time limit of a first request.
  void waitHandshake();

  void onHello(error_code ec);

  void onHandshake(error_code ec);

  // Waits for the first byte of the next request; until it comes the
  // connection is idle.
  void waitRequest();

  void onReadable(error_code ec);

  void onFirstBytes(error_code ec, size_t n);

  // Reads the request line and the header fields, within the header limit.
  void readHeader();

  void onHeader(error_code ec);

  // HTTP/1.1 needs exactly one Host. A body is framed by its length or by
  // chunked coding as the last coding; any other transfer coding leaves the
  // end of the body unknown, and what follows could be taken for a request
  // of its own.
  bool framedSoundly() const;

  // A request that could not be read: a short error reply for a protocol
  // fault, silence for a connection that went away.
  void fail(error_code ec);

  // The hand-off of a request that has been read (dispatch.cpp), from here
  // to busyReply.
  //
  // Builds the request and hands it to the check lane, a worker or the
  // strand; answers OPTIONS * itself.
  void dispatch(bool forceClose);

  // Runs the handler on the strand or hands the request to a worker, as
  // onWorker says. Off the strand (after the lane's check) the strand gets
  // the reply.
  void route(const std::shared_ptr<Job>& j, bool onStrand);

  // On the lane: the check, then the request goes on, or its refusal is
  // sent as a worker sends a reply.
  void runCheck(const std::shared_ptr<Job>& j);

  // On a worker (or on the strand for requests that never block): runs the
  // handler, builds the reply and sends as much of it as the socket takes at
  // once; the connection's strand writes the rest and goes on. While the
  // request is busy nothing on the strand touches the socket, so a worker
  // may write to it.
  void runHandler(Job& j, bool onStrand);

  // Off the strand: the strand writes the rest of the reply (none: closes
  // the connection) and goes on.
  void handOver(std::shared_ptr<Outgoing> r, size_t sent);

  // A reply on its way to the client.
  struct Outgoing {
    wire::Reply reply;
    bool failed = false;  // the client has gone
  };

  static std::shared_ptr<Outgoing> frame(ResponseWriter& w, const wire::Framing& framing);

  // Every worker (or every checker of the lane) is busy and its queue is
  // full: the client may try again later (on this connection, unless the
  // job says it closes).
  static std::shared_ptr<Outgoing> busyReply(const Job& j);

  // Writing, lingering and closing (connection.cpp).
  //
  // Writes what the socket takes without waiting, chunk after chunk of a
  // reply in chunked coding; returns the bytes sent of the chunk at hand.
  size_t sendNow(Outgoing& r);

  // On the strand: writes what is left of a reply, chunk after chunk, then
  // goes on.
  void writeReply(std::shared_ptr<Outgoing> r, size_t sent);

  // The chunk at hand is out: the next one, or the end of the reply.
  void nextChunk(std::shared_ptr<Outgoing> r);

  void onWritten(error_code ec);

  // A fixed reply to a request that could not be served, then the end of
  // the connection.
  void errorReply(int code, std::string_view text, std::string_view body = {});

  // After an error reply the client may still be sending; reading (and
  // dropping) what it sends for a moment keeps the reply from being lost to
  // a connection reset.
  void linger();

  void drain();

  // TLS ends with the close_notify alert, so that the client can tell the
  // end of a reply from a cut connection; the peer's answer is waited for
  // up to kTlsCloseWait. A stopping server closes at once.
  void endTls();

  void closeGracefully();

  void closeNow();

  // Starts the time limit of the present wait; zero means none. The limit
  // is kept by the network's own timer, on real time.
  void arm(std::chrono::milliseconds limit);

  void disarm();

  void markClosable(bool yes);

  Core& c_;
  tcp::socket sock_;
  ConnStream stream_{sock_};
  std::shared_ptr<net::ssl::context> tlsContext_;  // kept while tls_ lives
  std::optional<TlsStream> tls_;
  bool tlsUp_ = false;  // the handshake is done: bytes go through tls_
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<DiscardBody>> parser_;
  std::optional<net::steady_timer> lingerTimer_;
  net::steady_timer timer_;  // the time limit of the present wait
  unsigned timerGen_ = 0;    // tells a stale expiry from the present one
  std::atomic<bool> closable_{true};
  std::atomic<int64_t> since_{0};
  std::atomic<bool> evicting_{false};
  bool served_ = false;  // a reply went out: waits are now keep-alive idling
  std::string errorText_;
  std::string remote_;
  size_t drained_ = 0;
  Phase phase_ = Phase::Idle;
  bool closeAfter_ = false;
  bool registered_ = false;
};

}  // namespace quill::http::internal
