// What the parser writes for the built-in options: the help, the manual
// page, the completion scripts and the completion candidates.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/cli.h"

namespace quill::cli {
namespace {

// Width of a text in characters (UTF-8 code points).
size_t textWidth(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters: "é"
  // is two bytes but adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    // Only ASCII letters change; the bytes of a multi-byte character fall outside a..z and pass
    // through whole.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// Splits a help text into lines of at most `room` characters, breaking at
// blanks; a word longer than the room stands alone on its line. A line
// feed in the text forces a break.
std::vector<std::string> wrap(std::string_view text, long room) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    size_t lineWidth = 0;
    bool any = false;
    size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && (para[i] == ' ' || para[i] == '\t')) ++i;
      size_t j = i;
      while (j < para.size() && para[j] != ' ' && para[j] != '\t') ++j;
      // Only blanks were left, so they are dropped. Runs of blanks between words likewise shrink
      // to the single one added below.
      if (j == i) break;
      std::string_view word = para.substr(i, j - i);
      size_t w = textWidth(word);
      // The sum is compared as a signed number because room may be zero or negative on a narrow
      // output; each word then gets a line of its own.
      if (any && static_cast<long>(lineWidth + 1 + w) > room) {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it must be cleared before the next word
        // is appended.
        line.clear();
        lineWidth = 0;
        any = false;
      }
      if (any) {
        line += ' ';
        ++lineWidth;
      }
      line += word;
      lineWidth += w;
      any = true;
      i = j;
    }
    // Pushed even when empty, so the result has at least one line; Help reads lines[0] without
    // checking.
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Quotes a text for a shell command line.
std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

// Escapes a text for a roff text line.
std::string roff(std::string_view s) {
  std::string r;
  // A roff line that begins with a dot or an apostrophe is read as a request; the zero-width \& in
  // front makes it plain text.
  if (!s.empty() && (s[0] == '.' || s[0] == '\'')) r += "\\&";
  for (char c : s) {
    if (c == '\\') {
      r += "\\e";
    } else {
      r += c;
    }
  }
  return r;
}

}  // namespace

// Builds the option's left-hand text for both Help and ManPage. An option config with letter c
// gives -c, --config=CONFIG without a default, and the quoted default in place of CONFIG when it
// is a text; defaults of other kinds stand unquoted.
std::string App::FirstColumn(const cli::Flag& f) const {
  std::string s;
  if (f.ShortLetter() != 0) {
    s += '-';
    AppendRune(s, f.ShortLetter());
    s += ", ";
  }
  s += "--";
  s += f.Name();
  if (f.TakesValue()) {
    s += '=';
    if (!f.HasDefault()) {
      s += upper(f.Name());
    } else if (f.ValueKind() == cli::Flag::Kind::Text) {
      AppendQuoted(s, f.DefaultText());
    } else {
      s += f.DefaultText();
    }
  }
  return s;
}

std::string App::Usage() const { return name_ + " [<flags>]"; }

std::string App::Help(int width) const {
  constexpr size_t kIndent = 2, kPadding = 2, kLongColumn = 30;
  struct Row {
    std::string first;  // with the four blanks of a missing letter form
    const std::string* help;
  };
  std::vector<Row> rows;
  size_t firstWidth = 0;
  // When some listed option has a letter form, the long names of the others
  // move right to line up with theirs.
  bool haveShort = false;
  // Hidden options are left out here too, or a letter that is never shown would shift the whole
  // listing.
  for (const auto& f : flags_) haveShort = haveShort || (!f->IsHidden() && f->ShortLetter() != 0);
  for (const auto& f : flags_) {
    if (f->IsHidden()) continue;
    std::string first = FirstColumn(*f);
    if (haveShort && f->ShortLetter() == 0) first.insert(0, "    ");
    size_t w = textWidth(first);
    // Entries of 30 characters or more don't widen the column; their help starts on the next line
    // instead. The help column is thus at most 2 + 29 + 2 = 33, which leaves 47 characters at
    // width 80.
    if (w < kLongColumn) firstWidth = std::max(firstWidth, w);
    rows.push_back({std::move(first), &f->HelpText()});
  }
  const size_t helpColumn = kIndent + firstWidth + kPadding;
  const long room = static_cast<long>(width) - static_cast<long>(helpColumn);

  std::string s = "usage: " + Usage() + "\n\nFlags:\n";
  for (const auto& row : rows) {
    std::vector<std::string> lines = wrap(*row.help, room);
    s.append(kIndent, ' ');
    s += row.first;
    size_t w = textWidth(row.first);
    if (w < firstWidth) s.append(firstWidth - w, ' ');
    s.append(kPadding, ' ');
    if (w >= kLongColumn) {
      s += '\n';
      s.append(helpColumn, ' ');
    }
    s += lines[0];
    s += '\n';
    for (size_t i = 1; i < lines.size(); ++i) {
      s.append(helpColumn, ' ');
      s += lines[i];
      s += '\n';
    }
  }
  s += '\n';
  return s;
}

std::string App::ManPage() const {
  std::string s;
  s += ".TH " + roff(name_) + " 1 \"\" \"\"\n";
  s += ".SH \"NAME\"\n";
  s += roff(name_) + "\n";
  s += ".SH \"SYNOPSIS\"\n";
  s += ".TP\n";
  s += "\\fB" + roff(Usage()) + "\\fR\n";
  s += ".SH \"DESCRIPTION\"\n";
  s += ".SH \"OPTIONS\"\n";
  for (const auto& f : flags_) {
    if (f->IsHidden()) continue;
    s += ".TP\n";
    // The font escapes are added outside roff(), which would otherwise turn their backslashes into
    // printed ones.
    s += "\\fB" + roff(FirstColumn(*f)) + "\\fR\n";
    s += roff(f->HelpText()) + "\n";
  }
  return s;
}

std::string App::BashCompletionScript() const {
  const std::string fn = "_" + name_ + "_bash_autocomplete";
  std::string s;
  s += fn + "() {\n";
  s += "    local cur opts\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  // The slice passes the words after the command up to and including the one under the cursor, so
  // Completions finds that word last, even when it is still empty.
  s += "    opts=$( \"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" )\n";
  // compgen keeps only the candidates that begin with the current word, which is why Completions
  // can return the full list unfiltered.
  s += "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
  s += "    return 0\n";
  s += "}\n";
  s += "complete -F " + fn + " -o default " + shellQuote(name_) + "\n";
  return s;
}

std::string App::ZshCompletionScript() const {
  std::string s;
  // compinit recognizes a completion file by this tag on its first line, so nothing may be written
  // before it.
  s += "#compdef " + name_ + "\n";
  s += "autoload -U compinit && compinit\n";
  // bashcompinit supplies zsh with the complete and compgen commands that the bash script below
  // calls.
  s += "autoload -U bashcompinit && bashcompinit\n";
  s += "\n";
  s += BashCompletionScript();
  return s;
}

// Looks at the last word, or at the one before it when the last does not begin with "--". If that
// names a declared option exactly, hidden or not, nothing is offered: after "--config" and an
// empty word, the script's "-o default" falls back to file names. An unfinished "--con" gets the
// list of visible options.
std::string App::Completions(std::span<const std::string> words) const {
  std::string_view candidate;
  bool have = false;
  if (!words.empty()) {
    std::string_view last = words.back();
    if (last.substr(0, 2) == "--") {
      candidate = last.substr(2);
      have = true;
    } else if (words.size() >= 2) {
      std::string_view before = words[words.size() - 2];
      if (before.substr(0, 2) == "--") {
        candidate = before.substr(2);
        have = true;
      }
    }
  }
  if (!have) return {};
  for (const auto& f : flags_) {
    if (f->Name() == candidate) return {};
  }
  std::string s;
  for (const auto& f : flags_) {
    if (f->IsHidden()) continue;
    if (!s.empty()) s += '\n';
    s += "--";
    s += f->Name();
  }
  return s;
}

int OutputWidth(int fd) {
  if (const char* cols = std::getenv("COLUMNS"); cols != nullptr && *cols != '\0') {
    std::string_view v = cols;
    if (v[0] == '+') v.remove_prefix(1);
    long n = 0;
    bool ok = !v.empty();
    for (char c : v) {
      // Checking n before it is multiplied keeps it near 10^10 at most, within a 64-bit long; the
      // test after the loop rejects a last digit that went past the limit.
      if (c < '0' || c > '9' || n > 1000000000) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (ok && n <= 1000000000) return static_cast<int>(n);
  }
  struct winsize ws {};
  // The call fails when the descriptor is not a terminal, and a terminal may report zero columns
  // when its size is unknown; both lead to 80.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace quill::cli
