#include "http/router.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"

namespace quill::http {
namespace {

// Resolves a rooted path the way a file path is cleaned: the result always
// begins with exactly one "/", has no empty, "." or ".." segments and no
// final slash (unless it is "/" itself).
std::string cleanRooted(std::string_view p) {
  if (!p.empty() && p[0] == '/') return ::quill::CleanLexically(p);
  std::string rooted = "/";
  rooted += p;
  return ::quill::CleanLexically(rooted);
}

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// The Location of a redirect to path with the request's query. It never
// begins with "//" (or "/\"), which a browser would read as another host.
std::string location(std::string_view path, std::string_view rawQuery) {
  std::string loc = EscapePath(path);
  size_t extra = 0;
  while (extra + 1 < loc.size() && loc[extra + 1] == '/') ++extra;
  if (extra > 0) loc.erase(0, extra);
  if (loc.empty() || loc.front() != '/') loc.insert(loc.begin(), '/');
  if (!rawQuery.empty()) {
    loc.push_back('?');
    loc.append(rawQuery);
  }
  return loc;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanRooted(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool Router::registered(std::string_view pattern) const {
  auto same = [&](const Route& e) { return e.pattern == pattern; };
  return std::any_of(exact_.begin(), exact_.end(), same) || std::any_of(subtree_.begin(), subtree_.end(), same);
}

Status Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) return Unexpected("http: invalid pattern");
  if (pattern.front() != '/') return Unexpected(Sprintf("http: invalid pattern %q: must begin with \"/\"", pattern));
  if (!handler) return Unexpected("http: nil handler");
  if (registered(pattern)) return Unexpected(Sprintf("http: multiple registrations for %s", pattern));
  Route e{std::string(pattern), std::move(handler)};
  if (pattern.back() == '/') {
    auto pos = std::find_if(subtree_.begin(), subtree_.end(),
                            [&](const Route& o) { return o.pattern.size() < pattern.size(); });
    subtree_.insert(pos, std::move(e));
  } else {
    exact_.push_back(std::move(e));
  }
  return {};
}

Router::Match Router::Find(std::string_view path) const {
  for (const Route& e : exact_) {
    if (e.pattern == path) return {&e.handler, e.pattern};
  }
  for (const Route& e : subtree_) {
    if (path.starts_with(e.pattern)) return {&e.handler, e.pattern};
  }
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string_view path = r.Path();
  // Fast path: a canonical path needs no cleaning.
  std::string cleaned;
  bool canonical = !path.empty() && path.front() == '/' && path.find("//") == std::string_view::npos &&
                   path.find("/.") == std::string_view::npos;
  if (!canonical) {
    cleaned = CleanRequestPath(path);
    path = cleaned;
  }

  // A subtree root asked for without its final slash: send the client there.
  if (path.back() != '/' && !registered(path)) {
    for (const Route& e : subtree_) {
      if (e.pattern.size() == path.size() + 1 && e.pattern.starts_with(path)) {
        Redirect(w, r, location(e.pattern, r.RawQuery()), 301);
        return;
      }
    }
  }
  if (!canonical && path != r.Path()) {
    Redirect(w, r, location(path, r.RawQuery()), 301);
    return;
  }

  Match m = Find(path);
  if (m.handler == nullptr) {
    NotFound(w);
    return;
  }
  (*m.handler)(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace quill::http
