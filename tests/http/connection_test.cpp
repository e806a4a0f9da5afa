// The phases of one connection of the server, driven from a client socket
// the test holds: each case brings the connection to a phase by what the
// client sends (or leaves unread) and what the handler does, and waits
// until the connection's strand reports that phase.
#include "http/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/wait.h"

namespace quill::http {
namespace {

using namespace std::chrono_literals;
using internal::Session;
using Phase = Session::Phase;
using testsupport::Eventually;
using testsupport::Gate;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::Idle: return "idle";
    case Phase::Reading: return "reading";
    case Phase::Busy: return "busy";
    case Phase::Writing: return "writing";
    case Phase::Draining: return "draining";
    case Phase::Closed: return "closed";
  }
  return "?";
}

// One session on the server's shared state, its network loop on a thread of
// the test's, and the client end of its socket.
class Rig {
 public:
  Rig(Handler h, Server::Options o) : c_(std::make_shared<Server::Core>("127.0.0.1:0", std::move(h), o)) {
    tcp::acceptor acceptor(c_->ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so that a large reply the client leaves
    // unread holds the connection in its write.
    int small = 4096;
    ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    s_ = std::make_shared<Session>(*c_, acceptor.accept(net::make_strand(c_->ioc)));
    c_->guard.emplace(c_->ioc.get_executor());
    io_ = std::thread([this] { c_->ioc.run(); });
    s_->start();
  }
  ~Rig() {
    if (client_ >= 0) ::close(client_);
    net::post(s_->executor(), [s = s_] { s->evict(); });
    EXPECT_TRUE(Eventually([&] { return CurrentPhase() == Phase::Closed; }));
    c_->guard.reset();
    c_->ioc.stop();
    io_.join();
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The phase, as the connection's strand sees it.
  Phase CurrentPhase() {
    std::promise<Phase> p;
    net::post(s_->executor(), [&] { p.set_value(s_->currentPhase()); });
    return p.get_future().get();
  }

 private:
  std::shared_ptr<Server::Core> c_;
  std::shared_ptr<Session> s_;
  std::thread io_;
  int client_ = -1;
};

TEST(HttpConnectionTest, EachPhaseIsReachedFromWhatTheClientAndTheHandlerDo) {
  const std::string big(16 << 20, 'x');
  struct Case {
    const char* name;
    std::string send;  // what the client sends (and then reads nothing)
    Phase want;
  };
  const Case cases[] = {
      {"a new connection waits for its request", "", Phase::Idle},
      {"part of a header is reading", "GET / HTTP/1.1\r\nHost: t\r\n", Phase::Reading},
      {"a request whose handler has not answered waits for it", "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n", Phase::Busy},
      {"a reply the client does not take is writing", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", Phase::Writing},
      {"after a kept-alive reply it waits again", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", Phase::Idle},
      {"after an error reply it lingers", "NOT HTTP\r\n\r\n", Phase::Draining},
      {"a reply with Connection: close ends it", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       Phase::Closed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate release;
    std::atomic<bool> answered{false};
    Server::Options o;
    // Long enough that the waits end only by what the case does.
    o.requestReadTimeout = 1h;
    o.idleTimeout = 1h;
    o.lingerTimeout = 1h;
    auto rig = std::make_unique<Rig>(
        [&](ResponseWriter& w, const Request& r) {
          if (r.Path() == "/hold") {
            EXPECT_TRUE(release.Wait());
          }
          w.Write(r.Path() == "/big" ? big : std::string("ok"));
          answered = true;
        },
        o);
    if (!tc.send.empty()) rig->Send(tc.send);
    Phase last = Phase::Idle;
    EXPECT_TRUE(Eventually([&] {
      last = rig->CurrentPhase();
      // A served request first shows busy; the idle after it counts once
      // the reply has gone out.
      return last == tc.want && (tc.want != Phase::Idle || tc.send.empty() || answered);
    })) << "last seen: "
        << phaseName(last);
    release.Open();
    rig.reset();
  }
}

}  // namespace
}  // namespace quill::http
