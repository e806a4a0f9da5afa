/*
 * Builds the bytes of an HTTP/1.x reply from what a handler left in its ResponseWriter. BuildReply
 * writes the status line and fields into head, takes the body, and picks length or chunked
 * framing. For a chunked reply it keeps the piece source in the Reply, and NextChunk then
 * overwrites head and body with each following chunk, so the bytes at hand must be sent before it
 * is called. UnsentPart finds the rest after a partial write. Apart from the per-thread date
 * buffer, state lives in the Reply.
 */
#include "http/wire.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "http/pages.h"

namespace quill::http::wire {
namespace {

// Fills exactly kDateSize bytes of buf and adds no terminator. The fixed English names keep the
// result independent of the locale.
void formatDate(std::time_t now, char* buf) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&now, &t);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays[t.tm_wday], 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, t.tm_mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[t.tm_mon], 3);
  buf[11] = ' ';
  int y = t.tm_year + 1900;
  two(buf + 12, (y / 100) % 100);
  two(buf + 14, y % 100);
  buf[16] = ' ';
  two(buf + 17, t.tm_hour);
  buf[19] = ':';
  two(buf + 20, t.tm_min);
  buf[22] = ':';
  two(buf + 23, t.tm_sec);
  std::memcpy(buf + 25, " GMT", 4);
}

// A Content-Length a HEAD handler named for the body it does not produce:
// digits only, and short enough to be a size.
bool plausibleLength(std::string_view v) {
  // At most 18 digits pass, so the number always fits a signed 64-bit integer.
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos && v.size() < 19;
}

// Frames the piece in r.body as a chunk: its size line goes after what
// head holds, the line end after the piece, and unless more follows the
// last chunk and the end of the body.
void frameChunk(Reply& r, bool more) {
  // An empty piece gets no size line, since a chunk of size 0 ends the body. The size is
  // hexadecimal and taken before the line end is added: 26 bytes give "1a".
  if (!r.body.empty()) {
    char hex[24];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, r.body.size(), 16);
    r.head.append(hex, end);
    r.head += "\r\n";
    r.body += "\r\n";
  }
  if (!more) r.body += "0\r\n\r\n";
}

}  // namespace

std::string FormatDate(std::time_t t) {
  std::string out(kDateSize, ' ');
  formatDate(t, out.data());
  return out;
}

std::string_view CurrentDate() {
  // The buffer is rewritten only when the second changes; -1 forces formatting on a thread's first
  // call.
  thread_local std::time_t last = -1;
  thread_local char buf[kDateSize];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    formatDate(now, buf);
    last = now;
  }
  return std::string_view(buf, sizeof buf);
}

std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, kSniffBytes);
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  if (i != std::string_view::npos) {
    std::string_view rest = head.substr(i);
    for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<P", "<A", "<H1", "<BR"}) {
      // The size test guarantees a byte after the tag, which must be a blank or ">": "<p>" counts
      // as HTML, "<pre>" does not.
      if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag) &&
          (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
        return "text/html; charset=utf-8";
      }
    }
  }
  for (unsigned char c : head) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are let through as text, as are
    // bytes from 0x80 up.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return kPlainTextContentType;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string_view::npos && EqualFold(item.substr(b, e - b + 1), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  size_t at = out.size();
  out.append(value);
  // Only the value is scanned, so the caller must see that the name holds no line break.
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

Reply BuildReply(ResponseWriter& w, const Framing& framing, std::string_view date) {
  Reply r;
  bool close = framing.close;
  const int code = w.StatusCode();
  std::string& out = r.head;
  out.reserve(256);
  out += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  std::string_view reason = StatusText(code);
  if (reason.empty()) {
    out += "status code ";
    out += std::to_string(code);
  } else {
    out.append(reason);
  }
  out += "\r\n";
  bool hasDate = false;
  bool hasType = false;
  std::string_view declaredLength;
  for (const auto& [name, value] : w.SentHeader().Fields()) {
    if (EqualFold(name, "Content-Length")) {
      declaredLength = value;
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      if (HasToken(value, "close")) close = true;
      continue;
    }
    if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) continue;
    hasDate = hasDate || EqualFold(name, "Date");
    hasType = hasType || EqualFold(name, "Content-Type");
    AppendField(out, name, value);
  }
  // For 1xx, 204 and 304 the body stays in w, and neither a length nor a sniffed type is written.
  const bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  if (bodyAllowed) {
    r.body = w.TakeBody();
    BodyPieces pieces = w.TakePieces();
    bool chunked = false;
    size_t length = r.body.size();
    if (pieces && framing.head) {
      // Counted, not kept; the start of the body tells its content type.
      std::string piece;
      for (bool more = true; more;) {
        piece.clear();
        more = pieces(piece);
        length += piece.size();
        if (r.body.size() < kSniffBytes) r.body.append(piece, 0, kSniffBytes - r.body.size());
      }
    } else if (pieces) {
      // The first piece is pulled before the framing is chosen: if nothing follows it, its length
      // is known and no chunks are needed.
      bool more = pieces(r.body);
      if (more && framing.version >= 11) {
        chunked = true;
        r.more = std::move(pieces);
      } else {
        while (more) more = pieces(r.body);
      }
      length = r.body.size();
    }
    // Sniffing has to come before a HEAD body is cleared and before frameChunk adds its line ends.
    if (!hasType && !r.body.empty()) AppendField(out, "Content-Type", SniffContentType(r.body));
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: ";
      // A handler's own length counts only for HEAD with nothing produced; otherwise the counted
      // length is sent.
      if (framing.head && length == 0 && plausibleLength(declaredLength)) {
        out.append(declaredLength);
      } else {
        out += std::to_string(length);
      }
      out += "\r\n";
    }
    if (framing.head) r.body.clear();
  }
  if (!hasDate) AppendField(out, "Date", date);
  // HTTP/1.1 keeps the connection open by default and HTTP/1.0 closes it, so only the departure is
  // stated.
  if (close && framing.version >= 11) out += "Connection: close\r\n";
  if (!close && framing.version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  r.close = close;
  // The blank line must already end head, because frameChunk appends the first chunk's size line
  // to it.
  if (r.more) frameChunk(r, true);
  return r;
}

bool NextChunk(Reply& r) {
  r.head.clear();
  r.body.clear();
  if (!r.more) return false;
  bool more = true;
  // An empty piece would read as the end of the body.
  while (more && r.body.empty()) more = r.more(r.body);
  // Dropping the source makes the next call return false. If the last piece was empty, this chunk
  // is just the end marker.
  if (!more) r.more = nullptr;
  frameChunk(r, more);
  return true;
}

// The views point into r, which must stay unchanged while they are used. With a head of 100 bytes
// and a body of 50, sent = 120 leaves the body from offset 20; sent = 150 leaves nothing.
Unsent UnsentPart(const Reply& r, size_t sent) {
  Unsent u;
  if (sent < r.head.size()) {
    u.pieces[u.count++] = std::string_view(r.head).substr(sent);
    if (!r.body.empty()) u.pieces[u.count++] = r.body;
  } else if (sent - r.head.size() < r.body.size()) {
    u.pieces[u.count++] = std::string_view(r.body).substr(sent - r.head.size());
  }
  return u;
}

// No Content-Length is given, so the closing of the connection marks the end of the body.
std::string ConnectionErrorReply(int code, std::string_view text, std::string_view body) {
  if (body.empty()) {
    return Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nConnection: close\r\n\r\n%d %s", code, text,
                   kPlainTextContentType, code, text);
  }
  return Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nConnection: close\r\n\r\n%s\n", code, text,
                 kPlainTextContentType, body);
}

}  // namespace quill::http::wire
