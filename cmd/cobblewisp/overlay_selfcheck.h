// The overlay command's self-check: one JSON report of the overlay window
// and the run, printed once after a delay (and optionally stored in a
// file); then the run or the demo ends, with its own status.
//
// Threading: a selfCheckTask reports from a thread of its own; whatever its
// builder reads must be safe to read from there (the overlay's state and
// rectangle dump, the engine's source description, the hit counter).
// Ownership: the task is joined when it is destroyed; a task destroyed
// before its delay has passed reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/overlay/state.h"

namespace cw::cmd {

// The report, its members in the order of its JSON keys.
struct overlaySelfCheck {
  bool OK = true;
  std::string Version;
  std::string Library;
  std::string Device;
  std::string Source;
  int64_t Hits = 0;
  double Seconds = 0;
  overlay::State Overlay;
  std::string ConfigPath;
  std::string DumpPath;                     // left out when empty
  std::optional<overlay::RectDump> RectDump;  // left out when absent

  // Indented by two spaces; when the document cannot be encoded, the
  // object {"ok":false,"error":<the reason>} in its place.
  std::string Encode() const;
};

// Prints "--- overlay selfcheck ---" and the document on standard output;
// with a dump path that is not blank, also writes it there (its directory
// made first). A file error is reported on standard error only.
void writeSelfCheck(const std::string& dumpPath, const overlaySelfCheck& doc);

class selfCheckTask {
 public:
  // After delayMs, build() is called and its report written with dumpPath;
  // then done() (which ends the run).
  selfCheckTask(int64_t delayMs, std::function<overlaySelfCheck()> build, std::string dumpPath,
                std::function<void()> done);
  ~selfCheckTask() = default;  // the jthread asks the wait to end and joins

 private:
  std::jthread task_;
};

}  // namespace cw::cmd
