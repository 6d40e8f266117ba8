/*
 * Builds each message into a complete line in a local string, then hands it to the sink callback
 * under a lock.
 */
#include "internal/base/logger.h"

#include <cstdio>

#include "internal/base/time.h"

namespace cw {

Logger::Logger(Sink sink, unsigned flags, std::string prefix)
    : sink_(std::move(sink)), flags_(flags), prefix_(std::move(prefix)) {}

void Logger::Print(std::string_view msg) {
  std::string line = prefix_;
  if (flags_ & DateTime) line += FormatTime(Now(), "%Y/%m/%d %H:%M:%S ");
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // The sink runs with mu_ held, so it must not print to the same logger.
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

std::shared_ptr<Logger> StdErrLogger() {
  return std::make_shared<Logger>(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
      Logger::DateTime);
}

}  // namespace cw
