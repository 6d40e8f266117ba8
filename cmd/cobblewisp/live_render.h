// The console output of live recognition: a panel redrawn in place on a
// terminal, plain lines otherwise, or one JSON object per line; and the hit
// CSV log (also the format the overlay command writes).
//
// Threading: every method is called from the thread that runs the engine;
// the renderer holds no lock. Ownership: it owns the CSV file, which Close
// flushes and closes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/live/engine.h"
#include "internal/match/engine.h"

namespace cw::cmd {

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

 private:
  void drawPanel(const live::Tick& t);
  void writeLine(const json::Writer& jw);
  void out(const std::string& s);
  void csvRow(const match::Event& e);
  Status csvFlush();

  FILE* w;
  int topN;
  bool asJSON;
  bool quiet;
  bool tty;
  FILE* csvFile = nullptr;
  std::optional<Error> csvErr;
  int lines = 0;
  double peakDB;
  SysTime peakAt{};
  std::string lastEvt;
  int64_t csvCount = 0;
};

// Whether the file is an interactive terminal.
bool isTerminal(FILE* f);

// Text helpers (exposed for tests).
std::string fmtFloat(double x);       // 4 decimals, "+inf" / "-inf"
std::string levelOrNegInf(double x);  // 1 decimal, "-inf"
std::string barClamped(int width, double fraction);
int runeWidth(char32_t r);
int dispWidth(const std::string& s);
std::string padDisp(const std::string& s, int width);
std::string truncDisp(const std::string& s, int width);
std::string reasonText(const std::string& reason);
double dbfsPct(double level);
// A field of the hit CSV, quoted where needed.
std::string csvField(const std::string& s);
// The CSV's time form: local date and time with milliseconds.
std::string csvTime(SysTime t);
// The hit CSV's header row and one hit's row, each with its line feed; the
// overlay command's log writes the same rows.
std::string hitCSVHeader();
std::string hitCSVRow(const match::Event& e);

}  // namespace cw::cmd
