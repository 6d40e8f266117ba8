// Wall-clock times: RFC 3339 with fractional seconds (trailing zeros dropped,
// "Z" for UTC, "+08:00" for a local offset), parsing, and local layouts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime Now();

// "2026-09-21T15:39:48.123456789Z" (utc) or "...+08:00" (local time zone).
std::string FormatRFC3339Nano(SysTime t, bool utc = true);
// Without fractional seconds: "2026-09-21T15:39:48Z".
std::string FormatRFC3339(SysTime t, bool utc = true);
// Accepts both forms above (any number of fraction digits, "Z" or an offset).
Result<SysTime> ParseRFC3339(std::string_view text);

// strftime layout (local or UTC); "%f3" style fractions are not supported, use
// FormatMillis for "15:04:05.000".
std::string FormatTime(SysTime t, const char* strftimeLayout, bool utc = false);
// "HH:MM:SS.mmm" in local time.
std::string FormatClockMillis(SysTime t);

}  // namespace cw
