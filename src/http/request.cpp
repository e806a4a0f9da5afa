/*
 * Carries out the request side (header lookup, target splitting, path decoding) and the reply side
 * (a buffered writer with helpers that fill it), plus the middleware list run before a handler.
 * RequestBuilder::Build splits the target first and decodes only the path part; Request::Make goes
 * through it too, so both ways of making a request agree. In ResponseWriter a status_ of 0 means
 * nothing was sent: the first accepted WriteHeader moves the headers to sent_, and Write and
 * Stream trigger it with 200. The helpers therefore set their headers before the status, and the
 * body last.
 */
#include "http/request.h"

#include <algorithm>

#include "base/text.h"

namespace quill::http {
namespace {

// Plain ASCII arithmetic, independent of the locale: bytes outside the letters pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The value 0 to 15 of a hex digit of either case, or -1, which DecodePath tests for before it
// combines two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first of fields (name and value pairs) whose name is name, ignoring
// case; end when there is none. The one header lookup of requests and
// replies.
template <class Fields>
auto findField(Fields& fields, std::string_view name) {
  // A linear scan that serves both the owned strings of HeaderMap and the views of Request. With
  // duplicates the earliest field wins.
  return std::find_if(fields.begin(), fields.end(), [name](const auto& f) { return EqualFold(f.first, name); });
}

// Owned storage behind the views of a request made with Make.
struct MadeRequest {
  // The header views point into these strings, so the list must not change once the views are
  // made.
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Unequal lengths end here, which also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes, so a name with a space, say, comes back
  // exactly as given.
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    // A '-' raises the next letter only: "x-REAL-ip" becomes "X-Real-Ip".
    up = c == '-';
  }
  return out;
}

// The first match is overwritten in place and keeps its position; later matches are erased. With
// A:1, B:2, A:3, setting A to 9 leaves A:9, B:2.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  bool found = false;
  auto it = fields_.begin();
  while (it != fields_.end()) {
    if (EqualFold(it->first, name)) {
      if (!found) {
        it->second.assign(value);
        found = true;
        ++it;
      } else {
        // erase returns the field after the removed one, so the iterator must not be advanced here
        // as well.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!found) fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the map and lasts only until that field is changed or removed.
std::string_view HeaderMap::Get(std::string_view name) const {
  const auto it = findField(fields_, name);
  return it == fields_.end() ? std::string_view() : std::string_view(it->second);
}

bool HeaderMap::Has(std::string_view name) const { return findField(fields_, name) != fields_.end(); }

bool Request::SplitTarget(std::string_view target, std::string_view& rawPath, std::string_view& rawQuery) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(slash);
    }
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    rawPath = rest;
    rawQuery = {};
  } else {
    rawPath = rest.substr(0, q);
    // Only the first '?' splits; later ones stay in the query.
    rawQuery = rest.substr(q + 1);
  }
  return true;
}

// Runs after the split, so "%3F" becomes a '?' inside the path and starts no query. A '+' stays a
// '+'.
bool Request::DecodePath(std::string_view raw, std::string& out) {
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Two digits must follow: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and gives
    // 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= raw.size()) return false;
    int hi = unhex(raw[i + 1]);
    int lo = unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return true;
}

bool RequestBuilder::Build(Request& r, std::string_view method, std::string_view target, int versionMinor,
                           std::vector<Request::HeaderView> headers, std::shared_ptr<const void> owner,
                           std::string remoteAddr) {
  std::string_view rawPath, rawQuery;
  // Both checks come before the other members are assigned, so a refused target leaves method,
  // headers and owner of r untouched.
  if (!Request::SplitTarget(target, rawPath, rawQuery)) return false;
  if (!Request::DecodePath(rawPath, r.path_)) return false;
  r.method_.assign(method);
  r.target_.assign(target);
  r.rawQuery_.assign(rawQuery);
  r.versionMinor_ = versionMinor;
  // Only the views are moved in; owner must hold the text behind them, whereas the method and
  // target are copied.
  r.headers_ = std::move(headers);
  r.owner_ = std::move(owner);
  r.remoteAddr_ = std::move(remoteAddr);
  return true;
}

Request Request::Make(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers) {
  auto owned = std::make_shared<MadeRequest>();
  // The strings reach their final place before views are taken. They sit on the heap behind a
  // shared pointer, so moving or copying the Request leaves the views valid.
  owned->headers = std::move(headers);
  std::vector<HeaderView> views;
  views.reserve(owned->headers.size());
  for (const auto& h : owned->headers) views.emplace_back(h.first, h.second);
  Request r;
  if (!RequestBuilder::Build(r, method, target, 1, std::move(views), owned, "")) {
    // Keep what was given even when it cannot be split; the path stays empty.
    r.method_.assign(method);
    r.target_.assign(target);
    r.owner_ = owned;
    // The first set of views was moved into the failed Build call, so they are made again.
    for (const auto& h : owned->headers) r.headers_.emplace_back(h.first, h.second);
  }
  return r;
}

std::optional<std::string_view> Request::FindHeader(std::string_view name) const {
  const auto it = findField(headers_, name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

HeaderMap& ResponseWriter::Header() {
  // The copy is made once, so later changes add up and can be read back, while sent_ stays as it
  // was.
  if (status_ != 0 && !headerDetached_) {
    // The sent headers are frozen; later changes go to a copy nobody sends.
    header_ = sent_;
    headerDetached_ = true;
  }
  return header_;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  // An ignored code leaves status_ at 0, so a valid one can still follow.
  if (status < 200 || status > 999) return;
  status_ = status;
  sent_ = std::move(header_);
  // A moved-from map has no guaranteed content; this makes it empty for certain.
  header_ = HeaderMap();
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Write(std::string&& data) {
  if (status_ == 0) WriteHeader(200);
  // Taking over the buffer would lose earlier text, so it is done only while the body is empty.
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void ResponseWriter::Stream(BodyPieces pieces) {
  if (status_ == 0) WriteHeader(200);
  // Replaces pieces given earlier; text already in body_ stays and goes first.
  pieces_ = std::move(pieces);
}

void WriteSimpleReply(ResponseWriter& w, const SimpleReply& r) {
  // Headers must precede WriteHeader, which freezes them. If a status was already sent, only the
  // body text below still reaches the reply.
  w.Header().Set("Content-Type", r.contentType);
  if (r.nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(r.status);
  w.Write(r.body);
}

void WriteError(ResponseWriter& w, std::string_view msg, int code) {
  // A failure reply must not carry headers meant for the body it replaces.
  w.Header().Del("Content-Length");
  WriteSimpleReply(w, StandardErrorReply(code, msg));
}

void NotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  HeaderMap& h = w.Header();
  h.Set("Location", url);
  // Other methods, such as POST, get the status and Location with no body.
  bool note = r.Method() == "GET" || r.Method() == "HEAD";
  if (note) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (note) {
    std::string body = "<a href=\"";
    // Only the copy of url inside the HTML is escaped; Location carries it as given.
    AppendHTMLEscaped(body, url, HtmlBytes::AsIs);
    body += "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    w.Write(std::move(body));
  }
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Builds a separate list, so a request holding the old chain is unaffected. The old entries are
// copied, the new ones moved.
MiddlewareChain MiddlewareChain::With(std::vector<Middleware> more) const {
  auto list = std::make_shared<std::vector<Middleware>>();
  list->reserve(Size() + more.size());
  if (list_) list->insert(list->end(), list_->begin(), list_->end());
  for (auto& m : more) list->push_back(std::move(m));
  MiddlewareChain out;
  out.list_ = std::move(list);
  return out;
}

bool MiddlewareChain::Run(MiddlewareContext& ctx) const {
  if (!list_) return true;
  for (const Middleware& m : *list_) {
    m(ctx);
    // Only ctx.error stops the run; a middleware that writes a reply without setting it lets the
    // next one run.
    if (ctx.error) return false;
  }
  return true;
}

// Does not set error itself: the middleware must do so first, or the body stays empty and the
// chain goes on.
void MiddlewareContext::Fail(int status) {
  writer->Header().Set("Content-Type", "text/html");
  writer->WriteHeader(status);
  if (error) writer->Write(error->What());
}

}  // namespace quill::http
