#include "cmd/cobblewisp/dispatch.h"

#include <cstdio>
#include <iostream>

#include "cmd/cobblewisp/commands.h"
#include "internal/base/files.h"
#include "internal/base/format.h"

namespace cw::cmd {
namespace {

using Entry = Status (*)(const Args&);

struct Command {
  const char* word;
  Entry run;
};

// Exact, case-sensitive words; aliases map to the same entry point.
const Command kCommands[] = {
    {"tray", runTray},         {"trayicon", runTray},   {"notify", runTray},
    {"serve", runServe},       {"ui", runServe},        {"web", runServe},
    {"overlay", runOverlay},   {"popup", runOverlay},   {"recall", runRecall},
    {"rewind", runRecall},     {"devices", runDevices}, {"list", runDevices},
    {"capture", runCapture},   {"cap", runCapture},     {"index", runIndex},
    {"idx", runIndex},         {"match", runMatch},     {"identify", runMatch},
    {"live", runLive},         {"realtime", runLive},   {"seed-ruvadidar", runSeedRuvadidar},
    {"merge-ruvadidar", runMergeRuvadidar},
};

bool isTopLevelFlag(const std::string& a) {
  return a == "-h" || a == "-v" || a == "--ver" || a == "--help" || a == "--version";
}

int finish(const Status& st) {
  if (st) return 0;
  std::string line = Sprintf("%s%v\n", std::string(kErrorLabel), st.error());
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return Is(st.error(), ErrPortTaken()) ? kExitPortTaken : 1;
}

}  // namespace

Signal& serveExit() {
  static Signal s;
  return s;
}

std::string exePath() { return ExecutablePath(); }

int dispatch(const std::vector<std::string>& args) {
  serveExit();  // exists from process start
  if (args.empty() || (args[0].starts_with("-") && !isTopLevelFlag(args[0]))) {
    return finish(runTray(args));
  }
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    std::fwrite(usageText().data(), 1, usageText().size(), stdout);
    return 0;
  }
  if (word == "version" || word == "ver" || word == "-v" || word == "--version") {
    printVersion();
    return 0;
  }
  for (const auto& c : kCommands) {
    if (word == c.word) {
      Args rest(args.begin() + 1, args.end());
      return finish(c.run(rest));
    }
  }
  std::string msg = Sprintf("cobblewisp: unknown subcommand %q\n\n%s", word, usageText());
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  return 2;
}

}  // namespace cw::cmd
