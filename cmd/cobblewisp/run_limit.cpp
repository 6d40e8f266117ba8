#include "cmd/cobblewisp/run_limit.h"

#include <chrono>
#include <cstdint>

namespace cw::cmd {

runLimit newRunLimit(double seconds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runLimit r{ctx, cancel, [] {}, "eof"};
  if (seconds > 0) {
    constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
    const double ns = seconds * 1e9;
    auto [tctx, tcancel] =
        Context::WithTimeout(ctx, std::chrono::nanoseconds(ns < kMaxNs ? int64_t(ns) : int64_t(kMaxNs)));
    r.Ctx = tctx;
    r.StopTimeout = tcancel;
    r.Reason = "seconds";
  }
  return r;
}

}  // namespace cw::cmd
