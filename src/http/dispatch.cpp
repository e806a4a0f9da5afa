// The hand-off of a request that has been read: to the credential check's
// lane, to a worker or to the network thread, and back to the connection
// with its reply; the 503 when the workers are full and the server's own
// answer to "OPTIONS *".
#include "http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include "http/caught.h"
#include "http/wire.h"

namespace quill::http::internal {

namespace {

// The one route of the server's own, taken before the request is built for
// the handlers: OPTIONS in asterisk form asks about the server, not about a
// resource, and no handler's path can name it.
bool isServerOptions(std::string_view method, std::string_view target) { return method == "OPTIONS" && target == "*"; }

}  // namespace

void Session::dispatch(bool forceClose) {
  phase_ = Phase::Busy;
  disarm();
  markClosable(false);
  try {
    auto j = std::make_shared<Job>();
    j->msg = std::make_shared<RequestMessage>(parser_->release());
    parser_.reset();
    const RequestMessage& m = *j->msg;
    std::vector<Request::HeaderView> headers;
    headers.reserve(8);
    for (const auto& f : m) headers.emplace_back(sv(f.name_string()), sv(f.value()));
    std::string_view target = sv(m.target());
    std::string_view method = sv(m.method_string());
    if (isServerOptions(method, target)) {
      // The server itself answers for "*": nothing to say but yes.
      bool close = !m.keep_alive() || forceClose || c_.shuttingDown.load();
      ResponseWriter w;
      writeReply(frame(w, {m.version(), false, close}), 0);
      return;
    }
    if (!RequestBuilder::Build(j->req, method, target, static_cast<int>(m.version() % 10), std::move(headers), j->msg,
                               remote_)) {
      errorReply(400, "Bad Request");
      return;
    }
    j->keepAlive = m.keep_alive() && !forceClose && !c_.shuttingDown.load();
    j->head = m.method() == bhttp::verb::head;
    j->version = m.version();
    j->owner = c_.shared_from_this();
    j->self = shared_from_this();
    const Server::Options::CheckLane& lane = c_.opts.checkLane;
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
    // Taking the request up failed: no memory for it, or the lane's or the
    // workers' choice (takes, onWorker) threw. The connection closes
    // without a reply; the others go on.
    LogCaught("request not dispatched");
    closeNow();
  }
}

void Session::route(const std::shared_ptr<Job>& j, bool onStrand) {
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

void Session::runCheck(const std::shared_ptr<Job>& j) {
  std::shared_ptr<Outgoing> r;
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
    // The check threw, or its refusal could not be framed: the connection
    // closes without a reply, and the lane goes on.
    LogCaught("request check failed");
    r.reset();
  }
  handOver(std::move(r), sent);
}

void Session::runHandler(Job& j, bool onStrand) {
  std::shared_ptr<Outgoing> r;
  size_t sent = 0;
  try {
    ResponseWriter w;
    const Handler& h = j.checked && c_.opts.checkLane.passed ? c_.opts.checkLane.passed : c_.root;
    h(w, j.req);
    // A shutdown that began meanwhile ends the connection after this reply.
    r = frame(w, {j.version, j.head, !j.keepAlive || c_.shuttingDown.load()});
    sent = sendNow(*r);
  } catch (...) {
    // A handler that throws, or a reply that cannot be framed or sent,
    // gets its connection closed without a reply; the worker goes on.
    LogCaught("handler failed");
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

void Session::handOver(std::shared_ptr<Outgoing> r, size_t sent) {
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
    LogCaught("reply not handed to the connection");
  }
}

std::shared_ptr<Session::Outgoing> Session::frame(ResponseWriter& w, const wire::Framing& framing) {
  return std::make_shared<Outgoing>(Outgoing{wire::BuildReply(w, framing, wire::CurrentDate())});
}

std::shared_ptr<Session::Outgoing> Session::busyReply(const Job& j) {
  ResponseWriter w;
  WriteError(w, StatusText(503), 503);
  return frame(w, {j.version, j.head, !j.keepAlive});
}

}  // namespace quill::http::internal
