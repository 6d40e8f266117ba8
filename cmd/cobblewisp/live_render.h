// The console output of live recognition: a panel redrawn in place on a
// terminal, plain lines otherwise, or one JSON object per line; and the hit
// CSV log.
//
// Threading: every method is called from the thread that runs the engine;
// the renderer holds no lock (its panel notice, posted from any thread, has
// its own). Ownership: it owns the CSV file, which Close flushes and closes.
#pragma once

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/app/hit_csv.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/live/engine.h"
#include "internal/match/engine.h"

namespace cw::cmd {

// A line the panel shows for a few seconds (a recall save's report), posted
// from any thread; the panel's redraw would erase a line printed between
// two panels before anyone read it.
class panelNotice {
 public:
  void Post(std::string text);
  // The text while it is fresh at now, else empty.
  std::string Current(SysTime now) const;

  static constexpr auto kShownFor = std::chrono::seconds(5);

 private:
  mutable std::mutex mu_;
  std::string text_;
  SysTime at_{};
};

class liveRenderer {
 public:
  // Never fails: a CSV that cannot be opened only produces a warning.
  liveRenderer(FILE* w, int topN, bool asJSON, bool quiet, const std::string& csvPath);
  ~liveRenderer();
  liveRenderer(const liveRenderer&) = delete;
  liveRenderer& operator=(const liveRenderer&) = delete;

  void OnTick(const live::Tick& t);
  void OnEvent(const match::Event& e);
  // End of a failed run.
  void Summary(const std::string& reason, const live::Stats& s);
  // End of a run that did not fail; the CSV's write error, if any.
  Status Finish(const std::string& reason, const live::Stats& s);
  void Close();

  bool panel() const { return tty; }
  // The panel's notice line; shared, so that a poster may outlive the renderer.
  std::shared_ptr<panelNotice> Notices() const { return notice; }

 private:
  void drawPanel(const live::Tick& t);
  void writeLine(const json::Writer& jw);
  void out(const std::string& s);

  FILE* w;
  int topN;
  bool asJSON;
  bool quiet;
  bool tty;
  app::hitCSV csv;
  int lines = 0;
  double peakDB;
  SysTime peakAt{};
  std::string lastEvt;
  int64_t csvCount = 0;
  std::shared_ptr<panelNotice> notice = std::make_shared<panelNotice>();
};

// Whether the file is an interactive terminal.
bool isTerminal(FILE* f);

// Text helpers (exposed for tests).
std::string levelOrNegInf(double x);  // 1 decimal, "-inf"
std::string barClamped(int width, double fraction);
int runeWidth(char32_t r);
int dispWidth(const std::string& s);
std::string padDisp(const std::string& s, int width);
std::string truncDisp(const std::string& s, int width);
std::string reasonText(const std::string& reason);
double dbfsPct(double level);
}  // namespace cw::cmd
