#include "collect/glob.h"

#include <dirent.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "base/oserror.h"
#include "config/glob_pattern.h"

namespace quill::collect {
namespace {

using Clock = std::chrono::steady_clock;

// What one expansion may still do. glob(3) gives its directory functions no
// context, so the expansion running on this thread is found through a
// thread-local pointer.
struct Budget {
  size_t entries = 0;
  size_t maxEntries = 0;
  Clock::time_point deadline;
  const quill::Clock* clock = nullptr;
  enum { kRunning, kTooMany, kDeadline } stop = kRunning;
};
thread_local Budget* running = nullptr;

void* openDir(const char* name) { return ::opendir(name); }
void closeDir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
// Every entry counts against the budget (the read that finds a directory's
// end is no entry); once it is spent, or the deadline has passed, every
// directory reads as ended and glob(3) returns soon.
struct dirent* readDir(void* dir) {
  Budget* b = running;
  if (b->stop != Budget::kRunning) return nullptr;
  if (b->deadline != Clock::time_point::max() &&
      Clock::time_point(std::chrono::nanoseconds(b->clock->SteadyNs())) >= b->deadline) {
    b->stop = Budget::kDeadline;
    return nullptr;
  }
  struct dirent* entry = ::readdir(static_cast<DIR*>(dir));
  if (entry != nullptr && ++b->entries > b->maxEntries) {
    b->stop = Budget::kTooMany;
    return nullptr;
  }
  return entry;
}
int lstatPath(const char* path, struct stat* st) { return ::lstat(path, st); }
int statPath(const char* path, struct stat* st) { return ::stat(path, st); }

// The non-empty components of a path: glob(3) keeps the separators of the
// pattern's literal part as written, and a wildcard never matches "/".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One element of a pattern component: a character, `?`, a bracket
// expression or `*`.
struct Atom {
  enum { kChar, kAny, kClass, kStar } kind;
  std::string_view text;
};

std::vector<Atom> atoms(std::string_view p) {
  std::vector<Atom> out;
  for (size_t i = 0; i < p.size(); ++i) {
    switch (p[i]) {
      case '*': out.push_back({Atom::kStar, p.substr(i, 1)}); break;
      case '?': out.push_back({Atom::kAny, p.substr(i, 1)}); break;
      case '[': {
        const size_t end = config::GlobBracketEnd(p, i);
        if (end == std::string_view::npos) {
          out.push_back({Atom::kChar, p.substr(i, 1)});
        } else {
          out.push_back({Atom::kClass, p.substr(i, end - i + 1)});
          i = end;
        }
        break;
      }
      default: out.push_back({Atom::kChar, p.substr(i, 1)});
    }
  }
  return out;
}

bool atomMatches(const Atom& a, char c) {
  switch (a.kind) {
    case Atom::kChar: return a.text[0] == c;
    case Atom::kAny: return true;
    case Atom::kClass: {
      const std::string cls(a.text);
      const char one[] = {c, '\0'};
      return ::fnmatch(cls.c_str(), one, FNM_NOESCAPE) == 0;
    }
    case Atom::kStar: break;
  }
  return false;
}

// Matches one component, each `*` taking as little as it can; the texts of
// its stars are appended to stars. Positions that cannot lead to a match
// are remembered, so a pattern with many stars costs at most
// atoms x text length steps.
class ComponentMatch {
 public:
  ComponentMatch(std::vector<Atom> pattern, std::string_view text)
      : atoms_(std::move(pattern)), text_(text), failed_((atoms_.size() + 1) * (text.size() + 1), 0) {}

  bool Run(std::vector<std::string>& stars) {
    std::vector<std::string> mine;
    for (const Atom& a : atoms_) {
      if (a.kind == Atom::kStar) mine.emplace_back();
    }
    caps_ = &mine;
    if (!go(0, 0, 0)) return false;
    for (std::string& s : mine) stars.push_back(std::move(s));
    return true;
  }

 private:
  bool go(size_t a, size_t t, size_t star) {
    if (a == atoms_.size()) return t == text_.size();
    char& failed = failed_[a * (text_.size() + 1) + t];
    if (failed) return false;
    if (atoms_[a].kind == Atom::kStar) {
      for (size_t end = t; end <= text_.size(); ++end) {
        if (go(a + 1, end, star + 1)) {
          (*caps_)[star] = std::string(text_.substr(t, end - t));
          return true;
        }
      }
    } else if (t < text_.size() && atomMatches(atoms_[a], text_[t]) && go(a + 1, t + 1, star)) {
      return true;
    }
    failed = 1;
    return false;
  }

  const std::vector<Atom> atoms_;
  const std::string_view text_;
  std::vector<char> failed_;
  std::vector<std::string>* caps_ = nullptr;
};

// A component of more elements than this is not split into star texts (a
// file name is at most 255 bytes; the bound keeps the recursion shallow).
constexpr size_t kMaxAtoms = 1024;

}  // namespace

std::optional<std::vector<std::string>> StarTexts(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> pc = components(pattern);
  const std::vector<std::string_view> tc = components(path);
  if (pc.size() != tc.size()) return std::nullopt;
  std::vector<std::string> stars;
  for (size_t i = 0; i < pc.size(); ++i) {
    if (pc[i].find('*') == std::string_view::npos) continue;
    std::vector<Atom> a = atoms(pc[i]);
    if (a.size() > kMaxAtoms) return std::nullopt;
    if (!ComponentMatch(std::move(a), tc[i]).Run(stars)) return std::nullopt;
  }
  return stars;
}

Result<std::vector<GlobMatch>> ExpandGlob(const std::string& pattern, const GlobLimits& limits) {
  // A NUL byte would end the pattern early: another pattern than the one
  // configured.
  if (pattern.find('\0') != std::string::npos) return Unexpected(PathError("glob", pattern, EINVAL));

  Budget b;
  b.maxEntries = limits.maxEntries;
  b.deadline = limits.deadline;
  b.clock = limits.clock ? limits.clock : SystemClock().get();
  glob_t g{};
  g.gl_opendir = openDir;
  g.gl_readdir = readDir;
  g.gl_closedir = closeDir;
  g.gl_lstat = lstatPath;
  g.gl_stat = statPath;
  Budget* const outer = running;
  running = &b;
  // GLOB_NOESCAPE: a backslash is an ordinary character. No GLOB_TILDE,
  // GLOB_BRACE or GLOB_MAGCHAR games; the matches are sorted below by their
  // bytes, whatever the locale.
  const int rc = ::glob(pattern.c_str(), GLOB_NOESCAPE | GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, &g);
  running = outer;
  struct FreeAtEnd {
    glob_t& g;
    ~FreeAtEnd() { ::globfree(&g); }
  } freeIt{g};

  if (b.stop == Budget::kTooMany) {
    return Unexpected(Sprintf("glob %s: more than %d directory entries", pattern, limits.maxEntries));
  }
  if (b.stop == Budget::kDeadline) return Unexpected(Sprintf("glob %s: scrape deadline exceeded", pattern));
  if (rc == GLOB_NOMATCH) return std::vector<GlobMatch>{};
  if (rc == GLOB_NOSPACE) return Unexpected(PathError("glob", pattern, ENOMEM));
  if (rc != 0) return Unexpected(PathError("glob", pattern, EIO));
  if (g.gl_pathc > limits.maxMatches) {
    return Unexpected(Sprintf("glob %s: more than %d matches", pattern, limits.maxMatches));
  }

  std::vector<GlobMatch> out;
  out.reserve(g.gl_pathc);
  for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(GlobMatch{g.gl_pathv[i], {}});
  std::sort(out.begin(), out.end(), [](const GlobMatch& x, const GlobMatch& y) { return x.path < y.path; });
  for (GlobMatch& m : out) {
    if (auto stars = StarTexts(pattern, m.path)) m.stars = std::move(*stars);
  }
  return out;
}

}  // namespace quill::collect
