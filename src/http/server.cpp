#include "http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "base/format.h"
#include "http/caught.h"
#include "http/connection.h"
#include "http/listen.h"
#include "http/listener.h"
#include "http/server_core.h"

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

using namespace internal;

uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

}  // namespace

Server::Core::Core(std::string a, Handler h, Options o)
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

namespace {

using Core = Server::Core;

void runIo(Core& c) {
  for (;;) {
    try {
      c.ioc.run();
      return;
    } catch (...) {
      // A completion handler let something escape (the connections catch
      // their own failures, so this is a fault of the server's): the
      // others go on, on this thread.
      LogCaught("network thread");
    }
  }
}

// No accept is under way, nor will one start: the acceptor is closed and
// the handler of the last accept has run.
bool acceptDone(const Core& c) REQUIRES(c.mu) { return c.acceptorClosed && !c.acceptPending; }

// Stops the network threads and waits for them; they never block, so this
// is quick. Handlers still running on workers are not waited for.
void stopThreads(Core& c) {
  std::vector<Thread> threads;
  {
    MutexLock lock(c.mu);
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

}  // namespace

Server::Server(std::string listenAddr, Handler root) : Server(std::move(listenAddr), std::move(root), Options()) {}

Server::Server(std::string listenAddr, Handler root, Options options)
    : c_(std::make_shared<Core>(std::move(listenAddr), std::move(root), options)) {}

Server::~Server() {
  // A deadline already past: Shutdown waits for nothing.
  (void)Shutdown(std::chrono::steady_clock::now());
  stopThreads(*c_);
  if (c_->given) ::close(c_->given->fd);
}

const std::string& Server::Addr() const { return c_->addr; }

uint16_t Server::BoundPort() const { return c_->port.load(); }

size_t Server::Connections() const {
  MutexLock lock(c_->mu);
  return c_->sessions.size();
}

namespace {
// The socket handed over by UseListener, once; an error when there is none.
Result<Listener> takeGiven(Core& c) {
  MutexLock lock(c.mu);
  if (!c.given) return Unexpected("no listener given");
  Listener l = *c.given;
  c.given.reset();
  return l;
}
}  // namespace

void Server::UseListener(Listener l) {
  MutexLock lock(c_->mu);
  if (c_->given) ::close(c_->given->fd);
  c_->given = l;
}

size_t Server::IdleConnections() const {
  MutexLock lock(c_->mu);
  size_t n = 0;
  for (const Session* s : c_->sessions) n += s->closable() ? 1 : 0;
  return n;
}

size_t Server::MaxConnections() const { return c_->maxConnections; }

Status Server::Listen() {
  Core& c = *c_;
  {
    MutexLock lock(c.mu);
    if (c.closed) return Unexpected(ErrServerClosed());
    if (c.listening) return Unexpected("http: server is already listening");
  }
  Result<Listener> l = takeGiven(c);
  if (!l) l = ListenTCP(c.addr);
  if (!l) return Unexpected(l.error());
  MutexLock lock(c.mu);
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

Status Server::Serve() {
  Core& c = *c_;
  bool needListen;
  {
    MutexLock lock(c.mu);
    if (c.closed) return Unexpected(ErrServerClosed());
    needListen = !c.listening;
  }
  if (needListen) {
    if (Status st = Listen(); !st) return st;
  }
  MutexLock lock(c.mu);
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
  while (!c.closed) c.cv.Wait(c.mu);
  return Unexpected(ErrServerClosed());
}

Status Server::ListenAndServe() {
  if (Status st = Listen(); !st) return st;
  return Serve();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Core& c = *c_;
  {
    MutexLock lock(c.mu);
    c.closed = true;
    c.shuttingDown.store(true);
    c.cv.NotifyAll();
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
    MutexLock lock(c.mu);
    c.acceptorClosed = true;
    c.cv.NotifyAll();
  });
  closeIdleSessions(c);
  {
    MutexLock lock(c.mu);
    // The port is free again once Shutdown returns.
    while (!acceptDone(c)) {
      if (!c.cv.WaitUntil(c.mu, deadline) && !acceptDone(c)) return Unexpected(ErrDeadlineExceeded());
    }
    while (!c.sessions.empty()) {
      if (!c.cv.WaitUntil(c.mu, deadline) && !c.sessions.empty()) return Unexpected(ErrDeadlineExceeded());
    }
  }
  stopThreads(c);
  return {};
}

}  // namespace quill::http
