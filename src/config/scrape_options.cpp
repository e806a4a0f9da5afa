/*
 * Declares the two scrape options and, once the command line is parsed, checks the URI and warns
 * about insecure mode. ValidateURI is the entry to the parser: parseRequestUri splits off the
 * scheme, drops the query, then sends the authority to checkAuthority and the path to
 * checkEscapes. checkAuthority in turn separates user information from the host, whose port,
 * brackets and zone checkHost examines. The first failure travels back up as the error text; on
 * success only the lower-case scheme is returned, and ValidateURI decides whether it is accepted.
 */
#include "config/scrape_options.h"

#include "base/format.h"
#include "base/text.h"
#include "log/log.h"

namespace quill::config {
namespace {

// ---- Request URI parsing, with the messages of the URI parser ----

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with isHex; anything else falls through to the upper-case formula
// and gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Which part of the URI checkEscapes is reading. Path and UserPassword check only that escapes are
// well formed; Host and Zone also restrict which bytes may appear, literally or escaped.
enum class Mode { Path, Host, Zone, UserPassword };

// Whether a byte may not appear literally in a host (or zone).
bool hostNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~': return false;
    default: return true;
  }
}

// Checks the percent escapes (and for hosts the characters) of a part.
Status checkEscapes(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Unexpected(Sprintf("invalid URL escape %q", bad));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host an escape may stand only for a byte from 0x80 up, or for "%" itself: "%41" has
      // high digit 4 and is refused, "%C3" has 12 and passes.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return Unexpected(Sprintf("invalid URL escape %q", esc));
      }
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may escape a space, a percent sign and bytes that a host could hold literally:
        // "%41" passes, "%2F" does not.
        if (esc != "%25" && v != ' ' && hostNeedsEscape(v)) {
          return Unexpected(Sprintf("invalid URL escape %q", esc));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && hostNeedsEscape(c)) {
      return Unexpected(Sprintf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  return {};
}

// Takes the port with its colon. Nothing at all and a lone ":" are both valid; otherwise each
// character after the colon must be a digit.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Unexpected("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Unexpected(Sprintf("invalid port %q after host", colonPort));
    // A zone is checked by its own rules, so the host is cut in three: "[fe80::1%25eth0]:80" gives
    // "[fe80::1" and "]:80" as Host and "%25eth0" as Zone. Without a zone the check after the
    // branches covers the whole text.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      if (auto s = checkEscapes(host.substr(0, zone), Mode::Host); !s) return s;
      if (auto s = checkEscapes(host.substr(zone, i - zone), Mode::Zone); !s) return s;
      return checkEscapes(host.substr(i), Mode::Host);
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Unexpected(Sprintf("invalid port %q after host", colonPort));
  }
  return checkEscapes(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Status checkAuthority(std::string_view authority) {
  // The last "@" divides, as user information may itself contain one: "a@b@h" has host "h".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto s = checkHost(host); !s) return s;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Unexpected("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return checkEscapes(userinfo, Mode::UserPassword);
  if (auto s = checkEscapes(userinfo.substr(0, colon), Mode::UserPassword); !s) return s;
  return checkEscapes(userinfo.substr(colon + 1), Mode::UserPassword);
}

// Parses a request URI; gives its scheme in lower case, or the parser's
// reason for refusing it.
Result<std::string> parseRequestUri(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Unexpected("net/url: invalid control character in URL");
  }
  if (raw.empty()) return Unexpected("empty url");

  // A leading scheme: a letter, then letters, digits, "+", "-" or ".".
  std::string scheme;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The query is cut off unchecked, apart from the control characters already refused above.
  if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A rootless rest after a scheme is opaque.
    if (!scheme.empty()) return scheme;
    return Unexpected("invalid URI for request");
  }

  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = checkAuthority(authority); !s) return Unexpected(s.error());
  }
  if (auto s = checkEscapes(rest, Mode::Path); !s) return Unexpected(s.error());
  return scheme;
}

}  // namespace

Status ValidateURI(std::string_view uri) {
  auto scheme = parseRequestUri(uri);
  if (!scheme) {
    std::string parseError = "parse ";
    AppendQuoted(parseError, uri);
    parseError += ": ";
    parseError += scheme.error().What();
    return Unexpected(Sprintf("invalid URI format: %w", Error(parseError)));
  }
  // An absolute path parses without a scheme, so it too ends at the error below.
  if (*scheme == "http" || *scheme == "https") return {};
  return Unexpected(Sprintf("unsupported scheme: %s", *scheme));
}

void CheckScrapeOptions(const ScrapeOptions& options) {
  if (options.scrapeUri != nullptr && !options.scrapeUri->empty()) {
    if (auto s = ValidateURI(*options.scrapeUri); !s) {
      log::Warnf("Invalid scrape uri: %s", s.error());
      log::Warnf("Use default scrape uri: %s", kDefaultScrapeUri);
      // Written into the App's own cell, so whoever reads the option afterwards gets the default.
      options.scrapeUri->assign(kDefaultScrapeUri);
    }
  }
  if (options.insecure != nullptr && *options.insecure) {
    log::Warnf("Insecure mode enabled, this is not recommended for production use.");
  }
}

ScrapeOptions DeclareScrapeOptions(cli::App& app) {
  ScrapeOptions o;
  o.scrapeUri = app.Flag("scrape_uri", "Scrape URI").Short('s').String();
  o.insecure = app.Flag("insecure", "Ignore server certificate if using https, Default: false.").Bool();
  // The lambda copies the pointers, since o goes away on return; the cells they point to belong to
  // the App and are filled by the time the check runs.
  app.AddFinalCheck([o] { CheckScrapeOptions(o); });
  return o;
}

}  // namespace quill::config
