/*
 * Checks the bytes of HTTP replies without a socket, comparing whole strings so that field order
 * and line ends count too. The small helpers for dates, type sniffing, comma lists and header
 * fields come first. The reply tests then fill a ResponseWriter as a handler would and pass it to
 * BuildReply with a Framing and a fixed date, which gives a Reply with head, body and close flag.
 * For a streamed body NextChunk puts each further chunk into that same Reply until none is left,
 * and UnsentPart works out what remains of a Reply after a partial write.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::http::wire {
namespace {

// A fixed date makes the expected heads exact. It is the text for 1257894000 in the table below.
constexpr std::string_view kDate = "Tue, 10 Nov 2009 23:00:00 GMT";

TEST(WireDateTest, FormatsTheDateField) {
  struct Case {
    std::time_t t;
    std::string_view want;
  };
  // The year 2000 has a leap day although it ends a century, as it divides by 400. The pair
  // 4102444799 and 4102444800 steps over the end of 2099 by one second. The last entry is the
  // latest time whose year still has four digits.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1257894000, "Tue, 10 Nov 2009 23:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},  // the last second of a century
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},  // four-digit years to the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDate(c.t), c.want) << c.t;
    // The length is the same for every date, which holds only while the year has four digits.
    EXPECT_EQ(FormatDate(c.t).size(), kDateSize);
  }
}

TEST(WireDateTest, CurrentDateIsTodaysInTheSameForm) {
  // The clock is read on both sides of the call because the second may turn in between; the result
  // then matches one of the two.
  std::time_t before = std::time(nullptr);
  std::string now(CurrentDate());
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(now == FormatDate(before) || now == FormatDate(after)) << now;
}

TEST(WireSniffTest, ContentTypeOfABodyWithoutOne) {
  struct Case {
    std::string body;
    std::string_view want;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // Tags match in either case and only at the start, after blanks. Among control bytes, tab, form
  // feed and escape still count as text, while a vertical tab makes the body binary. In the last
  // two cases 605 and 600 bytes come before the telling part, which puts it past the first 512.
  // The two-byte case gives its size, since its zero byte would end the string.
  const Case cases[] = {
      {"hello\n", text},
      {"<html><body>x</body></html>", html},
      {" \t\r\n<!DOCTYPE html>\n<html>", html},  // leading blanks are skipped
      {"<P>para", html},
      {"<a href=x>", html},
      {"<br>", html},
      {"<h1 id=1>", html},
      {"<html", text},  // the tag must be followed by a blank or '>'
      {"<htmlx>", text},
      {"<?xml version='1.0'?>", text},
      {std::string("\x00\x01", 2), binary},
      {"a\x1b[0m", text},  // escape (0x1b) is allowed
      {"tab\tform\x0c", text},
      {"vt\x0b", binary},
      {"text " + std::string(600, 'a') + "\x01", text},  // only the first 512 bytes count
      {std::string(600, ' ') + "<html>", text},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.body), c.want) << c.body;
}

TEST(WireTokenTest, FindsATokenInACommaList) {
  struct Case {
    std::string_view list;
    bool want;
  };
  // An entry has to match as a whole, in any case, once the blanks and tabs around it are cut:
  // "closed" and "clo se" do not count, and empty entries are passed over.
  const Case cases[] = {
      {"close", true}, {"Close", true},   {" keep-alive , close ", true}, {"keep-alive", false}, {"closed", false},
      {"", false},     {",,close", true}, {"upgrade,\tCLOSE", true},      {"clo se", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasToken(c.list, "close"), c.want) << c.list;
}

// CR and LF each become one blank, hence the two blanks after "a". The rest of the text stays
// inside the X-Split value and cannot start a field of its own.
TEST(WireFieldTest, LineBreaksInAValueBecomeBlanks) {
  std::string out;
  AppendField(out, "X-A", "1");
  AppendField(out, "X-Split", "a\r\nInjected: yes");
  EXPECT_EQ(out, "X-A: 1\r\nX-Split: a  Injected: yes\r\n");
}

// The reply a handler that sets headers, a status and a body gets.
struct ReplyCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: none written
  std::string body;
  // Its values are the HTTP version as 10 or 11, whether the request was HEAD, and whether the
  // connection is to close. The empty {} acts as HTTP/1.1, not HEAD, kept open.
  Framing framing;
  std::string wantHead;
  std::string wantBody;
  // True when the framing asks for the close or when the handler's own Connection field lists
  // "close".
  bool wantClose;
};

// The handler's fields come first, then a sniffed Content-Type, the length, the date and
// Connection. A type is sniffed only when there is a body and the handler set none, and a Date
// from the handler replaces the server's.
TEST(WireReplyTest, BuildsTheHeadAndBody) {
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  // The handler's Content-Length, Transfer-Encoding and Connection are not copied to the head. Two
  // of them still have an effect: "close" in Connection ends the connection, and a HEAD reply with
  // no body takes over a declared length if it is a number, so "1234" is kept and "12a" gives 0.
  // The Connection field appears only where it departs from the version's default: keep-alive for
  // HTTP/1.0, close for HTTP/1.1.
  const ReplyCase cases[] = {
      {"plain 200",
       {{"Content-Type", "text/plain"}},
       0,
       "hi",
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + date + "\r\n",
       "hi",
       false},
      {"empty body, no status", {}, 0, "", {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n", "", false},
      {"sniffed type",
       {},
       404,
       "<html>",
       {},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 6\r\n" + date + "\r\n",
       "<html>",
       false},
      {"unknown code",
       {},
       599,
       "",
       {},
       "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\n" + date + "\r\n",
       "",
       false},
      {"server-owned fields dropped",
       {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"X-Ok", "1"}},
       200,
       "ab",
       {},
       "HTTP/1.1 200 OK\r\nX-Ok: 1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n" + date + "\r\n",
       "ab",
       false},
      {"handler asks to close",
       {{"Connection", "Keep-Alive, close"}},
       200,
       "",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "Connection: close\r\n\r\n",
       "",
       true},
      {"handler's own date",
       {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       200,
       "",
       {},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
       "",
       false},
      {"line break in a value",
       {{"X-Split", "a\nb"}},
       200,
       "",
       {},
       "HTTP/1.1 200 OK\r\nX-Split: a b\r\nContent-Length: 0\r\n" + date + "\r\n",
       "",
       false},
      {"HEAD keeps the length, drops the body",
       {{"Content-Type", "text/plain"}},
       200,
       "four",
       {11, true, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n" + date + "\r\n",
       "",
       false},
      {"HEAD with a declared length",
       {{"Content-Length", "1234"}},
       200,
       "",
       {11, true, false},
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n" + date + "\r\n",
       "",
       false},
      {"HEAD with an implausible length",
       {{"Content-Length", "12a"}},
       200,
       "",
       {11, true, false},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n",
       "",
       false},
      {"GET ignores a declared length",
       {{"Content-Length", "1234"}},
       200,
       "",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n",
       "",
       false},
      {"204 has no length",
       {{"Content-Type", "text/plain"}},
       204,
       "dropped",
       {},
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n" + date + "\r\n",
       "",
       false},
      {"304 has no length", {}, 304, "", {}, "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n", "", false},
      {"HTTP/1.0 keep-alive",
       {},
       200,
       "",
       {10, false, false},
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n" + date + "Connection: keep-alive\r\n\r\n",
       "",
       false},
      {"HTTP/1.0 close",
       {},
       200,
       "",
       {10, false, true},
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n",
       "",
       true},
      {"HTTP/1.1 close",
       {},
       200,
       "",
       {11, false, true},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "Connection: close\r\n\r\n",
       "",
       true},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    for (const auto& [k, v] : c.headers) w.Header().Add(k, v);
    // A status of 0 and an empty body make no call at all, so those cases test the defaults of an
    // untouched writer.
    if (c.status != 0) w.WriteHeader(c.status);
    if (!c.body.empty()) w.Write(c.body);
    Reply r = BuildReply(w, c.framing, kDate);
    EXPECT_EQ(r.head, c.wantHead);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.close, c.wantClose);
  }
}

TEST(WireReplyTest, UnsentPartAfterAPartialWrite) {
  Reply r{"HEAD", "body", false};
  struct Case {
    size_t sent;
    std::vector<std::string_view> want;
  };
  // The count runs over head and body as one string of 4 + 4 bytes. After 3 bytes "D" and the
  // whole body are left; after 4 the head is gone and leaves no empty piece; after 6 the body goes
  // on at its third byte. 8 is the end, and 9, past it, also gives nothing.
  const Case cases[] = {
      {0, {"HEAD", "body"}}, {3, {"D", "body"}}, {4, {"body"}}, {6, {"dy"}}, {8, {}}, {9, {}},
  };
  for (const Case& c : cases) {
    Unsent u = UnsentPart(r, c.sent);
    // Only the first count entries of pieces are part of the result.
    EXPECT_EQ(std::vector<std::string_view>(u.pieces.begin(), u.pieces.begin() + u.count), c.want) << c.sent;
    EXPECT_EQ(u.empty(), c.want.empty());
  }
  // An empty body adds no piece, so a partly sent head leaves one piece and a fully sent one
  // leaves none.
  Reply headOnly{"HEAD", "", false};
  EXPECT_EQ(UnsentPart(headOnly, 1).count, 1u);
  EXPECT_TRUE(UnsentPart(headOnly, 4).empty());
}

// A body given as pieces: framed by its length when it is one piece, for
// HEAD (counted) and for HTTP/1.0 (joined); else sent in chunked coding,
// chunk by chunk, the chunks together carrying exactly the pieces.
TEST(WireReplyTest, BodiesInPieces) {
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  const std::string type = "Content-Type: text/plain\r\n";
  struct Case {
    std::string name;
    std::string written;  // by Write, before the pieces
    std::vector<std::string> pieces;
    Framing framing;
    std::string wantHead;
    std::vector<std::string> wantChunks;  // after the head: what each NextChunk gives, head and body
  };
  // A chunked head already ends with the size line of the first chunk. Sizes are hex: "d" to "z"
  // is 23 letters, so 17. The final 0 chunk rides with the last data, as after "!", but goes out
  // alone when the last piece turns out empty. HEAD counts the written part too: 2 + 3 + 3 = 8.
  const Case cases[] = {
      {"one piece", "", {"abc"}, {}, "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\n" + date + "\r\n", {}},
      {"no bytes at all", "", {""}, {}, "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 0\r\n" + date + "\r\n", {}},
      {"several pieces, chunked",
       "",
       {"abc", "defghijklmnopqrstuvwxyz", "!"},
       {},
       "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n" + date + "\r\n3\r\n",
       {"17\r\ndefghijklmnopqrstuvwxyz\r\n", "1\r\n!\r\n0\r\n\r\n"}},
      {"empty pieces are passed over, an empty last one ends",
       "w",
       {"", "", "x", "", ""},
       {},
       "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n" + date + "\r\n1\r\n",
       {"1\r\nx\r\n", "0\r\n\r\n"}},
      {"chunked and closing",
       "",
       {"ab", "c"},
       {11, false, true},
       "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n" + date + "Connection: close\r\n\r\n2\r\n",
       {"1\r\nc\r\n0\r\n\r\n"}},
      {"HEAD counts the pieces",
       "wr",
       {"abc", "def"},
       {11, true, false},
       "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 8\r\n" + date + "\r\n",
       {}},
      {"HTTP/1.0 joins the pieces",
       "",
       {"abc", "def"},
       {10, false, false},
       "HTTP/1.0 200 OK\r\n" + type + "Content-Length: 6\r\n" + date + "Connection: keep-alive\r\n\r\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    w.Header().Set("Content-Type", "text/plain");
    if (!c.written.empty()) w.Write(c.written);
    // The count is shared because the function below is handed to the writer, while the test still
    // has to see how far it got.
    auto next = std::make_shared<size_t>(0);
    // Each call appends one piece and tells whether more follow: for three pieces true, true,
    // false. A call after the last would throw from at(), so asking too often fails the test.
    w.Stream([pieces = c.pieces, next](std::string& out) {
      out += pieces.at(*next);
      return ++*next < pieces.size();
    });
    Reply r = BuildReply(w, c.framing, kDate);
    EXPECT_EQ(r.head, c.wantHead);
    // Whatever the framing, every piece was asked for once, at most.
    std::string joined = c.written;
    for (const std::string& p : c.pieces) joined += p;
    // No expected chunks means the reply is framed by its length. BuildReply must then have taken
    // every piece already, even for HEAD, where they are counted but not sent.
    if (c.wantChunks.empty()) {
      EXPECT_FALSE(r.more);
      EXPECT_EQ(*next, c.pieces.size());
      EXPECT_EQ(r.body, c.framing.head ? "" : joined);
      EXPECT_FALSE(NextChunk(r));
      continue;
    }
    // The chunks decode to the pieces.
    std::string wire = r.head.substr(r.head.find("\r\n\r\n") + 4) + r.body;
    for (const std::string& want : c.wantChunks) {
      // NextChunk replaces head and body, so each chunk is compared and added to wire before the
      // next call.
      ASSERT_TRUE(NextChunk(r));
      EXPECT_EQ(r.head + r.body, want);
      wire += r.head + r.body;
    }
    EXPECT_FALSE(r.more) << "the pieces are let go after the last";
    EXPECT_FALSE(NextChunk(r));
    // A call after the end leaves nothing to send, so the last chunk cannot go out twice.
    EXPECT_EQ(r.head + r.body, "");
    std::string decoded;
    // Each round reads a hex size up to the CRLF, takes that many bytes and skips the CRLF behind
    // them. For "3\r\nabc\r\n" at 0 the line ends at 1 and the next chunk starts at 1 + 2 + 3 + 2
    // = 8. The closing "0\r\n\r\n" moves on by 5 and has to land exactly on the end.
    for (size_t at = 0;;) {
      const size_t eol = wire.find("\r\n", at);
      ASSERT_NE(eol, std::string::npos);
      const size_t size = std::stoul(wire.substr(at, eol - at), nullptr, 16);
      decoded += wire.substr(eol + 2, size);
      at = eol + 2 + size + 2;
      if (size == 0) {
        EXPECT_EQ(at, wire.size());
        break;
      }
    }
    EXPECT_EQ(decoded, joined);
  }
}

// These replies carry no Content-Length, so the body ends with the connection and "Connection:
// close" has to be there. Without a message the body repeats the code and phrase with no line end;
// a message given as third argument takes its place and gets a newline.
TEST(WireErrorReplyTest, FixedRepliesEndTheConnection) {
  EXPECT_EQ(ConnectionErrorReply(431, "Request Header Fields Too Large"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(ConnectionErrorReply(400, "Bad Request", "Client sent an HTTP request to an HTTPS server."),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "Client sent an HTTP request to an HTTPS server.\n");
}

}  // namespace
}  // namespace quill::http::wire
