/*
 * Turns a WallTime into local-time text. Each layout starts from the same conversion to
 * broken-down local time and the same date-and-clock helper; the two long layouts then add the
 * nanosecond fraction and the UTC offset that localtime_r reported for that moment, so summer time
 * is followed. The fatal line is the plain log stamp with a message behind it.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace quill {

namespace {

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

tm localTime(WallTime t) {
  time_t secs = static_cast<time_t>(t.sec);
  tm lt{};
  localtime_r(&secs, &lt);
  return lt;
}

// "YYYY<sep>MM<sep>DD<mid>HH:MM:SS".
void appendDateTime(std::string& out, const tm& lt, char sep, char mid) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d%c%02d:%02d:%02d", lt.tm_year + 1900, sep, lt.tm_mon + 1, sep,
                        lt.tm_mday, mid, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out.append(buf, static_cast<size_t>(n));
}

// ".5897" for 589700000 ns: nine digits with the trailing zeros removed;
// nothing for zero.
void appendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char frac[10];
  int v = nsec;
  // Filled from the right, so leading zeros survive: 5000000 becomes "005000000", which is cut to
  // ".005".
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 9;
  while (len > 0 && frac[len - 1] == '0') --len;
  out += '.';
  out.append(frac, static_cast<size_t>(len));
}

}  // namespace

void AppendRFC3339Nano(std::string& out, WallTime t) {
  tm lt = localTime(t);
  appendDateTime(out, lt, '-', 'T');
  appendFraction(out, t.nsec);
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign goes out first and the offset is made positive, so the divisions work on its size:
  // -12600 s gives "-", then 210 minutes, then "03:30".
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  long mins = off / 60;
  append2(out, static_cast<int>(mins / 60));
  out += ':';
  append2(out, static_cast<int>(mins % 60));
}

std::string FormatRFC3339Nano(WallTime t) {
  std::string s;
  AppendRFC3339Nano(s, t);
  return s;
}

void AppendLongTime(std::string& out, WallTime t) {
  tm lt = localTime(t);
  appendDateTime(out, lt, '-', ' ');
  appendFraction(out, t.nsec);
  long off = lt.tm_gmtoff;
  out += ' ';
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600));
  append2(out, static_cast<int>((off / 60) % 60));
  out += ' ';
  if (lt.tm_zone != nullptr) out += lt.tm_zone;
}

std::string FormatStdLogTime(WallTime t) {
  std::string s;
  appendDateTime(s, localTime(t), '/', ' ');
  return s;
}

std::string FormatFatalLine(WallTime t, const std::string& message) {
  std::string line = FormatStdLogTime(t);
  line += ' ';
  line += message;
  // The blank added above keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace quill
