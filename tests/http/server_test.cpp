#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/health.h"
#include "http/icon.h"
#include "http/landing.h"
#include "http/router.h"
#include "http/wire.h"
#include "http/wire_client.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/thread_factory.h"
#include "support/wait.h"

namespace quill::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Eventually;
using testsupport::Gate;

using wiretest::Conn;
using wiretest::Reply;

// A server on a free loopback port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, std::string addr = "127.0.0.1:0") : TestServer(std::move(h), {}, std::move(addr)) {}
  TestServer(Handler h, Server::Options options, std::string addr = "127.0.0.1:0")
      : srv_(std::make_unique<Server>(std::move(addr), std::move(h), std::move(options))) {
    Status st = srv_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    serveThread_ = std::thread([this] {
      result_ = srv_->Serve();
      served_.Open();
    });
  }
  ~TestServer() {
    if (srv_) (void)srv_->Shutdown(Clock::now() + 5s);
    if (serveThread_.joinable()) serveThread_.join();
  }

  Server& Instance() { return *srv_; }
  uint16_t Port() const { return srv_->BoundPort(); }
  // Waits until Serve has returned, and gives its result.
  Status ServeResult() {
    EXPECT_TRUE(served_.Wait());
    serveThread_.join();
    return result_;
  }
  // Destroys the server (Serve must have returned).
  void Destroy() {
    if (serveThread_.joinable()) serveThread_.join();
    srv_.reset();
  }

 private:
  std::unique_ptr<Server> srv_;
  // Started in the constructor's body and not in its initializer list, because the thread's
  // function uses result_ and served_, which are constructed after this member.
  std::thread serveThread_;
  Status result_;
  Gate served_;
};

Handler echo() {
  return [](ResponseWriter& w, const Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    std::string body = std::string(r.Method()) + " " + std::string(r.Path());
    if (!r.RawQuery().empty()) body += "?" + std::string(r.RawQuery());
    w.Write(std::move(body));
  };
}

TEST(ServerTest, ServesRequestsOnAKeepAliveConnection) {
  TestServer s(echo());
  Conn c(s.Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/metrics?i=" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proto, "HTTP/1.1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /metrics?i=" + std::to_string(i));
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(r->HasHeader("Date"));
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
}

TEST(ServerTest, StartsItsThreadsThroughTheFactoryItIsGiven) {
  // The network threads and the workers of the pool the server makes.
  auto threads = std::make_shared<testsupport::RecordingThreadFactory>();
  Server::Options o;
  o.ioThreads = 3;
  o.threads = threads;
  TestServer s(echo(), o);
  Conn c(s.Port());
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(threads->Started("http-io"), 3u);
  EXPECT_EQ(threads->Started("http-worker"), 1u);
  EXPECT_EQ(threads->Names().size(), 4u);
}

TEST(ServerTest, RoutesThroughARouterOverTheWire) {
  Router router;
  ASSERT_TRUE(router.Handle("/", [](ResponseWriter& w, const Request& r) {
    if (r.Path() != "/") {
      NotFound(w);
      return;
    }
    w.Write("landing");
  }));
  ASSERT_TRUE(router.Handle("/stats/", echo()));
  TestServer s(router.AsHandler());
  Conn c(s.Port());

  auto r = c.Get("/stats?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), "/stats/?x=1");

  r = c.Get("//evil.example/../x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), "/x");

  r = c.Get("/stats/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /stats/a");

  r = c.Get("/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
}

TEST(ServerTest, HeadGetsTheLengthWithoutTheBody) {
  TestServer s([](ResponseWriter& w, const Request&) { w.Write("0123456789"); });
  Conn c(s.Port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "10");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  // No body bytes follow: the next reply starts right away.
  auto g = c.Get("/x");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "0123456789");
}

// The service's routes, wired as the service wires them (the metrics
// endpoint answers with a fixed exposition here).
struct ServiceRoutes {
  Router router;
  std::shared_ptr<LandingPageHandler> landing;

  ServiceRoutes() {
    landing = std::make_shared<LandingPageHandler>(
        NewLandingPage({"", "quillstat", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0"}));
    EXPECT_TRUE(router.Handle("/healthz", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Content-Type", kHealthzContentType);
      w.Write(HealthzBody("quillstat"));
    }));
    EXPECT_TRUE(router.Handle("/metrics", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
      w.Write("# HELP quill_a a\n# TYPE quill_a gauge\nquill_a 1\n");
    }));
    EXPECT_TRUE(router.Handle("/stats/", [](ResponseWriter& w, const Request&) { w.Write("stats"); }));
    EXPECT_TRUE(router.Handle(
        "/", [this](ResponseWriter& w, const Request& r) { WriteSimpleReply(w, landing->Serve(r.Path())); }));
    EXPECT_TRUE(
        router.Handle("/favicon.ico", [](ResponseWriter& w, const Request&) { WriteSimpleReply(w, FaviconReply()); }));
  }
};

// A HEAD reply carries the GET reply's status and header fields and no body:
// body bytes sent after it would be read as the start of the next reply.
TEST(ServerTest, HeadThenGetOnOneConnectionForEveryRoute) {
  ServiceRoutes routes;
  TestServer s(routes.router.AsHandler());
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/healthz", 200}, {"/metrics", 200}, {"/", 200},        {"/?x=1", 200},         {"/favicon.ico", 200},
      {"/nowhere", 404}, {"/stats", 301},   {"/stats/a", 200}, {"/a/../metrics", 301},
  };
  Conn c(s.Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto h = c.Head(tc.target);
    ASSERT_TRUE(h);
    auto g = c.Get(tc.target);
    ASSERT_TRUE(g);
    EXPECT_EQ(h->status, tc.status);
    EXPECT_EQ(g->status, tc.status);
    EXPECT_EQ(h->body, "");
    EXPECT_FALSE(g->body.empty());
    EXPECT_EQ(h->Header("Content-Length"), std::to_string(g->body.size()));
    for (const char* name : {"Content-Type", "X-Content-Type-Options", "Location", "Connection"}) {
      EXPECT_EQ(h->Header(name), g->Header(name)) << name;
    }
  }
  // And the same the other way round, pipelined.
  ASSERT_TRUE(
      c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nHEAD /favicon.ico HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read(/*head=*/true);
  auto d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, HealthzBody("quillstat"));
  EXPECT_EQ(b->Header("Content-Length"), "4286");
  EXPECT_EQ(d->body, routes.landing->Page());
}

TEST(ServerTest, BodiesReachNoHandlerButKeepTheConnectionUsable) {
  TestServer s(echo());
  Conn c(s.Port());
  std::string body(100 * 1024, 'b');
  ASSERT_TRUE(c.Send("POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /metrics");
  ASSERT_TRUE(c.Send("PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /c");
  r = c.Get("/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after");
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(echo());
  Conn c(s.Port());
  ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /1");
  EXPECT_EQ(b->body, "GET /2");
}

TEST(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer s(echo());
  {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proto, "HTTP/1.0");
    EXPECT_EQ(r->body, "GET /old");
    EXPECT_TRUE(c.AtEnd());
  }
  {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /b");
  }
  {
    Conn c(s.Port());
    auto r = c.Get("/bye", "Connection: close\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.AtEnd());
  }
}

TEST(ServerTest, BadInputGetsA4xxAndTheConnectionCloses) {
  const struct {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"garbage", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET nowhere HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 8000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A body whose end is unknown: what it holds must not be served as a
      // request of its own.
      {"transfer coding gzip",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"transfer coding identity",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"transfer coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts, same name", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::atomic<int> handled{0};
  TestServer s([&](ResponseWriter& w, const Request&) {
    ++handled;
    w.Write("ok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.Port());
    (void)conn.Send(c.request);
    std::string all = conn.ReadAll();
    EXPECT_EQ(all.substr(0, c.statusLine.size()), c.statusLine);
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
    // One reply, and the end of the connection.
    EXPECT_EQ(all.find("HTTP/1.", 1), std::string::npos) << all;
  }
  EXPECT_EQ(handled.load(), 0);
  // The server is still well.
  Conn conn(s.Port());
  auto r = conn.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerTest, OddButValidRequests) {
  TestServer s(echo());
  {
    // A client that waits for leave to send its body gets its answer at
    // once, and the connection ends.
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /e");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Length"), "0");
  }
  {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET http://example/abs?q=1 HTTP/1.1\r\nHost: example\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /abs?q=1");
  }
}

TEST(ServerTest, ReplyHeadersAreSanitised) {
  TestServer s([](ResponseWriter& w, const Request&) {
    w.Header().Set("X-Split", "a\r\nInjected: yes");
    w.Header().Set("Content-Length", "999");
    w.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    w.WriteHeader(599);
    w.Write(std::string("\x00\x01", 2));
  });
  Conn c(s.Port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 599);
  EXPECT_FALSE(r->HasHeader("Injected"));
  EXPECT_EQ(r->Header("X-Split"), "a  Injected: yes");
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_EQ(r->Header("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(r->Header("Content-Type"), "application/octet-stream");
}

TEST(ServerTest, AThrowingHandlerLosesOnlyItsConnection) {
  TestServer s([](ResponseWriter& w, const Request& r) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(c.ReadAll(), "");
  }
  Conn c(s.Port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(ServerTest, AThrowingHandlerIsLoggedOnceAtErrorLevel) {
  auto err = std::make_shared<testsupport::CaptureWriter>();
  log::SetStandardStreamsForTest(nullptr, err);
  {
    TestServer s([](ResponseWriter&, const Request&) -> void { throw std::runtime_error("boom"); });
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The entry is written before the connection closes.
    EXPECT_EQ(c.ReadAll(), "");
  }
  const std::vector<std::string> writes = err->Writes();
  log::ResetForTest();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("http: handler failed: boom"), std::string::npos) << writes[0];
  EXPECT_NE(writes[0].find("error"), std::string::npos) << writes[0];
}

TEST(ServerTest, AClientThatLeavesMidReplyAffectsNoOne) {
  const std::string big(16 << 20, 'x');
  TestServer s([&](ResponseWriter& w, const Request& r) {
    if (r.Path() == "/big") {
      w.Write(big);
    } else {
      w.Write("small");
    }
  });
  for (int i = 0; i < 5; ++i) {
    Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.ReadSome());  // the reply has begun
    if (i % 2 == 0) {
      c.Reset();
    } else {
      c.Close();
    }
  }
  Conn c(s.Port());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "small");
}

TEST(ServerTest, ABlockedHandlerHoldsOnlyItsOwnRequest) {
  Gate release, firstIn, secondIn;
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", [&](ResponseWriter& w, const Request& r) {
    (r.RawQuery() == "n=1" ? firstIn : secondIn).Open();
    release.Wait();
    w.Write("scraped " + std::string(r.RawQuery()));
  }));
  ASSERT_TRUE(router.Handle("/healthz", [](ResponseWriter& w, const Request&) { w.Write("ok"); }));
  TestServer s(router.AsHandler());

  Conn a(s.Port()), b(s.Port()), h(s.Port());
  ASSERT_TRUE(a.Send("GET /metrics?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(firstIn.Wait());
  // Another scrape runs at the same time as the stuck one.
  ASSERT_TRUE(b.Send("GET /metrics?n=2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(secondIn.Wait());
  // And the health check still answers.
  for (int i = 0; i < 3; ++i) {
    auto r = h.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  release.Open();
  auto ra = a.Read();
  auto rb = b.Read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "scraped n=1");
  EXPECT_EQ(rb->body, "scraped n=2");
}

TEST(ServerTest, ManyConcurrentClients) {
  TestServer s(echo());
  constexpr int kClients = 24;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Conn c(s.Port());
      for (int j = 0; j < kRequests; ++j) {
        std::string path = "/c" + std::to_string(i) + "/r" + std::to_string(j);
        auto r = c.Get(path);
        if (r && r->status == 200 && r->body == "GET " + path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(ServerLimitsTest, ABurstBeyondTheQueueGets503AndPagesStillAnswer) {
  Gate release, firstIn;
  Server::Options o;
  o.workers = std::make_shared<WorkerPool>(WorkerPool::Limits{1, 1, 30s});
  o.onWorker = [](const Request& r) { return r.Path() == "/metrics"; };
  std::atomic<int> scrapes{0};
  TestServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.Path() == "/metrics") {
          ++scrapes;
          firstIn.Open();
          release.Wait();
        }
        w.Write("answer " + std::string(r.Path()));
      },
      o);
  Conn running(s.Port()), queued(s.Port()), refused(s.Port()), pages(s.Port());
  ASSERT_TRUE(running.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(firstIn.Wait());
  // One scrape runs and one waits in the queue, which is then full.
  ASSERT_TRUE(queued.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  Eventually([&] { return o.workers->Queued() == 1; });
  ASSERT_EQ(o.workers->Queued(), 1u);
  auto r = refused.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  // HEAD gets the same without the body, and the connection stays usable.
  r = refused.Head("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // Requests that never block are answered on the network threads.
  r = pages.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "answer /healthz");
  release.Open();
  auto a = running.Read();
  auto b = queued.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "answer /metrics");
  EXPECT_EQ(b->body, "answer /metrics");
  EXPECT_EQ(scrapes.load(), 2);
  r = refused.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Requests that need a slow check take a lane of their own; the others
// never wait behind it. The check here is held on a gate the test opens:
// "known" stands for credentials the root handler passes at once, "right"
// and "wrong" for ones that need the slow check.
TEST(ServerLimitsTest, TheCheckLaneHoldsOnlyTheRequestsThatTakeIt) {
  Gate release, firstIn;
  std::atomic<int> checks{0}, rootSeen{0};
  Server::Options o;
  o.workers = std::make_shared<WorkerPool>(WorkerPool::Limits{2, 2, 30s});
  o.onWorker = [](const Request& r) { return r.Path() == "/metrics"; };
  auto lane = std::make_shared<WorkerPool>(WorkerPool::Limits{1, 1, 30s});
  o.checkLane.workers = lane;
  o.checkLane.takes = [](const Request& r) {
    return r.HasHeader("Authorization") && r.Header("Authorization") != "known";
  };
  o.checkLane.check = [&](ResponseWriter& w, const Request& r) {
    ++checks;
    firstIn.Open();
    release.Wait();
    if (r.Header("Authorization") == "right") return true;
    WriteError(w, "refused by the check", 401);
    return false;
  };
  o.checkLane.passed = [](ResponseWriter& w, const Request& r) { w.Write("passed " + std::string(r.Path())); };
  TestServer s(
      [&](ResponseWriter& w, const Request& r) {
        ++rootSeen;
        if (r.Header("Authorization") != "known") {
          WriteError(w, "refused by the root", 401);
          return;
        }
        w.Write("root " + std::string(r.Path()));
      },
      o);
  Conn held(s.Port()), queued(s.Port()), known(s.Port());
  // One check runs (held) and one waits for the lane, whose queue is then full.
  ASSERT_TRUE(held.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: right\r\n\r\n"));
  ASSERT_TRUE(firstIn.Wait());
  ASSERT_TRUE(queued.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nAuthorization: wrong\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return lane->Queued() == 1; }));
  // Beyond the lane's bound: the standard 503, without a check, and the
  // connection closes.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Conn refused(s.Port());
    auto r = refused.Request(method, "/metrics", "Authorization: wrong\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, std::string(method) == "GET" ? "Service Unavailable\n" : "");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(refused.AtEnd());
  }
  // Requests that need no slow check are answered meanwhile, on a worker or
  // on the network thread, as are those the root refuses at once.
  struct Case {
    const char* path;
    const char* extra;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/metrics", "Authorization: known\r\n", 200, "root /metrics"},
      {"/healthz", "Authorization: known\r\n", 200, "root /healthz"},
      {"/metrics", "", 401, "refused by the root\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.extra);
    auto r = known.Get(c.path, c.extra);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(rootSeen.load(), 3);
  // Once the checks go on: the one that passed goes to its handler (not
  // checked again by the root), the one that did not gets the check's reply.
  release.Open();
  auto a = held.Read();
  auto b = queued.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "passed /metrics");
  EXPECT_EQ(b->status, 401);
  EXPECT_EQ(b->body, "refused by the check\n");
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(rootSeen.load(), 3);
  // With room in the lane again, the same request is checked.
  Conn again(s.Port());
  auto r = again.Get("/healthz", "Authorization: right\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "passed /healthz");
}

// Each limit closes only what it bounds: with one limit short and the other
// an hour, a connection under the short one is closed while one under the
// long one, waiting since before, still serves its next request.
TEST(ServerLimitsTest, SlowAndIdleConnectionsAreClosedAfterTheirLimits) {
  {
    SCOPED_TRACE("the request-read limit");
    Server::Options o;
    o.requestReadTimeout = 200ms;
    o.idleTimeout = 1h;
    TestServer s(echo(), o);
    // Kept alive after a reply, and idle from before the others opened.
    Conn kept(s.Port());
    auto r = kept.Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /x");
    // Each case waits (up to the client's read timeout) for the server to
    // close the connection.
    {
      SCOPED_TRACE("connected, nothing sent");
      Conn c(s.Port());
      EXPECT_TRUE(c.AtEnd());
    }
    {
      SCOPED_TRACE("half a request line");
      Conn c(s.Port());
      ASSERT_TRUE(c.Send("GET /met"));
      EXPECT_TRUE(c.AtEnd());
    }
    {
      SCOPED_TRACE("a header that trickles in");
      Conn c(s.Port());
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
      bool closed = false;
      for (int i = 0; i < 200 && !closed; ++i) {
        closed = !c.Send("X-A: b\r\n");
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(c.AtEnd());
    }
    {
      SCOPED_TRACE("a body that never comes");
      Conn c(s.Port());
      ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
      EXPECT_TRUE(c.AtEnd());
    }
    // Idle for longer than the request-read limit, and still open.
    r = kept.Get("/y");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /y");
  }
  {
    SCOPED_TRACE("the idle limit");
    Server::Options o;
    o.requestReadTimeout = 1h;
    o.idleTimeout = 200ms;
    TestServer s(echo(), o);
    // Under the request-read limit, from before the kept-alive one went idle.
    Conn silent(s.Port());
    Conn half(s.Port());
    ASSERT_TRUE(half.Send("GET /h"));
    Eventually([&] { return s.Instance().Connections() == 2; });
    {
      SCOPED_TRACE("kept alive after a reply");
      Conn c(s.Port());
      auto r = c.Get("/x");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "GET /x");
      EXPECT_TRUE(c.AtEnd());
    }
    // Both outlived the idle limit, and their requests are served.
    ASSERT_TRUE(half.Send("alf HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = half.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /half");
    r = silent.Get("/s");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /s");
  }
}

// Everything the peer sends until its end, and whether that end was a
// connection reset rather than an orderly close (or a read that timed out).
std::string readToEnd(int fd, bool& orderly) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      orderly = n == 0;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// After the reply to an oversized header the server goes on reading (and
// dropping) what the client still sends, up to 256 KiB, so that a client
// that sends its whole request before it reads gets the whole reply and an
// orderly end, not a reset. The client's small send buffer makes each of
// its sends wait for the server to read.
TEST(ServerLimitsTest, AClientStillSendingAnOversizedHeaderGetsTheWhole431) {
  Server::Options o;
  o.headerLimit = 1024;
  o.lingerTimeout = 1h;
  TestServer s(echo(), o);
  const std::string reply = wire::ConnectionErrorReply(431, "Request Header Fields Too Large");
  const std::string piece(4096, 'b');
  const auto sendOversized = [&](Conn& c, size_t bytes) {
    const int small = 4096;
    EXPECT_EQ(::setsockopt(c.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    size_t sent = 0;
    if (!c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: ")) return sent;
    while (sent < bytes && c.Send(piece)) sent += piece.size();
    return sent;
  };
  {
    SCOPED_TRACE("within the drain limit");
    Conn c(s.Port());
    const size_t want = 200 * 1024;
    EXPECT_EQ(sendOversized(c, want), want);
    bool orderly = false;
    EXPECT_EQ(readToEnd(c.Fd(), orderly), reply);
    EXPECT_TRUE(orderly) << "the reply ended in a reset";
  }
  {
    SCOPED_TRACE("past the drain limit");
    Conn c(s.Port());
    // The server stops reading after its limit, and the sends fail.
    const size_t sent = sendOversized(c, 64u << 20);
    EXPECT_GE(sent, 256u * 1024);
    EXPECT_LT(sent, 64u << 20);
    bool orderly = false;
    EXPECT_EQ(readToEnd(c.Fd(), orderly), reply);
  }
  Eventually([&] { return s.Instance().Connections() == 0; });
  EXPECT_EQ(s.Instance().Connections(), 0u);
}

TEST(ServerLimitsTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Gate release, in1, in2;
  Server::Options o;
  o.maxConnections = 2;
  TestServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.Path() == "/block1" || r.Path() == "/block2") {
          (r.Path() == "/block1" ? in1 : in2).Open();
          release.Wait();
        }
        w.Write("ok");
      },
      o);
  ASSERT_EQ(s.Instance().MaxConnections(), 2u);
  auto idle = [&](size_t n) { return Eventually([&] { return s.Instance().IdleConnections() == n; }); };
  auto oldest = std::make_unique<Conn>(s.Port());
  ASSERT_TRUE(oldest->Get("/"));
  ASSERT_TRUE(idle(1));
  Conn newer(s.Port());
  ASSERT_TRUE(newer.Get("/"));
  ASSERT_TRUE(idle(2));
  // A third connection closes the one idle longest and is served.
  Conn third(s.Port());
  auto r = third.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(oldest->AtEnd());
  oldest.reset();
  // Both connections busy: a new one is closed unserved, and the busy ones
  // finish their requests.
  ASSERT_TRUE(newer.Send("GET /block1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(third.Send("GET /block2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(in1.Wait());
  ASSERT_TRUE(in2.Wait());
  {
    Conn late(s.Port());
    (void)late.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(late.ReadAll(), "");
  }
  release.Open();
  auto a = newer.Read();
  auto b = third.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "ok");
  EXPECT_EQ(b->body, "ok");
}

TEST(ServerLimitsTest, TheConnectionCapLeavesDescriptorsForFileReads) {
  const struct {
    size_t max;
    uint64_t limit;
    size_t cap;
  } cases[] = {
      {512, 1024, 512},        // the usual soft limit: a quarter (256) kept
      {512, 256, 192},         // a quarter is 64
      {512, 100, 36},          // at least 64 kept
      {512, 64, 1},            // nothing left: still one
      {512, 524288, 512},      // systemd's default hard limit
      {512, UINT64_MAX, 512},  // no limit
      {10, 4096, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(ConnectionCap(c.max, c.limit), c.cap);
  }
}

TEST(ServerShutdownTest, IdleKeepAliveConnectionsAreClosed) {
  TestServer s(echo());
  Conn idle(s.Port());
  ASSERT_TRUE(idle.Get("/"));
  Conn fresh(s.Port());  // connected, nothing sent
  ASSERT_TRUE(fresh.Connected());
  // Had Shutdown waited for the idle connections, it would have run into
  // the deadline and failed.
  Status st = s.Instance().Shutdown(Clock::now() + 20s);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(s.ServeResult().error(), ErrServerClosed());
  EXPECT_TRUE(idle.AtEnd());
  EXPECT_TRUE(fresh.AtEnd());
  EXPECT_EQ(s.Instance().Connections(), 0u);
  // Nothing listens any more.
  Conn late(s.Port());
  EXPECT_FALSE(late.Connected());
}

TEST(ServerShutdownTest, ConnectionsJustAcceptedAreClosedToo) {
  // Connections that arrive as the stop begins: some are taken from the
  // kernel just before the listener closes, and none may be left open.
  TestServer s(echo());
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 48; ++i) {
    conns.push_back(std::make_unique<Conn>(s.Port()));
    ASSERT_TRUE(conns.back()->Connected());
  }
  Status st = s.Instance().Shutdown(Clock::now() + 20s);
  ASSERT_TRUE(st) << st.error().What();
  for (auto& c : conns) EXPECT_TRUE(c->AtEnd());
}

TEST(ServerShutdownTest, WaitsForARequestInFlight) {
  Gate entered, release;
  TestServer s([&](ResponseWriter& w, const Request&) {
    entered.Open();
    release.Wait();
    w.Write("done");
  });
  Conn c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  Status st;
  std::thread stopper([&] { st = s.Instance().Shutdown(Clock::now() + 20s); });
  // Serving ends as soon as the shutdown begins, before the request is done.
  EXPECT_EQ(s.ServeResult().error(), ErrServerClosed());
  release.Open();
  stopper.join();
  ASSERT_TRUE(st) << st.error().What();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.AtEnd());
}

TEST(ServerShutdownTest, DeadlineExceededWhileAHandlerIsStuckInAFifo) {
  auto dir = std::filesystem::temp_directory_path() / ("quill_http_fifo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Shared {
    Gate entered, finished;
  };
  auto shared = std::make_shared<Shared>();
  TestServer s([shared, fifo](ResponseWriter& w, const Request&) {
    shared->entered.Open();
    // Blocks until someone opens the FIFO for writing.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    w.Write("late");
    shared->finished.Open();
  });
  Conn c(s.Port());
  ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(shared->entered.Wait());

  Status st = s.Instance().Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded());
  EXPECT_EQ(st.error().What(), "context deadline exceeded");
  EXPECT_EQ(s.ServeResult().error(), ErrServerClosed());
  // The server goes away although its handler is still blocked.
  s.Destroy();

  // Let the handler finish after its server has gone.
  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
  EXPECT_TRUE(shared->finished.Wait());
  // Its reply still reaches the client.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  std::filesystem::remove_all(dir);
}

TEST(ServerShutdownTest, ShutdownBeforeListeningSucceedsAtOnce) {
  Server srv("127.0.0.1:0", echo());
  ASSERT_TRUE(srv.Shutdown(Clock::now()));
  Status st = srv.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrServerClosed());
}

TEST(ServerShutdownTest, ShutdownAfterListenReleasesThePort) {
  auto srv = std::make_unique<Server>("127.0.0.1:0", echo());
  ASSERT_TRUE(srv->Listen());
  uint16_t port = srv->BoundPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(srv->Shutdown(Clock::now()));
  EXPECT_EQ(srv->Serve().error(), ErrServerClosed());
  Server again("127.0.0.1:" + std::to_string(port), echo());
  EXPECT_TRUE(again.Listen());
}

TEST(ServerListenTest, ListenerErrorsReadLikeTheSystemsOwn) {
  Server first("127.0.0.1:0", echo());
  ASSERT_TRUE(first.Listen());
  const std::string busy = "127.0.0.1:" + std::to_string(first.BoundPort());
  const struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server srv(c.addr, echo());
    Status st = srv.ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    // Stopping a server that never listened is immediate and clean.
    EXPECT_TRUE(srv.Shutdown(Clock::now()));
  }
}

TEST(ServerListenTest, AnEmptyHostListensOnEveryInterface) {
  TestServer s(echo(), ":0");
  ASSERT_NE(s.Port(), 0);
  Conn v4(s.Port(), AF_INET);
  ASSERT_TRUE(v4.Connected());
  auto r = v4.Get("/any");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /any");
  Conn v6(s.Port(), AF_INET6);
  if (v6.Connected()) {
    r = v6.Get("/six");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /six");
  }
}

TEST(ServerListenTest, HostNamesAreResolved) {
  TestServer s(echo(), "localhost:0");
  ASSERT_NE(s.Port(), 0);
  Conn c(s.Port());
  ASSERT_TRUE(c.Connected());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace quill::http
