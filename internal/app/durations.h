// A duration as the live records write it (the console's JSON lines, the
// management interface's ticks, hits and counters): milliseconds of whole
// microseconds, so that 1234567 ns is 1.234.
#pragma once

#include "internal/base/format.h"

namespace cw::app {

inline double DurationMs(cw::Duration d) { return double(d.ns / 1000) / 1000.0; }

}  // namespace cw::app
