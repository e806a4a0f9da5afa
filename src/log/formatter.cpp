/*
 * Turns a log entry into one piece of text appended to the caller's string. The console layout
 * writes level=, msg= and key=value pairs, or a coloured line when its descriptor is a terminal,
 * and sorts the fields by key. The log file layout copies a template and replaces its placeholders
 * one after another, keeping the fields in the entry's order. Both take level names from one table
 * and build values in a buffer kept per thread.
 */
#include "log/formatter.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/text.h"

namespace quill::log {
namespace {

struct LevelNames {
  std::string_view plain;  // console, plain
  std::string_view term;   // console, terminal
  int color;               // console, terminal
  std::string_view line;   // log file
};

// names() uses the level's integer value as the index here, so the rows must stay in that order
// and their number must match its bound of 4.
constexpr LevelNames kLevels[] = {
    {"error", "ERRO", 31, "ERROR"},
    {"warning", "WARN", 33, "WARNING"},
    {"info", "INFO", 36, "INFO"},
    {"debug", "DEBU", 37, "DEBUG"},
};
constexpr LevelNames kUnknownLevel = {"unknown", "UNKN", 36, "UNKNOWN"};

const LevelNames& names(Level l) {
  int i = static_cast<int>(l);
  return i >= 0 && i < 4 ? kLevels[i] : kUnknownLevel;
}

// The longest int64_t takes 20 characters with its sign, so the conversion always fits and its
// error code needs no check.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A field value's default text form; errors give their text.
void appendFieldText(std::string& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else if (const auto* t = std::get_if<WallTime>(&v)) {
    AppendLongTime(out, *t);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    appendInt(out, *i);
  } else if (const auto* e = std::get_if<Error>(&v)) {
    out += e->What();
  }
}

// A console value: bare when it is a plain word, else quoted with escapes.
void appendConsoleValue(std::string& out, std::string_view s) {
  if (IsBareWord(s)) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

// Text and errors go straight to the quoting step. Other kinds are first written to scratch, since
// whether to quote depends on the whole text. scratch is cleared here, so it must not be the same
// string as out.
void appendConsoleField(std::string& out, std::string& scratch, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    appendConsoleValue(out, *s);
    return;
  }
  if (const auto* e = std::get_if<Error>(&v)) {
    appendConsoleValue(out, e->What());
    return;
  }
  scratch.clear();
  appendFieldText(scratch, v);
  appendConsoleValue(out, scratch);
}

// Field positions in ascending byte order of their keys.
std::vector<size_t> sortedFields(const Fields& f) {
  std::vector<size_t> idx(f.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // A stable sort keeps fields with equal keys in the order the entry holds them.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return f[a].first < f[b].first; });
  return idx;
}

// Counts characters rather than bytes, for padding: "né" is three bytes but counts as 2. ASCII
// bytes skip the decoder.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int w = 0;
    DecodeRune(s.substr(i), w);
    i += static_cast<size_t>(w);
  }
  return n;
}

// Searching begins at from, so text that was in the string before this entry is left alone.
bool replaceFirst(std::string& s, size_t from, std::string_view placeholder, std::string_view with) {
  size_t p = s.find(placeholder, from);
  if (p == std::string::npos) return false;
  s.replace(p, placeholder.size(), with);
  return true;
}

// Each call on a thread clears and returns the same string, so a second call wipes what the first
// caller still holds. Format therefore fetches it once and passes it on.
std::string& scratchBuffer() {
  thread_local std::string s;
  s.clear();
  return s;
}

}  // namespace

// ---- console layout ----

ConsoleFormatter::ConsoleFormatter(Mode mode, int fd)
    : fd_(fd),
      decided_(mode == Mode::Plain      ? 1
               : mode == Mode::Terminal ? 2
                                        : 0) {}

bool ConsoleFormatter::Terminal() const {
  int d = decided_.load(std::memory_order_acquire);
  if (d == 0) {
    termios t{};
    // TCGETS succeeds only on a terminal. In decided_, 0 means not yet asked, 1 plain and 2
    // terminal.
    int now = ::ioctl(fd_, TCGETS, &t) == 0 ? 2 : 1;
    // The first decision stands.
    decided_.compare_exchange_strong(d, now, std::memory_order_acq_rel);
    // Read again, so that a thread that lost the exchange follows the winner's answer.
    d = decided_.load(std::memory_order_acquire);
  }
  return d == 2;
}

void ConsoleFormatter::Format(const Entry& e, bool, std::string& out) const {
  const LevelNames& ln = names(e.level);
  std::string& scratch = scratchBuffer();
  if (!Terminal()) {
    out += "level=";
    appendConsoleValue(out, ln.plain);
    if (!e.message.empty()) {
      out += " msg=";
      appendConsoleValue(out, e.message);
    }
    if (!e.fields.empty()) {
      for (size_t i : sortedFields(e.fields)) {
        out += ' ';
        out += e.fields[i].first;
        out += '=';
        appendConsoleField(out, scratch, e.fields[i].second);
      }
    }
    out += '\n';
    return;
  }

  char color[8];
  auto cr = std::to_chars(color, color + sizeof color, ln.color);
  std::string_view colorText(color, static_cast<size_t>(cr.ptr - color));
  out += "\x1b[";
  out += colorText;
  out += 'm';
  out += ln.term;
  out += "\x1b[0m";
  out += ' ';  // the caller part is empty in this layout
  std::string_view msg = e.message;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out += msg;
  size_t width = runeCount(msg);
  // Pads short messages so that fields line up: 10 characters get 34 blanks. Longer messages are
  // not cut.
  if (width < 44) out.append(44 - width, ' ');
  out += ' ';
  if (!e.fields.empty()) {
    for (size_t i : sortedFields(e.fields)) {
      out += " \x1b[";
      out += colorText;
      out += 'm';
      out += e.fields[i].first;
      out += "\x1b[0m=";
      appendConsoleField(out, scratch, e.fields[i].second);
    }
  }
  out += '\n';
}

// ---- log file line layout ----

LineFormatter::LineFormatter(std::string tmpl)
    : template_(tmpl.empty() ? std::string(kDefaultTemplate) : std::move(tmpl)) {}

void LineFormatter::Format(const Entry& e, bool callerReporting, std::string& out) const {
  const size_t start = out.size();
  out.reserve(start + template_.size() + e.message.size() + 96);
  out += template_;
  std::string& scratch = scratchBuffer();

  AppendRFC3339Nano(scratch, e.time);
  replaceFirst(out, start, "%time%", scratch);
  replaceFirst(out, start, "%message%", e.message);
  replaceFirst(out, start, "%levelname%", names(e.level).line);
  if (callerReporting && e.hasCaller) {
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, e.caller.line);
    replaceFirst(out, start, "%lineno%", std::string_view(num, static_cast<size_t>(r.ptr - num)));
    replaceFirst(out, start, "%filename%", e.caller.file != nullptr ? e.caller.file : "");
  } else {
    // Without a caller the brackets go too, so no empty "[:]" is left; only this exact spelling
    // matches.
    replaceFirst(out, start, "[%filename%:%lineno%]", "");
  }
  for (const auto& [key, value] : e.fields) {
    if (std::holds_alternative<Error>(value)) continue;  // only text, time, boolean and integer show
    scratch.clear();
    scratch += key;
    scratch += '=';
    appendFieldText(scratch, value);
    scratch += " %extends%";
    // Each field puts the placeholder back behind itself for the next one: a=1 and b=true give
    // "a=1 %extends%", then "a=1 b=true %extends%". The last replacement below removes it, leaving
    // the blank after the final field. A template without the placeholder shows no fields.
    replaceFirst(out, start, "%extends%", scratch);
  }
  replaceFirst(out, start, "%extends%", "");
}

}  // namespace quill::log
