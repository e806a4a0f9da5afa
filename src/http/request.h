// The request and reply types every HTTP handler sees, free of the network
// library underneath: `Request` (method, target, path, query, headers),
// `ResponseWriter` (headers, status and a body buffered in memory, sent when
// the handler returns), `Handler` (a route), the standard error reply, and
// `Middleware` with its list, `MiddlewareChain`, and the record it is
// handed, `MiddlewareContext`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/pages.h"

namespace quill::http {

// Header fields in arrival (or insertion) order, looked up without regard to
// the case of the name.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one field holding value. Names
  // are stored in their canonical form ("content-type" -> "Content-Type").
  void Set(std::string_view name, std::string_view value);
  // Appends one more field of that name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void Del(std::string_view name);
  // The first value of that name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The canonical form of a header name: the first letter and every letter
// after a '-' upper case, the rest lower case. Names with characters outside
// the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// One incoming request. The server makes it from the wire; tests and tools
// make one with Make. Cheap to read; the header texts are views into storage
// the request keeps alive.
class Request {
 public:
  using HeaderView = std::pair<std::string_view, std::string_view>;

  // A request from its parts, for callers that did not read it from a
  // connection. The target is split into path (percent-decoded) and query
  // as the server would split it.
  static Request Make(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {});

  // "GET", "HEAD", "POST", ... as sent.
  std::string_view Method() const { return method_; }
  // The request target as sent: "/metrics?x=1".
  std::string_view Target() const { return target_; }
  // The decoded path of the target: "/metrics".
  std::string_view Path() const { return path_; }
  // The query without its '?': "x=1" ("" when there is none).
  std::string_view RawQuery() const { return rawQuery_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const { return versionMinor_ == 0 ? "HTTP/1.0" : "HTTP/1.1"; }
  // The peer's "ip:port" ("" when unknown).
  std::string_view RemoteAddr() const { return remoteAddr_; }

  // The first value of the named header, ignoring case; absent when the
  // request has no header of that name. One lookup tells both.
  std::optional<std::string_view> FindHeader(std::string_view name) const;
  // The same value, "" when absent.
  std::string_view Header(std::string_view name) const { return FindHeader(name).value_or(std::string_view()); }
  bool HasHeader(std::string_view name) const { return FindHeader(name).has_value(); }
  const std::vector<HeaderView>& Headers() const { return headers_; }

  bool IsHead() const { return method_ == "HEAD"; }

  // Parts of the target: path (not yet decoded) and query. Returns false
  // when the target is not an origin-form or absolute-form target.
  static bool SplitTarget(std::string_view target, std::string_view& rawPath, std::string_view& rawQuery);
  // Percent-decodes a path; false on a malformed escape.
  static bool DecodePath(std::string_view raw, std::string& out);

 private:
  friend class RequestBuilder;
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddr_;
  int versionMinor_ = 1;
  std::vector<HeaderView> headers_;
  // Keeps the storage behind the header views alive.
  std::shared_ptr<const void> owner_;
};

// Fills an Request from parts that outlive it (or are kept alive by the
// owner handed in). Used by the server and by Request::Make.
class RequestBuilder {
 public:
  // Returns false when the target cannot be split or decoded.
  static bool Build(Request& r, std::string_view method, std::string_view target, int versionMinor,
                    std::vector<Request::HeaderView> headers, std::shared_ptr<const void> owner,
                    std::string remoteAddr);
  static Request Empty() { return Request(); }
};

// A body produced a piece at a time: each call appends the next piece to
// out, and returns false once nothing follows.
using BodyPieces = std::function<bool(std::string& out)>;

// The reply under construction. Header() is set before the status is sent;
// WriteHeader sends the status (the first call wins); Write appends to the
// body and sends status 200 first if no status was sent. The reply goes out
// when the handler returns: a buffered body with a Content-Length; a body
// given as pieces (Stream) piece by piece as the connection takes them, in
// chunked transfer coding unless it turns out to be one piece.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header map of the reply. Changes after the status has been sent have
  // no effect on the reply.
  HeaderMap& Header();
  // Sends the status code. Later calls are ignored, as are informational
  // codes (1xx) and codes outside 100..999.
  void WriteHeader(int status);
  // Appends data to the body (status 200 first if none was sent). The body is
  // buffered, so this cannot fail; a client that has gone is noticed when
  // the reply is sent, and the reply then stops without further effect.
  void Write(std::string_view data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // Takes the buffer over without copying when nothing was written yet.
  void Write(std::string&& data);

  // What has been produced so far.
  bool WroteHeader() const { return status_ != 0; }
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was sent (the current map when
  // it has not been sent).
  const HeaderMap& SentHeader() const { return status_ != 0 ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

  // The body goes on with these pieces after what Write put in it (status
  // 200 first if none was sent), so that a large body is never held whole.
  void Stream(BodyPieces pieces);
  BodyPieces TakePieces() { return std::exchange(pieces_, nullptr); }

 private:
  HeaderMap header_;
  HeaderMap sent_;
  bool headerDetached_ = false;
  int status_ = 0;
  std::string body_;
  BodyPieces pieces_;
};

// The handler of a route or of the whole server.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Writes a fixed page's reply: its content type, "X-Content-Type-Options"
// "nosniff" when it asks for it, its status and its body.
void WriteSimpleReply(ResponseWriter& w, const SimpleReply& r);

// The standard error reply (StandardErrorReply): status code, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff", body msg
// and a line feed. A Content-Length set for the body it replaces is dropped.
void WriteError(ResponseWriter& w, std::string_view msg, int code);

// The standard error reply with 404 and "404 page not found".
void NotFound(ResponseWriter& w);

// A redirect to url with the given code: "Location" set; for GET and HEAD
// also "Content-Type" "text/html; charset=utf-8" and a short HTML note.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The reason phrase of a status code ("Moved Permanently"); "" if unknown.
std::string_view StatusText(int code);

struct MiddlewareContext;

// A step run before a route's handler: lets the request pass by leaving
// `error` absent, or fails it by setting `error` and writing a reply
// (normally with `Fail`).
using Middleware = std::function<void(MiddlewareContext&)>;

// A middleware list, fixed once built and shared, never copied: With makes
// a new list, and a request goes on with the list it was wrapped with.
class MiddlewareChain {
 public:
  MiddlewareChain() = default;

  // This chain's middleware followed by more, in the order given.
  [[nodiscard]] MiddlewareChain With(std::vector<Middleware> more) const;
  // Calls each middleware in list order with ctx, and none after the first
  // that fails the request. True when none failed it.
  bool Run(MiddlewareContext& ctx) const;

  size_t Size() const { return list_ ? list_->size() : 0; }

 private:
  std::shared_ptr<const std::vector<Middleware>> list_;
};

// The per-request record handed to middleware.
struct MiddlewareContext {
  // The incoming request.
  const Request* request = nullptr;
  // The writer of the reply to that request.
  ResponseWriter* writer = nullptr;
  // Absent until a middleware fails the request.
  std::optional<Error> error;
  // The middleware list at the time the request was wrapped.
  MiddlewareChain chain;

  // Writes the failure reply: "Content-Type" "text/html", the status, and
  // the text of `error` as the body with no line feed added.
  void Fail(int status);
};

}  // namespace quill::http
