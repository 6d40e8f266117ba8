// How a console recognition run ends: a context that the command's signal
// capture cancels and, with a positive number of seconds, a time-out.
#pragma once

#include <functional>
#include <string>

#include "internal/base/chan.h"

namespace cw::cmd {

struct runLimit {
  Context Ctx;                        // the run's context
  std::function<void()> Cancel;       // ends the run (what a signal calls)
  std::function<void()> StopTimeout;  // releases the time-out; nothing without one
  // "seconds" with a time-out, "eof" without, fixed here whatever actually
  // ends the run.
  std::string Reason;
};

// seconds of 0 or less: no time-out. A limit the clock cannot hold
// saturates at a century instead of wrapping into the past.
runLimit newRunLimit(double seconds);

}  // namespace cw::cmd
