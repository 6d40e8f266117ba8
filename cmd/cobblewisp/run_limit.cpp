/*
 * Layers an optional time-out over a cancellable context, so a run stops at whichever comes first:
 * the parent's end, a signal or the deadline. The console runner hands that context to the engine
 * and reads its counters only after the run has returned.
 */
#include "cmd/cobblewisp/run_limit.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "cmd/cobblewisp/signals.h"

namespace cw::cmd {

bool secondsInRange(double seconds, secondsRule rule) {
  if (std::isnan(seconds)) return false;
  return rule == secondsRule::positive ? seconds > 0 : seconds >= 0;
}

runLimit newRunLimit(double seconds, const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  runLimit r{ctx, cancel, [] {}, "eof"};
  if (seconds > 0) {
    constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
    const double ns = seconds * 1e9;
    // Compared as doubles before the cast, because converting infinity to int64_t is undefined.
    auto [tctx, tcancel] =
        Context::WithTimeout(ctx, std::chrono::nanoseconds(ns < kMaxNs ? int64_t(ns) : int64_t(kMaxNs)));
    r.Ctx = tctx;
    r.StopTimeout = tcancel;
    r.Reason = "seconds";
  }
  return r;
}

consoleRun runOnConsole(live::Engine& eng, double seconds, const Context& parent) {
  runLimit limit = newRunLimit(seconds, parent);
  consoleRun end;
  end.reason = limit.Reason;
  {
    signalCapture signals(limit.Cancel);
    end.run = eng.Run(limit.Ctx);
    end.stats = eng.Stats();
    limit.StopTimeout();
  }
  limit.Cancel();
  return end;
}

}  // namespace cw::cmd
