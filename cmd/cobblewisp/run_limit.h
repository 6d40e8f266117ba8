// How a console recognition run ends: a context that the command's signal
// capture cancels and, with a positive number of seconds, a time-out; and
// the one rule for the --seconds value of every command that takes one.
#pragma once

#include <functional>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/live/engine.h"

namespace cw::cmd {

// What a command's --seconds means.
enum class secondsRule {
  zeroMeansNoLimit,  // live, overlay: 0 runs until the source ends or Ctrl+C
  positive,          // recall, capture: a length that must be above 0
};

// Whether a --seconds value is one the rule allows. A NaN never is: it
// would pass every later comparison as if no limit had been asked for.
bool secondsInRange(double seconds, secondsRule rule);

struct runLimit {
  Context Ctx;                        // the run's context
  std::function<void()> Cancel;       // ends the run (what a signal calls)
  std::function<void()> StopTimeout;  // releases the time-out; nothing without one
  // "seconds" with a time-out, "eof" without, fixed here whatever actually
  // ends the run.
  std::string Reason;
};

// seconds of 0 or less: no time-out. A limit the clock cannot hold
// saturates at a century instead of wrapping into the past. Cancelling
// parent ends the run too.
runLimit newRunLimit(double seconds, const Context& parent = Context::Background());

// How a console run ended.
struct consoleRun {
  Status run;          // Run's result
  live::Stats stats;   // the engine's final counters
  std::string reason;  // the run limit's reason
};

// Runs the engine until its source ends, an interrupt or terminate signal,
// the time-out of seconds (above 0) or the end of parent; the signal
// capture is released before this returns.
consoleRun runOnConsole(live::Engine& eng, double seconds, const Context& parent = Context::Background());

}  // namespace cw::cmd
