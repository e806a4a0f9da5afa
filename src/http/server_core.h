// The server's shared state and the pieces its listener, its connections
// and its dispatch all use: the request body that is read and dropped, the
// stream a connection reads and writes through. Internal to quill_http.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <atomic>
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
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_factory.h"
#include "http/server.h"
#include "http/tls_stream.h"
#include "http/workers.h"

namespace quill::http {

namespace internal {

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
// at bodies, and the parser's body limit still applies. Its members have
// the lower-case names that Beast's body concept looks for.
struct DiscardBody {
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

using RequestMessage = bhttp::request<DiscardBody>;

class Session;

// A connection's bytes: the socket itself, or TLS over it once the
// handshake is done. Reads and writes take the path chosen at the time.
class ConnStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit ConnStream(tcp::socket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  void useTls(TlsStream* t) { tls_ = t; }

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
  TlsStream* tls_ = nullptr;
};

// About what a TLS connection holds while it is busy and what its
// handshake took: the TLS library's session and record buffers.
constexpr size_t kTlsConnectionBytes = 32 * 1024;

}  // namespace internal

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  using Session = internal::Session;
  Core(std::string a, Handler h, Options o);

  // Declared before the io_context: the sessions that its destruction
  // releases still find the registry.
  const std::string addr;
  const Handler root;
  const Options opts;
  mutable Mutex mu;
  CondVar cv;
  std::unordered_set<Session*> sessions GUARDED_BY(mu);
  std::optional<Listener> given GUARDED_BY(mu);  // see UseListener
  bool listening GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool threadsStopped GUARDED_BY(mu) = false;
  bool acceptorClosed GUARDED_BY(mu) = false;
  // An accept was started and its handler has not run yet. Closing the
  // listener does not drop a connection the kernel already handed over:
  // its handler still runs, and must before the threads stop, or the
  // connection stays open unserved.
  bool acceptPending GUARDED_BY(mu) = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<uint16_t> port{0};
  const std::shared_ptr<ThreadFactory> threadFactory;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<WorkerPool> workers;
  const size_t maxConnections;

  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard GUARDED_BY(mu);
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
  boost::asio::ip::tcp::acceptor acceptor;  // on acceptStrand once serving
  boost::asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::vector<Thread> threads GUARDED_BY(mu);
};

}  // namespace quill::http
