#include "http/listener.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "http/caught.h"
#include "http/connection.h"

namespace quill::http {

size_t ConnectionCap(size_t maxConnections, uint64_t descriptorLimit) {
  uint64_t reserve = std::max<uint64_t>(kMinDescriptorReserve, descriptorLimit / 4);
  uint64_t room = descriptorLimit > reserve ? descriptorLimit - reserve : 1;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(maxConnections, room)));
}

namespace internal {

namespace {

// At the connection cap, closes the connection that has waited longest
// without a request in progress; false when there is none.
bool makeRoom(Core& c) {
  std::shared_ptr<Session> oldest;
  {
    MutexLock lock(c.mu);
    if (c.sessions.size() < c.maxConnections) return true;
    Session* pick = nullptr;
    for (Session* s : c.sessions) {
      if (s->closable() && !s->claimed() && (!pick || s->closableSince() < pick->closableSince())) pick = s;
    }
    if (pick) oldest = pick->weak_from_this().lock();
  }
  if (!oldest || !oldest->claim()) return false;
  net::post(oldest->executor(), [oldest] { oldest->evict(); });
  return true;
}

// Deals with one accepted connection; false when accepting must stop.
bool takeConnection(Core& c, error_code ec, tcp::socket& sock) {
  if (ec == net::error::operation_aborted || !c.acceptor.is_open()) return false;
  if (ec) {
    // Out of descriptors or memory, or an aborted handshake: try again a
    // little later, backing off up to kAcceptBackoffMax.
    auto d = c.acceptDelay.count() == 0 ? kAcceptBackoffFirst : c.acceptDelay * 2;
    c.acceptDelay = std::min(d, kAcceptBackoffMax);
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
    std::make_shared<Session>(c, std::move(sock))->start();
  } catch (...) {
    // Without memory for the session the connection is dropped; accepting
    // goes on.
    LogCaught("connection dropped");
  }
  return true;
}

void onAccept(Core& c, error_code ec, tcp::socket sock) {
  bool again = takeConnection(c, ec, sock);
  {
    // The connection is closed or registered as a session by now, so a
    // shutdown waiting for this sees it.
    MutexLock lock(c.mu);
    c.acceptPending = false;
    c.cv.NotifyAll();
  }
  if (again) startAccept(c);
}

}  // namespace

void startAccept(Core& c) {
  if (!c.acceptor.is_open() || c.shuttingDown.load()) return;
  {
    MutexLock lock(c.mu);
    c.acceptPending = true;
  }
  c.acceptor.async_accept(
      net::make_strand(c.ioc),
      net::bind_executor(c.acceptStrand, [&c](error_code ec, tcp::socket s) { onAccept(c, ec, std::move(s)); }));
}

void closeIdleSessions(Core& c) {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(c.mu);
    live.reserve(c.sessions.size());
    for (Session* s : c.sessions) {
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& s : live) {
    net::post(s->executor(), [s] { s->closeIfIdle(); });
  }
}

}  // namespace internal

}  // namespace quill::http
