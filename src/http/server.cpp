#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/message.hpp>

#include "base/format.h"
#include "base/trimmer.h"
#include "http/listen.h"
#include "http/tls_context.h"
#include "http/tls_stream.h"
#include "http/wire.h"
#include "http/workers.h"

namespace quill::http {

// The error values are never destroyed: a thread that is still serving
// when the process exits may compare against them.
const Error& ErrServerClosed() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

template <class S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

// A request body that is read and dropped: the server's handlers never look
// at bodies, and the parser's body limit still applies.
struct discardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using requestMessage = bhttp::request<discardBody>;

class session;

using tlsStream = TlsStream;

// A connection's bytes: the socket itself, or TLS over it once the
// handshake is done. Reads and writes take the path chosen at the time.
class connStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit connStream(tcp::socket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  void useTls(tlsStream* t) { tls_ = t; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_ != nullptr) {
      tls_->async_read_some(b, std::forward<Handler>(h));
    } else {
      sock_.async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_ != nullptr) {
      tls_->async_write_some(b, std::forward<Handler>(h));
    } else {
      sock_.async_write_some(b, std::forward<Handler>(h));
    }
  }

 private:
  tcp::socket& sock_;
  tlsStream* tls_ = nullptr;
};

// About what a TLS connection holds while it is busy and what its
// handshake took: the TLS library's session and record buffers.
constexpr size_t kTlsConnectionBytes = 32 * 1024;

uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

}  // namespace

size_t ConnectionCap(size_t maxConnections, uint64_t descriptorLimit) {
  uint64_t reserve = std::max<uint64_t>(kMinDescriptorReserve, descriptorLimit / 4);
  uint64_t room = descriptorLimit > reserve ? descriptorLimit - reserve : 1;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(maxConnections, room)));
}

struct HttpServer::core : std::enable_shared_from_this<HttpServer::core> {
  core(std::string a, Handler h, Options o)
      : addr(std::move(a)),
        root(std::move(h)),
        opts(o),
        threadFactory(o.threads ? o.threads : SystemThreads()),
        clock(o.clock ? o.clock : SystemClock()),
        workers(o.workers ? o.workers : std::make_shared<WorkerPool>(WorkerPool::Limits{}, threadFactory)),
        maxConnections(ConnectionCap(o.maxConnections, descriptorLimit())),
        ioc(o.ioThreads > 0 ? o.ioThreads : 1),
        acceptStrand(net::make_strand(ioc)),
        acceptor(ioc),
        acceptRetry(ioc) {}

  // Declared before the io_context: the sessions that its destruction
  // releases still find the registry.
  const std::string addr;
  const Handler root;
  const Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<session*> sessions;  // guarded by mu
  std::optional<Listener> given;           // guarded by mu; see UseListener
  bool listening = false;                  // guarded by mu
  bool serving = false;                    // guarded by mu
  bool closed = false;                     // guarded by mu
  bool threadsStopped = false;             // guarded by mu
  bool acceptorClosed = false;             // guarded by mu
  // An accept was started and its handler has not run yet. Closing the
  // listener does not drop a connection the kernel already handed over:
  // its handler still runs, and must before the threads stop, or the
  // connection stays open unserved.
  bool acceptPending = false;  // guarded by mu
  std::atomic<bool> shuttingDown{false};
  std::atomic<uint16_t> port{0};
  const std::shared_ptr<ThreadFactory> threadFactory;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<WorkerPool> workers;
  const size_t maxConnections;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;     // on acceptStrand once serving
  net::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::vector<Thread> threads;  // guarded by mu
};

namespace {

using core = HttpServer::core;

// One connection: reads a request, hands it to a worker, writes the reply,
// and waits for the next. Runs on its own strand; keeps itself alive through
// the handlers of its pending operations (and the worker's job).
class session : public std::enable_shared_from_this<session> {
 public:
  session(core& c, tcp::socket sock)
      : c_(c), sock_(std::move(sock)), buf_(c.opts.headerLimit + 64 * 1024), timer_(sock_.get_executor()) {
    markClosable(true);
  }

  ~session() {
    if (tls_) {
      // A TLS connection's state and what its handshake and records took
      // add up to a trim once many have gone: a burst of TLS clients is
      // given back once it is over.
      tls_.reset();
      MemoryTrimmer::Process().Released(kTlsConnectionBytes);
    }
    if (!registered_) return;
    std::lock_guard lock(c_.mu);
    c_.sessions.erase(this);
    if (c_.sessions.empty()) c_.cv.notify_all();
  }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(net::socket_base::keep_alive(true), ec);
    int idle = 15;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    if (!ec) {
      net::ip::address a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      remote_ = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
      remote_ += ':';
      remote_ += std::to_string(ep.port());
    }
    // Registered only once its socket is set up: from here on the stop and
    // the connection cap may close it from another thread.
    {
      std::lock_guard lock(c_.mu);
      c_.sessions.insert(this);
      registered_ = true;
    }
    if (c_.opts.tls) {
      net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->waitHandshake(); });
    } else {
      net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
    }
  }

  // Shutdown: a connection that waits for its next request goes now; a busy
  // one finishes its reply first and then closes.
  void closeIfIdle() {
    if (phase_ == phase::idle || phase_ == phase::draining) closeNow();
  }

  // Room for a new connection: one that waits for or reads a request goes.
  void evict() {
    if (phase_ == phase::idle || phase_ == phase::reading || phase_ == phase::draining) {
      closeNow();
    } else {
      // It took up a request meanwhile; it may be chosen again later.
      evicting_.store(false);
    }
  }

  // Whether the connection holds no request in progress, and since when;
  // read by the acceptor to pick the connection to close when at the cap.
  bool closable() const { return closable_.load(std::memory_order_relaxed); }
  int64_t closableSince() const { return since_.load(std::memory_order_relaxed); }
  // Claims the connection for closing; false when another claim came first.
  bool claim() { return !evicting_.exchange(true); }
  bool claimed() const { return evicting_.load(); }

  net::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class phase { idle, reading, busy, writing, draining, closed };

  // Everything a worker needs to answer one request.
  struct job {
    std::shared_ptr<core> owner;  // first, so that it is released last
    std::shared_ptr<session> self;
    std::shared_ptr<requestMessage> msg;
    HttpRequest req = RequestBuilder::Empty();
    bool keepAlive = true;
    bool head = false;
    unsigned version = 11;
    bool checked = false;  // passed the check lane's check
  };
  struct outgoing;

  // A TLS connection: waits for the client's first bytes, then shakes
  // hands. Until that is done the connection counts as idle, and the whole
  // of it falls under the time limit of a first request.
  void waitHandshake() {
    phase_ = phase::idle;
    markClosable(true);
    if (c_.shuttingDown.load()) {
      closeNow();
      return;
    }
    arm(c_.opts.requestReadTimeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->onHello(ec); });
  }

  void onHello(error_code ec) {
    if (ec || phase_ == phase::closed) {
      closeNow();
      return;
    }
    unsigned char first = 0;
    ssize_t n = ::recv(sock_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code e) { self->onHello(e); });
      return;
    }
    if (n <= 0) {
      closeNow();
      return;
    }
    // A TLS connection begins with a handshake record (type 22); anything
    // else is most likely plain HTTP, which gets a plain answer.
    if (first != 0x16) {
      errorReply(400, "Bad Request", "Client sent an HTTP request to an HTTPS server.");
      return;
    }
    try {
      tlsContext_ = CurrentTlsContext(*c_.opts.tls);
      tls_.emplace(sock_, tlsContext_->native_handle());
    } catch (...) {
      closeNow();
      return;
    }
    tls_->async_handshake([self = shared_from_this()](error_code e) { self->onHandshake(e); });
  }

  void onHandshake(error_code ec) {
    if (ec || phase_ == phase::closed) {
      closeNow();
      return;
    }
    stream_.useTls(&*tls_);
    tlsUp_ = true;
    waitRequest();
  }

  // Waits for the first byte of the next request; until it comes the
  // connection is idle.
  void waitRequest() {
    phase_ = phase::idle;
    markClosable(true);
    if (c_.shuttingDown.load()) {
      closeGracefully();
      return;
    }
    if (buf_.size() > 0) {
      // The client sent the next request already.
      readHeader();
      return;
    }
    // A new connection must send its request soon; a kept-alive one may wait
    // longer for its next.
    arm(served_ ? c_.opts.idleTimeout : c_.opts.requestReadTimeout);
    if (tlsUp_ && !tls_->Pending()) {
      // An idle TLS connection holds no buffer: it waits for the socket,
      // and only then makes room for what comes.
      buf_.shrink_to_fit();
      sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
      return;
    }
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      self->onFirstBytes(ec, n);
    });
  }

  void onReadable(error_code ec) {
    if (ec || phase_ == phase::closed) {
      closeNow();
      return;
    }
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code e, size_t n) {
      self->onFirstBytes(e, n);
    });
  }

  void onFirstBytes(error_code ec, size_t n) {
    if (ec || phase_ == phase::closed) {
      closeNow();
      return;
    }
    buf_.commit(n);
    readHeader();
  }

  // Reads the request line and the header fields, within the header limit.
  void readHeader() {
    phase_ = phase::reading;
    // The whole request, header and body, must arrive within the limit.
    arm(c_.opts.requestReadTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(c_.opts.headerLimit));
    parser_->body_limit(c_.opts.bodyLimit);
    bhttp::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(error_code ec) {
    if (ec) {
      fail(ec);
      return;
    }
    if (!framedSoundly()) {
      errorReply(400, "Bad Request");
      return;
    }
    if (parser_->is_done()) {
      dispatch(false);
      return;
    }
    const auto& m = parser_->get();
    if (m.version() >= 11 && EqualFold(sv(m[bhttp::field::expect]), "100-continue")) {
      // The client waits for leave to send its body, which nobody reads: answer
      // now and close, as the body would otherwise be taken for a request.
      dispatch(true);
      return;
    }
    // Read (and drop) the body, within the body limit.
    bhttp::async_read(stream_, buf_, *parser_, [self = shared_from_this()](error_code e, size_t) {
      if (e) {
        self->fail(e);
      } else {
        self->dispatch(false);
      }
    });
  }

  // HTTP/1.1 needs exactly one Host. A body is framed by its length or by
  // chunked coding as the last coding; any other transfer coding leaves the
  // end of the body unknown, and what follows could be taken for a request
  // of its own.
  bool framedSoundly() const {
    const auto& m = parser_->get();
    if (m.version() >= 11 && m.count(bhttp::field::host) != 1) return false;
    if (m.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) return false;
    return true;
  }

  // A request that could not be read: a short error reply for a protocol
  // fault, silence for a connection that went away.
  void fail(error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      errorReply(431, "Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      errorReply(413, "Request Entity Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      errorReply(400, "Bad Request");
    } else {
      closeNow();
    }
  }

  void dispatch(bool forceClose) {
    phase_ = phase::busy;
    disarm();
    markClosable(false);
    try {
      auto j = std::make_shared<job>();
      j->msg = std::make_shared<requestMessage>(parser_->release());
      parser_.reset();
      const requestMessage& m = *j->msg;
      std::vector<HttpRequest::HeaderView> headers;
      headers.reserve(8);
      for (const auto& f : m) headers.emplace_back(sv(f.name_string()), sv(f.value()));
      std::string_view target = sv(m.target());
      std::string_view method = sv(m.method_string());
      if (!RequestBuilder::Build(j->req, method, target, static_cast<int>(m.version() % 10), std::move(headers),
                                 j->msg, remote_)) {
        if (target == "*" && method == "OPTIONS") {
          // The server itself answers for "*": nothing to say but yes.
          bool close = !m.keep_alive() || forceClose || c_.shuttingDown.load();
          ResponseWriter w;
          writeReply(frame(w, {m.version(), false, close}), 0);
        } else {
          errorReply(400, "Bad Request");
        }
        return;
      }
      j->keepAlive = m.keep_alive() && !forceClose && !c_.shuttingDown.load();
      j->head = m.method() == bhttp::verb::head;
      j->version = m.version();
      j->owner = c_.shared_from_this();
      j->self = shared_from_this();
      const HttpServer::Options::CheckLane& lane = c_.opts.checkLane;
      if (lane.workers && lane.check && lane.takes && lane.takes(j->req)) {
        // A slow check first, on its own lane: the requests that need none
        // never wait behind it. Beyond the lane's bound the connection
        // closes after its 503, so that a client that floods the lane comes
        // back through the accept, one connection at a time, instead of
        // keeping the network threads busy with refusals.
        if (!lane.workers->Submit([j] { j->self->runCheck(j); })) {
          j->keepAlive = false;
          writeReply(busyReply(*j), 0);
        }
      } else {
        route(j, true);
      }
    } catch (...) {
      closeNow();
    }
  }

  // Runs the handler on the strand or hands the request to a worker, as
  // onWorker says. Off the strand (after the lane's check) the strand gets
  // the reply.
  void route(const std::shared_ptr<job>& j, bool onStrand) {
    if (c_.opts.onWorker && !c_.opts.onWorker(j->req)) {
      if (onStrand) {
        runHandler(*j, true);
      } else {
        net::post(sock_.get_executor(), [j] { j->self->runHandler(*j, true); });
      }
    } else if (!c_.workers->Submit([j] { j->self->runHandler(*j, false); })) {
      if (onStrand) {
        writeReply(busyReply(*j), 0);
      } else {
        handOver(busyReply(*j), 0);
      }
    }
  }

  // On the lane: the check, then the request goes on, or its refusal is
  // sent as a worker sends a reply.
  void runCheck(const std::shared_ptr<job>& j) {
    std::shared_ptr<outgoing> r;
    size_t sent = 0;
    try {
      ResponseWriter w;
      if (c_.opts.checkLane.check(w, j->req)) {
        j->checked = true;
        route(j, false);
        return;
      }
      r = frame(w, {j->version, j->head, !j->keepAlive || c_.shuttingDown.load()});
      sent = sendNow(*r);
    } catch (...) {
      r.reset();
    }
    handOver(std::move(r), sent);
  }

  // On a worker (or on the strand for requests that never block): runs the
  // handler, builds the reply and sends as much of it as the socket takes at
  // once; the connection's strand writes the rest and goes on. While the
  // request is busy nothing on the strand touches the socket, so a worker
  // may write to it.
  void runHandler(job& j, bool onStrand) {
    std::shared_ptr<outgoing> r;
    size_t sent = 0;
    try {
      ResponseWriter w;
      const Handler& h = j.checked && c_.opts.checkLane.passed ? c_.opts.checkLane.passed : c_.root;
      h(w, j.req);
      // A shutdown that began meanwhile ends the connection after this reply.
      r = frame(w, {j.version, j.head, !j.keepAlive || c_.shuttingDown.load()});
      sent = sendNow(*r);
    } catch (...) {
      // A handler that throws gets its connection closed without a reply.
      r.reset();
    }
    if (onStrand) {
      if (!r) {
        closeNow();
      } else {
        writeReply(std::move(r), sent);
      }
      return;
    }
    handOver(std::move(r), sent);
  }

  // Off the strand: the strand writes the rest of the reply (none: closes
  // the connection) and goes on.
  void handOver(std::shared_ptr<outgoing> r, size_t sent) {
    try {
      net::post(sock_.get_executor(), [self = shared_from_this(), r = std::move(r), sent]() mutable {
        if (!r) {
          self->closeNow();
        } else {
          self->writeReply(std::move(r), sent);
        }
      });
    } catch (...) {
      // Without memory for the hand-over the connection ends when its last
      // owner lets go.
    }
  }

  // A reply on its way to the client.
  struct outgoing {
    wire::Reply reply;
    bool failed = false;  // the client has gone
  };

  static std::shared_ptr<outgoing> frame(ResponseWriter& w, const wire::Framing& framing) {
    return std::make_shared<outgoing>(outgoing{wire::BuildReply(w, framing, wire::CurrentDate())});
  }

  // Every worker (or every checker of the lane) is busy and its queue is
  // full: the client may try again later (on this connection, unless the
  // job says it closes).
  static std::shared_ptr<outgoing> busyReply(const job& j) {
    ResponseWriter w;
    WriteError(w, StatusText(503), 503);
    return frame(w, {j.version, j.head, !j.keepAlive});
  }

  // Writes what the socket takes without waiting, chunk after chunk of a
  // reply in chunked coding; returns the bytes sent of the chunk at hand.
  size_t sendNow(outgoing& r) {
    // TLS records are written by the connection's strand alone.
    if (tls_) return 0;
    size_t sent = 0;
    for (;;) {
      const wire::Unsent u = wire::UnsentPart(r.reply, sent);
      if (u.empty()) {
        if (!wire::NextChunk(r.reply)) break;
        sent = 0;
        continue;
      }
      iovec iov[2];
      for (size_t i = 0; i < u.count; ++i) {
        iov[i] = {const_cast<char*>(u.pieces[i].data()), u.pieces[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = u.count;
      ssize_t k = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) r.failed = true;
        break;
      }
      sent += static_cast<size_t>(k);
    }
    return sent;
  }

  // On the strand: writes what is left of a reply, chunk after chunk, then
  // goes on.
  void writeReply(std::shared_ptr<outgoing> r, size_t sent) {
    if (phase_ == phase::closed) return;
    if (r->failed) {
      // The client has gone: the reply stops here.
      closeNow();
      return;
    }
    closeAfter_ = r->reply.close;
    const wire::Unsent u = wire::UnsentPart(r->reply, sent);
    if (u.empty()) {
      nextChunk(std::move(r));
      return;
    }
    phase_ = phase::writing;
    std::array<net::const_buffer, 2> bufs;
    for (size_t i = 0; i < u.count; ++i) bufs[i] = net::buffer(u.pieces[i]);
    auto done = [self = shared_from_this(), r](error_code ec, size_t) mutable {
      if (ec) {
        self->onWritten(ec);
      } else {
        self->nextChunk(std::move(r));
      }
    };
    if (u.count == 1) {
      net::async_write(stream_, bufs[0], std::move(done));
    } else {
      net::async_write(stream_, bufs, std::move(done));
    }
  }

  // The chunk at hand is out: the next one, or the end of the reply.
  void nextChunk(std::shared_ptr<outgoing> r) {
    bool more = false;
    try {
      more = wire::NextChunk(r->reply);
    } catch (...) {
      // The rest of the body cannot be made: the client sees it cut short.
      closeNow();
      return;
    }
    if (more) {
      writeReply(std::move(r), 0);
    } else {
      onWritten({});
    }
  }

  void onWritten(error_code ec) {
    if (ec) {
      // The client has gone: the reply stops here.
      closeNow();
      return;
    }
    if (closeAfter_ || c_.shuttingDown.load()) {
      closeGracefully();
      return;
    }
    served_ = true;
    waitRequest();
  }

  // A fixed reply to a request that could not be served, then the end of
  // the connection.
  void errorReply(int code, std::string_view text, std::string_view body = {}) {
    phase_ = phase::writing;
    disarm();
    markClosable(false);
    errorText_ = wire::ConnectionErrorReply(code, text, body);
    net::async_write(stream_, net::buffer(errorText_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->closeNow();
      } else {
        self->linger();
      }
    });
  }

  // After an error reply the client may still be sending; reading (and
  // dropping) what it sends for a moment keeps the reply from being lost to
  // a connection reset.
  void linger() {
    if (tlsUp_) {
      endTls();
      return;
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      closeNow();
      return;
    }
    phase_ = phase::draining;
    buf_.clear();
    lingerTimer_.emplace(sock_.get_executor());
    lingerTimer_->expires_after(c_.opts.lingerTimeout);
    lingerTimer_->async_wait([self = shared_from_this()](error_code) { self->closeNow(); });
    drain();
  }

  void drain() {
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 256 * 1024) {
        self->closeNow();
      } else {
        self->drain();
      }
    });
  }

  // TLS ends with the close_notify alert, so that the client can tell the
  // end of a reply from a cut connection; the peer's answer is waited for
  // up to a second. A stopping server closes at once.
  void endTls() {
    phase_ = phase::draining;
    markClosable(false);
    disarm();
    lingerTimer_.emplace(sock_.get_executor());
    lingerTimer_->expires_after(std::chrono::seconds(1));
    lingerTimer_->async_wait([self = shared_from_this()](error_code) { self->closeNow(); });
    tls_->async_shutdown([self = shared_from_this()](error_code) { self->closeNow(); });
  }

  void closeGracefully() {
    if (tlsUp_ && !c_.shuttingDown.load()) {
      endTls();
      return;
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    closeNow();
  }

  void closeNow() {
    phase_ = phase::closed;
    markClosable(false);
    error_code ec;
    sock_.close(ec);
    if (lingerTimer_) lingerTimer_->cancel();
    disarm();
  }

  // Starts the time limit of the present wait; zero means none. The limit
  // is kept by the network's own timer, on real time.
  void arm(std::chrono::milliseconds limit) {
    ++timerGen_;
    if (limit.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), gen = timerGen_](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      // The client took too long to send its request, or to come back.
      if (self->phase_ == phase::idle || self->phase_ == phase::reading) self->closeNow();
    });
  }

  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void markClosable(bool yes) {
    if (yes) since_.store(c_.clock->SteadyNs(), std::memory_order_relaxed);
    closable_.store(yes, std::memory_order_relaxed);
  }

  core& c_;
  tcp::socket sock_;
  connStream stream_{sock_};
  std::shared_ptr<net::ssl::context> tlsContext_;  // kept while tls_ lives
  std::optional<tlsStream> tls_;
  bool tlsUp_ = false;  // the handshake is done: bytes go through tls_
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<discardBody>> parser_;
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
  phase phase_ = phase::idle;
  bool closeAfter_ = false;
  bool registered_ = false;
};

void startAccept(core& c);

// At the connection cap, closes the connection that has waited longest
// without a request in progress; false when there is none.
bool makeRoom(core& c) {
  std::shared_ptr<session> oldest;
  {
    std::lock_guard lock(c.mu);
    if (c.sessions.size() < c.maxConnections) return true;
    session* pick = nullptr;
    for (session* s : c.sessions) {
      if (s->closable() && !s->claimed() && (!pick || s->closableSince() < pick->closableSince())) pick = s;
    }
    if (pick) oldest = pick->weak_from_this().lock();
  }
  if (!oldest || !oldest->claim()) return false;
  net::post(oldest->executor(), [oldest] { oldest->evict(); });
  return true;
}

// Deals with one accepted connection; false when accepting must stop.
bool takeConnection(core& c, error_code ec, tcp::socket& sock) {
  if (ec == net::error::operation_aborted || !c.acceptor.is_open()) return false;
  if (ec) {
    // Out of descriptors or memory, or an aborted handshake: try again a
    // little later, backing off up to a second.
    auto d = c.acceptDelay.count() == 0 ? std::chrono::milliseconds(5) : c.acceptDelay * 2;
    c.acceptDelay = std::min<std::chrono::milliseconds>(d, std::chrono::seconds(1));
    c.acceptRetry.expires_after(c.acceptDelay);
    c.acceptRetry.async_wait(net::bind_executor(c.acceptStrand, [&c](error_code e) {
      if (!e && c.acceptor.is_open()) startAccept(c);
    }));
    return false;
  }
  c.acceptDelay = std::chrono::milliseconds(0);
  if (c.shuttingDown.load()) {
    error_code ignored;
    sock.close(ignored);
    return false;
  }
  if (!makeRoom(c)) {
    // At the cap with every connection busy: this one is closed unserved.
    error_code ignored;
    sock.close(ignored);
    return true;
  }
  try {
    std::make_shared<session>(c, std::move(sock))->start();
  } catch (...) {
    // Without memory for the session the connection is dropped.
  }
  return true;
}

void onAccept(core& c, error_code ec, tcp::socket sock) {
  bool again = takeConnection(c, ec, sock);
  {
    // The connection is closed or registered as a session by now, so a
    // shutdown waiting for this sees it.
    std::lock_guard lock(c.mu);
    c.acceptPending = false;
    c.cv.notify_all();
  }
  if (again) startAccept(c);
}

void startAccept(core& c) {
  if (!c.acceptor.is_open() || c.shuttingDown.load()) return;
  {
    std::lock_guard lock(c.mu);
    c.acceptPending = true;
  }
  c.acceptor.async_accept(net::make_strand(c.ioc), net::bind_executor(c.acceptStrand, [&c](error_code ec, tcp::socket s) {
                            onAccept(c, ec, std::move(s));
                          }));
}

void runIo(core& c) {
  for (;;) {
    try {
      c.ioc.run();
      return;
    } catch (...) {
      // A completion handler let something escape; the others go on.
    }
  }
}

// Stops the network threads and waits for them; they never block, so this
// is quick. Handlers still running on workers are not waited for.
void stopThreads(core& c) {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(c.mu);
    if (c.threadsStopped) return;
    c.threadsStopped = true;
    c.guard.reset();
    c.ioc.stop();
    threads.swap(c.threads);
  }
  bool joinedAll = true;
  for (Thread& t : threads) {
    if (t.Id() == std::this_thread::get_id()) {
      t.Detach();
      joinedAll = false;
    } else {
      t.Join();
    }
  }
  if (joinedAll) {
    // Nothing runs on the io_context now: make sure the port is free even if
    // a stuck handler keeps the rest alive.
    error_code ec;
    c.acceptor.close(ec);
  }
}

void closeIdleSessions(core& c) {
  std::vector<std::shared_ptr<session>> live;
  {
    std::lock_guard lock(c.mu);
    live.reserve(c.sessions.size());
    for (session* s : c.sessions) {
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& s : live) {
    net::post(s->executor(), [s] { s->closeIfIdle(); });
  }
}

}  // namespace

HttpServer::HttpServer(std::string listenAddr, Handler root) : HttpServer(std::move(listenAddr), std::move(root), Options()) {}

HttpServer::HttpServer(std::string listenAddr, Handler root, Options options)
    : c_(std::make_shared<core>(std::move(listenAddr), std::move(root), options)) {}

HttpServer::~HttpServer() {
  // A deadline already past: Shutdown waits for nothing.
  (void)Shutdown(std::chrono::steady_clock::now());
  stopThreads(*c_);
  if (c_->given) ::close(c_->given->fd);
}

const std::string& HttpServer::Addr() const { return c_->addr; }

uint16_t HttpServer::BoundPort() const { return c_->port.load(); }

size_t HttpServer::Connections() const {
  std::lock_guard lock(c_->mu);
  return c_->sessions.size();
}

namespace {
// The socket handed over by UseListener, once; an error when there is none.
Result<Listener> takeGiven(core& c) {
  std::lock_guard lock(c.mu);
  if (!c.given) return Unexpected("no listener given");
  Listener l = *c.given;
  c.given.reset();
  return l;
}
}  // namespace

void HttpServer::UseListener(Listener l) {
  std::lock_guard lock(c_->mu);
  if (c_->given) ::close(c_->given->fd);
  c_->given = l;
}

size_t HttpServer::IdleConnections() const {
  std::lock_guard lock(c_->mu);
  size_t n = 0;
  for (const session* s : c_->sessions) n += s->closable() ? 1 : 0;
  return n;
}

size_t HttpServer::MaxConnections() const { return c_->maxConnections; }

Status HttpServer::Listen() {
  core& c = *c_;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return Unexpected(ErrServerClosed());
    if (c.listening) return Unexpected("http: server is already listening");
  }
  Result<Listener> l = takeGiven(c);
  if (!l) l = ListenTCP(c.addr);
  if (!l) return Unexpected(l.error());
  std::lock_guard lock(c.mu);
  if (c.closed || c.listening) {
    ::close(l->fd);
    return Unexpected(c.closed ? ErrServerClosed() : Error("http: server is already listening"));
  }
  error_code ec;
  c.acceptor.assign(l->family == AF_INET6 ? tcp::v6() : tcp::v4(), l->fd, ec);
  if (ec) {
    ::close(l->fd);
    return Unexpected(Sprintf("listen tcp %s: %s", c.addr, ec.message()));
  }
  c.port.store(l->port);
  c.listening = true;
  return {};
}

Status HttpServer::Serve() {
  core& c = *c_;
  bool needListen;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return Unexpected(ErrServerClosed());
    needListen = !c.listening;
  }
  if (needListen) {
    if (Status st = Listen(); !st) return st;
  }
  std::unique_lock lock(c.mu);
  if (c.closed) return Unexpected(ErrServerClosed());
  if (c.serving) return Unexpected("http: server is already serving");
  c.serving = true;
  c.guard.emplace(c.ioc.get_executor());
  try {
    for (int i = 0; i < std::max(1, c.opts.ioThreads); ++i) {
      c.threads.push_back(c.threadFactory->CreateThread("http-io", [&c] { runIo(c); }));
    }
  } catch (const std::system_error& e) {
    if (c.threads.empty()) {
      c.serving = false;
      return Unexpected(Sprintf("http: cannot start network threads: %s", e.what()));
    }
  }
  net::post(c.acceptStrand, [&c] { startAccept(c); });
  c.cv.wait(lock, [&] { return c.closed; });
  return Unexpected(ErrServerClosed());
}

Status HttpServer::ListenAndServe() {
  if (Status st = Listen(); !st) return st;
  return Serve();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  core& c = *c_;
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.shuttingDown.store(true);
    c.cv.notify_all();
    if (!c.serving) {
      // Nothing runs on the io_context: close the listener here.
      error_code ec;
      c.acceptor.close(ec);
      return {};
    }
  }
  net::post(c.acceptStrand, [&c] {
    error_code ec;
    c.acceptor.close(ec);
    c.acceptRetry.cancel();
    std::lock_guard lock(c.mu);
    c.acceptorClosed = true;
    c.cv.notify_all();
  });
  closeIdleSessions(c);
  {
    std::unique_lock lock(c.mu);
    // The port is free again once Shutdown returns.
    if (!c.cv.wait_until(lock, deadline, [&] { return c.acceptorClosed && !c.acceptPending; })) {
      return Unexpected(ErrDeadlineExceeded());
    }
    if (!c.cv.wait_until(lock, deadline, [&] { return c.sessions.empty(); })) {
      return Unexpected(ErrDeadlineExceeded());
    }
  }
  stopThreads(c);
  return {};
}

}  // namespace quill::http
