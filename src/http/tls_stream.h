// TLS over a connection's socket, for the server's sessions: the TLS
// library reads its records straight from the socket and writes them
// straight to it, through the socket's own descriptor. So a connection
// holds no buffers of its own for TLS records, and the library's buffers
// are given back whenever they are empty (SSL_MODE_RELEASE_BUFFERS): an
// idle TLS connection keeps its session state and nothing more. Internal to
// quill_http.
//
// Every operation runs on the socket's executor (the connection's strand),
// and only while the socket is open: the descriptor of a closed socket may
// already be another connection's.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quill::http {

// What a connection's first byte says, peeked at without taking it: none
// yet, the client went away, the start of a TLS handshake, or something else.
enum class TlsHello { Wait, Gone, Tls, Plain };

// A TLS connection begins with a handshake record (type 22); anything else
// is most likely plain HTTP, which gets a plain answer.
inline TlsHello SniffTlsHello(int fd) {
  unsigned char first = 0;
  ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return TlsHello::Wait;
  if (n <= 0) return TlsHello::Gone;
  return first == 0x16 ? TlsHello::Tls : TlsHello::Plain;
}

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Server side of a handshake still to come, with the context's settings.
  // Throws std::bad_alloc when the library has no memory for it.
  TlsStream(boost::asio::ip::tcp::socket& sock, SSL_CTX* ctx) : sock_(sock), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, sock.native_handle()) != 1) {
      SSL_free(ssl_);
      ERR_clear_error();
      throw std::bad_alloc();
    }
    // Writes may take part of what they are given, and a write that waits
    // for the socket may come back with the same bytes elsewhere.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }
  // The descriptor stays the socket's: freeing the session neither writes
  // nor closes.
  ~TlsStream() { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }

  // Whether the library holds bytes already read from the socket (a record
  // not yet taken, or the start of one).
  bool Pending() const { return SSL_has_pending(ssl_) == 1; }

  template <class Handler>
  void async_handshake(Handler&& h) {
    run(
        [this](size_t& n) {
          n = 0;
          return SSL_do_handshake(ssl_);
        },
        withoutCount(std::forward<Handler>(h)));
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& h) {
    boost::asio::mutable_buffer b = first<boost::asio::mutable_buffer>(buffers);
    run([this, b](size_t& n) { return b.size() == 0 ? 1 : SSL_read_ex(ssl_, b.data(), b.size(), &n); },
        std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& h) {
    boost::asio::const_buffer b = first<boost::asio::const_buffer>(buffers);
    run([this, b](size_t& n) { return b.size() == 0 ? 1 : SSL_write_ex(ssl_, b.data(), b.size(), &n); },
        std::forward<Handler>(h));
  }

  // Sends close_notify and waits for the peer's.
  template <class Handler>
  void async_shutdown(Handler&& h) {
    run(
        [this](size_t& n) {
          n = 0;
          int r = SSL_shutdown(ssl_);
          // 0: ours is sent; the second call waits for the peer's.
          return r == 0 ? SSL_shutdown(ssl_) : r;
        },
        withoutCount(std::forward<Handler>(h)));
  }

 private:
  // A handler of the error alone, for the operations that move no bytes.
  template <class Handler>
  static auto withoutCount(Handler&& h) {
    return [h = std::forward<Handler>(h)](boost::system::error_code ec, size_t) mutable { std::move(h)(ec); };
  }

  // The first buffer of a sequence that is not empty; one call reads or
  // writes only that, as a read or write of some may.
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Runs op until it completes or fails, waiting for the socket whenever
  // the library needs to read or write; the handler always runs later,
  // never from within the call.
  template <class Op, class Handler>
  void run(Op op, Handler&& h) {
    namespace net = boost::asio;
    using boost::system::error_code;
    size_t n = 0;
    error_code ec;
    if (!sock_.is_open()) {
      ec = net::error::operation_aborted;
    } else {
      ERR_clear_error();
      errno = 0;
      const int r = op(n);
      const int sysErr = errno;
      if (r == 1) {
        ec = {};
      } else {
        const int err = SSL_get_error(ssl_, r);
        switch (err) {
          case SSL_ERROR_WANT_READ:
          case SSL_ERROR_WANT_WRITE: {
            const auto wait = err == SSL_ERROR_WANT_READ ? net::socket_base::wait_read : net::socket_base::wait_write;
            sock_.async_wait(wait, [this, op = std::move(op), h = std::forward<Handler>(h)](error_code e) mutable {
              if (e) {
                std::move(h)(e, size_t(0));
              } else {
                run(std::move(op), std::move(h));
              }
            });
            return;
          }
          case SSL_ERROR_ZERO_RETURN:
            ec = net::error::eof;  // the peer's close_notify
            break;
          case SSL_ERROR_SYSCALL:
            // The peer closed without close_notify, or the socket failed.
            ec = ERR_peek_error() == 0 && sysErr != 0 ? error_code(sysErr, boost::system::system_category())
                                                      : error_code(net::ssl::error::stream_truncated);
            break;
          default:
            ec = error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
            if (!ec) ec = net::ssl::error::unspecified_system_error;
            break;
        }
        ERR_clear_error();
        n = 0;
      }
    }
    net::post(sock_.get_executor(), [h = std::forward<Handler>(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  boost::asio::ip::tcp::socket& sock_;
  SSL* ssl_;
};

}  // namespace quill::http
