// The bytes of HTTP/1.x replies, apart from the connections that carry them:
// the Date field, the content type of a body whose handler named none, the
// status line and header fields of a reply built from a ResponseWriter,
// what is left of a reply after a partial write, and the fixed reply to a
// request that could not be read. Free of the network library, so that each
// piece can be checked against a table of cases.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "http/request.h"

namespace quill::http::wire {

// The length of a date in the form of the Date field.
inline constexpr size_t kDateSize = 29;

// t in the form of the Date field: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatDate(std::time_t t);

// The present time as FormatDate writes it, formatted at most once a second
// per thread. The view stays valid on this thread until the next call.
std::string_view CurrentDate();

// The content type of a body whose handler named none, judged by its first
// kSniffBytes: HTML when it opens with one of a few tags, binary when it
// holds control characters, plain text otherwise.
inline constexpr size_t kSniffBytes = 512;
std::string_view SniffContentType(std::string_view body);

// Whether a comma-separated header value lists token (ignoring case and the
// blanks around each item): HasToken("keep-alive, Close", "close").
bool HasToken(std::string_view list, std::string_view token);

// Appends "name: value\r\n"; a line break in value becomes a blank, so that
// a value cannot split the reply.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// How a reply is framed for the request it answers.
struct Framing {
  unsigned version = 11;  // of the request: 10 or 11
  bool head = false;      // the request was HEAD: the reply carries no body
  bool close = false;     // the connection ends after this reply
};

// A reply ready to send: the status line and header fields, then the body.
// A body in chunked coding is sent a chunk at a time: head and body hold
// the chunk at hand (after the status line and header fields, for the
// first), and NextChunk refills them with the next one.
struct Reply {
  std::string head;
  std::string body;
  // The connection ends after this reply: asked for by the framing, or by
  // the handler with "Connection: close".
  bool close = false;
  // The pieces of the body still to come; none once the last chunk is out.
  BodyPieces more = nullptr;
};

// The reply a handler produced, with the header fields the connection needs:
// Content-Type (sniffed when missing and the body is not empty),
// Content-Length, Date (the one given, unless the handler set its own) and
// Connection where the version's default does not hold. Fields the server
// owns (Content-Length, Transfer-Encoding, Connection) and malformed names
// are dropped from the handler's. Takes the body out of w.
//
// A body given as pieces is framed by its length when it turns out to be
// one piece, when the request was HEAD (the pieces are counted, not kept)
// or HTTP/1.0 (the pieces are joined: such a client knows no chunks);
// otherwise in chunked coding ("Transfer-Encoding: chunked"), the reply
// holding its first chunk and the pieces still to come.
Reply BuildReply(ResponseWriter& w, const Framing& framing, std::string_view date);

// Refills head and body with the next chunk of a reply in chunked coding:
// its size line, the next piece and the line end; after the last piece the
// last chunk and the end of the body ("0\r\n\r\n"), and the pieces are let
// go. Returns false, leaving head and body empty, when nothing is left.
bool NextChunk(Reply& r);

// What is left to send of a reply after its first `sent` bytes: up to two
// pieces (the rest of the head, the body), in order.
struct Unsent {
  std::array<std::string_view, 2> pieces;
  size_t count = 0;
  bool empty() const { return count == 0; }
};
Unsent UnsentPart(const Reply& r, size_t sent);

// The whole of the fixed reply to a request that could not be read or
// served, after which the connection ends: plain text holding "code text",
// or body and a line feed when a body is given.
std::string ConnectionErrorReply(int code, std::string_view text, std::string_view body = {});

}  // namespace quill::http::wire
