#include "base/timefmt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fdio.h"

namespace quill {

WallTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

namespace {
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

void AppendRFC3339Nano(std::string& out, WallTime t) {
  time_t secs = static_cast<time_t>(t.sec);
  tm lt{};
  localtime_r(&secs, &lt);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[10];
    int v = t.nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  long mins = off / 60;
  Append2(out, static_cast<int>(mins / 60));
  out += ':';
  Append2(out, static_cast<int>(mins % 60));
}

std::string FormatRFC3339Nano(WallTime t) {
  std::string s;
  AppendRFC3339Nano(s, t);
  return s;
}

std::string FormatStdLogTime(WallTime t) {
  time_t secs = static_cast<time_t>(t.sec);
  tm lt{};
  localtime_r(&secs, &lt);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

void Fatal(const std::string& message) {
  std::string line = FormatStdLogTime(Now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)WriteAll(STDERR_FILENO, line);
  std::exit(1);
}

}  // namespace quill
