// A line logger: every message becomes one line on its sink, led by an
// optional prefix and, with DateTime, the local date and time
// ("2026/09/21 15:39:48 "). Safe for concurrent use; lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace cw {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // gets whole lines, newline included
  enum Flags : unsigned { None = 0, DateTime = 1 };

  Logger(Sink sink, unsigned flags, std::string prefix = "");

  // Writes msg as one line (a line break is added unless msg ends in one).
  void Print(std::string_view msg);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }

 private:
  Sink sink_;
  unsigned flags_;
  std::string prefix_;
  std::mutex mu_;
};

// A logger on standard error with the date and time and no prefix.
std::shared_ptr<Logger> StdErrLogger();

}  // namespace cw
