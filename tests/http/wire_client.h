// A small blocking HTTP/1.x client over a raw socket, for tests that talk to
// the server over the wire. It reads replies strictly: a status line
// "HTTP/1.x NNN reason", header lines of the form "name: value" ending in
// CRLF, and a body framed by Content-Length, by chunked coding, or (only when
// the reply says "Connection: close") by the end of the connection. Any reply
// that breaks this framing fails the running test, and so do bytes left over
// when the connection is dropped, so every exchange checks the framing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace quill::http::wiretest {

struct Reply {
  std::string proto;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // the body came in chunked coding

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualFold(h.first, name)) return true;
    }
    return false;
  }
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
    return n;
  }
};

class Conn {
 public:
  explicit Conn(uint16_t port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  // A reply that was read in full leaves nothing behind it: bytes that are
  // already here belong to no reply.
  ~Conn() {
    if (fd_ >= 0 && !raw_) ExpectNothingLeft();
    Close();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends one request with a Host header and the extra header lines given
  // (each ending in CRLF), and reads its reply.
  std::optional<Reply> Request(std::string_view method, std::string_view target, std::string_view extra = "") {
    std::string req(method);
    req += ' ';
    req.append(target);
    req += " HTTP/1.1\r\nHost: test\r\n";
    req.append(extra);
    req += "\r\n";
    if (!Send(req)) return std::nullopt;
    return Read(method == "HEAD");
  }
  std::optional<Reply> Get(std::string_view target, std::string_view extra = "") {
    return Request("GET", target, extra);
  }
  std::optional<Reply> Head(std::string_view target, std::string_view extra = "") {
    return Request("HEAD", target, extra);
  }

  // Reads one reply; head tells that it answers a HEAD request, which has
  // no body whatever its header says. Returns nothing when the connection
  // ends (or the read times out) before a reply begins; a reply that is cut
  // short or framed wrongly also fails the test.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        if (!buf_.empty()) ADD_FAILURE() << "reply header cut short: " << Printable(buf_);
        return std::nullopt;
      }
    }
    Reply r;
    std::string_view text(buf_.data(), end);
    size_t lineEnd = text.find("\r\n");
    if (!ParseStatusLine(text.substr(0, lineEnd), r)) return std::nullopt;
    while (lineEnd != std::string_view::npos) {
      text.remove_prefix(lineEnd + 2);
      lineEnd = text.find("\r\n");
      if (!ParseField(text.substr(0, lineEnd), r)) return std::nullopt;
    }
    buf_.erase(0, end + 4);
    if (!ReadBody(head, r)) return std::nullopt;
    return r;
  }

  // Everything until the peer closes (or the read times out), unparsed.
  std::string ReadAll() {
    raw_ = true;
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // Reads whatever has arrived (at least one byte), unparsed.
  bool ReadSome() {
    raw_ = true;
    return fill();
  }

  // True when the peer has closed the connection and nothing is left.
  bool AtEnd() {
    if (!buf_.empty()) {
      ADD_FAILURE() << "bytes after the last reply: " << Printable(buf_);
      return false;
    }
    return !fill() && buf_.empty() && !timedOut_;
  }

  // Fails the test when bytes beyond the replies read so far have arrived.
  void ExpectNothingLeft() {
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT)) > 0) buf_.append(tmp, static_cast<size_t>(n));
    EXPECT_TRUE(buf_.empty()) << "bytes after the last reply: " << Printable(buf_);
    buf_.clear();
  }

  static std::string Printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 200)) {
      if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        out += '?';
      } else {
        out += c;
      }
    }
    if (s.size() > 200) out += "...";
    return out;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  static bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  }

  // "HTTP/1.0 200 OK" or "HTTP/1.1 404 Not Found": the version, a blank,
  // three digits, a blank and a reason phrase without control bytes.
  static bool ParseStatusLine(std::string_view line, Reply& r) {
    bool ok = line.size() >= 13 && (line.substr(0, 9) == "HTTP/1.0 " || line.substr(0, 9) == "HTTP/1.1 ") &&
              isDigit(line[9]) && isDigit(line[10]) && isDigit(line[11]) && line[12] == ' ' && line[9] != '0';
    for (char c : line) ok = ok && (c == '\t' || static_cast<unsigned char>(c) >= 0x20);
    if (!ok) {
      ADD_FAILURE() << "not a status line: " << Printable(line);
      return false;
    }
    r.proto = std::string(line.substr(0, 8));
    r.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return true;
  }

  // "Name: value": a token, a colon, optional blanks, a value without line
  // breaks.
  static bool ParseField(std::string_view line, Reply& r) {
    size_t colon = line.find(':');
    bool ok = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; ok && i < colon; ++i) ok = isTokenChar(line[i]);
    for (char c : line) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) {
      ADD_FAILURE() << "not a header line: " << Printable(line);
      return false;
    }
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    return true;
  }

  static bool ParseLength(std::string_view s, size_t& n) {
    if (s.empty() || s.size() > 18) return false;
    n = 0;
    for (char c : s) {
      if (!isDigit(c)) return false;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  }

  bool ReadBody(bool head, Reply& r) {
    const bool chunked = r.HasHeader("Transfer-Encoding");
    if (chunked && r.Header("Transfer-Encoding") != "chunked") {
      ADD_FAILURE() << "unexpected transfer coding: " << r.Header("Transfer-Encoding");
      return false;
    }
    if (r.Count("Content-Length") > 1 || (chunked && r.HasHeader("Content-Length"))) {
      ADD_FAILURE() << "the body is framed twice";
      return false;
    }
    size_t length = 0;
    if (r.HasHeader("Content-Length") && !ParseLength(r.Header("Content-Length"), length)) {
      ADD_FAILURE() << "bad Content-Length: " << r.Header("Content-Length");
      return false;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return true;
    if (chunked) {
      r.chunked = true;
      return ReadChunks(r);
    }
    if (r.HasHeader("Content-Length")) {
      if (!need(length)) {
        ADD_FAILURE() << "body cut short: " << buf_.size() << " of " << length << " bytes";
        return false;
      }
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
      return true;
    }
    // Without a length the body ends with the connection, which the reply
    // must then announce.
    if (r.proto == "HTTP/1.1" && !EqualFold(r.Header("Connection"), "close")) {
      ADD_FAILURE() << "a kept-alive reply without a length";
      return false;
    }
    raw_ = true;
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return true;
  }

  // Chunks: hex size (extensions allowed), CRLF, data, CRLF; a last chunk
  // of size 0, trailer fields, and an empty line.
  bool ReadChunks(Reply& r) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          ADD_FAILURE() << "chunk size line cut short";
          return false;
        }
      }
      std::string_view line(buf_.data(), eol);
      line = line.substr(0, line.find(';'));
      size_t size = 0;
      bool ok = !line.empty() && line.size() <= 15;
      for (char c : line) {
        int d = isDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        ok = ok && d >= 0;
        size = size * 16 + static_cast<size_t>(d < 0 ? 0 : d);
      }
      if (!ok) {
        ADD_FAILURE() << "bad chunk size line: " << Printable(buf_.substr(0, eol));
        return false;
      }
      buf_.erase(0, eol + 2);
      if (size == 0) break;
      if (!need(size + 2)) {
        ADD_FAILURE() << "chunk cut short";
        return false;
      }
      if (buf_.compare(size, 2, "\r\n") != 0) {
        ADD_FAILURE() << "chunk data not followed by CRLF";
        return false;
      }
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
    // Trailer fields up to an empty line.
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          ADD_FAILURE() << "chunked body ends without its final empty line";
          return false;
        }
      }
      std::string_view line(buf_.data(), eol);
      bool last = line.empty();
      if (!last && !ParseField(line, r)) return false;
      buf_.erase(0, eol + 2);
      if (last) return true;
    }
  }

  // Reads until at least n bytes are buffered.
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
  bool raw_ = false;  // bytes were read without parsing: leftovers are not checked
  std::string buf_;
};

}  // namespace quill::http::wiretest
