// The HTTP server in process: one server, serving routes shaped like the
// service's (metrics from a file collector, health, landing page, icon) on
// a loopback port, gets the input as the bytes of one connection; the
// fuzzer then half-closes and reads whatever comes back. Oracles: the
// server answers or closes (never holds a finished connection), what it
// sends begins as an HTTP/1.x reply, and no Location leaves the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "collect/file_collector.h"
#include "collect/registry.h"
#include "config/collector_config.h"
#include "expo/handler.h"
#include "expo/model.h"
#include "fuzz/support.h"
#include "http/health.h"
#include "http/icon.h"
#include "http/landing.h"
#include "http/router.h"
#include "http/server.h"
#include "http/workers.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

uint16_t g_port = 0;

// The server and everything it serves, made once and kept for the life of
// the process.
void StartServer() {
  config::Config cfg;
  for (int i = 0; i < 3; ++i) {
    config::Entity e;
    e.Name = "value_" + std::to_string(i);
    e.Help = "A value <" + std::to_string(i) + ">";
    e.File = fuzz::WriteScratch("v" + std::to_string(i), std::to_string(i * 1.5));
    e.Labels = {{"k", "v\"" + std::to_string(i)}};
    cfg.Entities.push_back(e);
  }
  auto collectors = std::make_shared<collect::Registry>();
  collectors->Register(std::make_shared<collect::FileCollector>(std::make_shared<config::Config>(cfg)));
  auto* reg = new expo::Gatherer();
  if (!collect::RegisterPrometheus(*reg, collectors)) std::abort();  // a fixed configuration

  auto router = std::make_shared<http::Router>();
  (void)router->Handle("/metrics", [reg](http::ResponseWriter& w, const http::Request& r) {
    expo::Reply reply = expo::ServeScrape(*reg, r.Header("Accept"), r.Header("Accept-Encoding"));
    w.Header().Set("Content-Type", reply.contentType);
    if (!reply.contentEncoding.empty()) w.Header().Set("Content-Encoding", reply.contentEncoding);
    w.WriteHeader(reply.status);
    w.Write(std::move(reply.body));
  });
  (void)router->Handle("/healthz", [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", http::kHealthzContentType);
    w.Write(http::HealthzBody("quillstat"));
  });
  http::LandingPageConfig lp{"", "quillstat", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, QUILL_VERSION};
  auto landing = std::make_shared<http::LandingPageHandler>(http::NewLandingPage(lp));
  (void)router->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) {
    http::WriteSimpleReply(w, landing->Serve(r.Path()));
  });
  (void)router->Handle("/favicon.ico", [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", http::kFaviconContentType);
    w.Write(http::FaviconBytes());
  });

  http::Server::Options o;
  o.workers = std::make_shared<http::WorkerPool>(http::WorkerPool::Limits{});
  o.onWorker = [](const http::Request& r) { return r.Path().starts_with("/metrics"); };
  o.requestReadTimeout = 2s;
  o.idleTimeout = 2s;
  auto* srv = new http::Server(
      "127.0.0.1:0", [router](http::ResponseWriter& w, const http::Request& r) { router->ServeHTTP(w, r); },
      std::move(o));
  if (!srv->Listen()) std::abort();
  g_port = srv->BoundPort();
  std::thread([srv] { (void)srv->Serve(); }).detach();
}

// Connects fd to the server. A signal (libFuzzer's timer among them) can cut
// the wait short; the connection then goes on, and is waited for.
bool Connect(int fd, const sockaddr_in& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, 10'000)) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  return n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool StaysOnHost(std::string_view loc) {
  return !loc.empty() && loc[0] == '/' && (loc.size() == 1 || (loc[1] != '/' && loc[1] != '\\'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(Connect(fd, a), "the server does not accept");

  // The server may answer and close before it has read everything.
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(n == 0 || errno != EAGAIN, "the server neither answers nor closes a finished connection");
    break;
  }
  ::close(fd);

  if (!got.empty()) {
    FUZZ_CHECK(got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "), "a reply that is not HTTP/1.x");
  }
  for (size_t at = 0; (at = got.find("\r\nLocation: ", at)) != std::string::npos;) {
    at += 12;
    const size_t end = got.find("\r\n", at);
    FUZZ_CHECK(StaysOnHost(std::string_view(got).substr(at, end == std::string::npos ? end : end - at)),
               "a redirect leaves the host");
  }
  return 0;
}
