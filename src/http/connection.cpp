#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/trimmer.h"
#include "http/caught.h"
#include "http/tls_context.h"
#include "http/wire.h"

namespace quill::http::internal {

Session::Session(Core& c, tcp::socket sock)
    : c_(c), sock_(std::move(sock)), buf_(c.opts.headerLimit + kReadBufferSlack), timer_(sock_.get_executor()) {
  markClosable(true);
}

Session::~Session() {
  if (tls_) {
    // A TLS connection's state and what its handshake and records took
    // add up to a trim once many have gone: a burst of TLS clients is
    // given back once it is over.
    tls_.reset();
    MemoryTrimmer::Process().Released(kTlsConnectionBytes);
  }
  if (!registered_) return;
  MutexLock lock(c_.mu);
  c_.sessions.erase(this);
  if (c_.sessions.empty()) c_.cv.NotifyAll();
}

void Session::start() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.set_option(net::socket_base::keep_alive(true), ec);
  int idle = kKeepAliveProbeSeconds;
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
    MutexLock lock(c_.mu);
    c_.sessions.insert(this);
    registered_ = true;
  }
  if (c_.opts.tls) {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->waitHandshake(); });
  } else {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }
}

void Session::closeIfIdle() {
  if (phase_ == Phase::Idle || phase_ == Phase::Draining) closeNow();
}

void Session::evict() {
  if (phase_ == Phase::Idle || phase_ == Phase::Reading || phase_ == Phase::Draining) {
    closeNow();
  } else {
    // It took up a request meanwhile; it may be chosen again later.
    evicting_.store(false);
  }
}

void Session::waitHandshake() {
  phase_ = Phase::Idle;
  markClosable(true);
  if (c_.shuttingDown.load()) {
    closeNow();
    return;
  }
  arm(c_.opts.requestReadTimeout);
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->onHello(ec); });
}

void Session::onHello(error_code ec) {
  if (ec || phase_ == Phase::Closed) {
    closeNow();
    return;
  }
  const TlsHello hello = SniffTlsHello(sock_.native_handle());
  if (hello == TlsHello::Wait) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code e) { self->onHello(e); });
    return;
  }
  if (hello == TlsHello::Gone) {
    closeNow();
    return;
  }
  if (hello == TlsHello::Plain) {
    errorReply(400, "Bad Request", "Client sent an HTTP request to an HTTPS server.");
    return;
  }
  try {
    tlsContext_ = CurrentTlsContext(*c_.opts.tls);
    tls_.emplace(sock_, tlsContext_->native_handle());
  } catch (...) {
    // The certificate's context or the TLS library's state for the
    // connection could not be made (out of memory, a context that failed to
    // load): this connection closes, the others go on.
    LogCaught("TLS connection not set up");
    closeNow();
    return;
  }
  tls_->async_handshake([self = shared_from_this()](error_code e) { self->onHandshake(e); });
}

void Session::onHandshake(error_code ec) {
  if (ec || phase_ == Phase::Closed) {
    closeNow();
    return;
  }
  stream_.useTls(&*tls_);
  tlsUp_ = true;
  waitRequest();
}

void Session::waitRequest() {
  phase_ = Phase::Idle;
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
  stream_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, size_t n) { self->onFirstBytes(ec, n); });
}

void Session::onReadable(error_code ec) {
  if (ec || phase_ == Phase::Closed) {
    closeNow();
    return;
  }
  stream_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code e, size_t n) { self->onFirstBytes(e, n); });
}

void Session::onFirstBytes(error_code ec, size_t n) {
  if (ec || phase_ == Phase::Closed) {
    closeNow();
    return;
  }
  buf_.commit(n);
  readHeader();
}

void Session::readHeader() {
  phase_ = Phase::Reading;
  // The whole request, header and body, must arrive within the limit.
  arm(c_.opts.requestReadTimeout);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(c_.opts.headerLimit));
  parser_->body_limit(c_.opts.bodyLimit);
  bhttp::async_read_header(stream_, buf_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(error_code ec) {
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

bool Session::framedSoundly() const {
  const auto& m = parser_->get();
  if (m.version() >= 11 && m.count(bhttp::field::host) != 1) return false;
  if (m.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) return false;
  return true;
}

void Session::fail(error_code ec) {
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

size_t Session::sendNow(Outgoing& r) {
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

void Session::writeReply(std::shared_ptr<Outgoing> r, size_t sent) {
  if (phase_ == Phase::Closed) return;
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
  phase_ = Phase::Writing;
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

void Session::nextChunk(std::shared_ptr<Outgoing> r) {
  bool more = false;
  try {
    more = wire::NextChunk(r->reply);
  } catch (...) {
    // The chunk source failed (a handler's streamed body that throws, no
    // memory for the next chunk): the rest of the body cannot be made, and
    // the client sees it cut short.
    LogCaught("reply body cut short");
    closeNow();
    return;
  }
  if (more) {
    writeReply(std::move(r), 0);
  } else {
    onWritten({});
  }
}

void Session::onWritten(error_code ec) {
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

void Session::errorReply(int code, std::string_view text, std::string_view body) {
  phase_ = Phase::Writing;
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

void Session::linger() {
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
  phase_ = Phase::Draining;
  buf_.clear();
  lingerTimer_.emplace(sock_.get_executor());
  lingerTimer_->expires_after(c_.opts.lingerTimeout);
  lingerTimer_->async_wait([self = shared_from_this()](error_code) { self->closeNow(); });
  drain();
}

void Session::drain() {
  sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kLingerDrainLimit) {
      self->closeNow();
    } else {
      self->drain();
    }
  });
}

void Session::endTls() {
  phase_ = Phase::Draining;
  markClosable(false);
  disarm();
  lingerTimer_.emplace(sock_.get_executor());
  lingerTimer_->expires_after(kTlsCloseWait);
  lingerTimer_->async_wait([self = shared_from_this()](error_code) { self->closeNow(); });
  tls_->async_shutdown([self = shared_from_this()](error_code) { self->closeNow(); });
}

void Session::closeGracefully() {
  if (tlsUp_ && !c_.shuttingDown.load()) {
    endTls();
    return;
  }
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  closeNow();
}

void Session::closeNow() {
  phase_ = Phase::Closed;
  markClosable(false);
  error_code ec;
  sock_.close(ec);
  if (lingerTimer_) lingerTimer_->cancel();
  disarm();
}

void Session::arm(std::chrono::milliseconds limit) {
  ++timerGen_;
  if (limit.count() <= 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this(), gen = timerGen_](error_code ec) {
    if (ec || gen != self->timerGen_) return;
    // The client took too long to send its request, or to come back.
    if (self->phase_ == Phase::Idle || self->phase_ == Phase::Reading) self->closeNow();
  });
}

void Session::disarm() {
  ++timerGen_;
  timer_.cancel();
}

void Session::markClosable(bool yes) {
  if (yes) since_.store(c_.clock->SteadyNs(), std::memory_order_relaxed);
  closable_.store(yes, std::memory_order_relaxed);
}

}  // namespace quill::http::internal
