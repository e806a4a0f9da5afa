// Wall-clock time stamps in local time: every local-time text the log, its
// fields and the fatal start-up line print is made here.
#pragma once

#include <string>

#include "base/clock.h"

namespace quill {

// RFC 3339 with up to nine fraction digits, trailing zeros removed (no point
// when zero), "Z" at offset zero else "+02:00": 2025-03-14T09:26:53.5897+02:00.
std::string FormatRFC3339Nano(WallTime t);
void AppendRFC3339Nano(std::string& out, WallTime t);

// The long text form, as a time field shows:
// "2025-03-14 09:26:53.5897 +0200 CEST".
void AppendLongTime(std::string& out, WallTime t);

// "YYYY/MM/DD HH:MM:SS", local time.
std::string FormatStdLogTime(WallTime t);

// The fatal start-up line at time t: time stamp, blank, message, and a line
// feed unless the message already ends in one.
std::string FormatFatalLine(WallTime t, const std::string& message);

}  // namespace quill
