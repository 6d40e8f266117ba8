// Runs a function when the scope ends, on every way out: the release of
// what an operation took (a stream to stop, a renderer to close, a signal
// to raise), in reverse order of taking when several are declared.
//
//   ScopeExit stop([&] { (void)source->Stop(); });
#pragma once

#include <utility>

namespace cw {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace cw
