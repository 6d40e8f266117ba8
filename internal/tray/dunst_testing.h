// dunst, the notification daemon of the tests: on the private session bus
// of scripts/services/dbus.sh and the test display, with a configuration of
// the test's own, and the balloons it showed read back through dunstctl.
// Header-only; used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"

namespace cw::tray::testing {

// The private bus only: never the user's own session.
#define CW_REQUIRE_PRIVATE_BUS()                                                                         \
  do {                                                                                                   \
    const char* bus = std::getenv("CW_TEST_BUS");                                                        \
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");                                          \
    if (!bus || !addr || std::string(bus) != addr)                                                       \
      CW_SKIP_OR_FAIL("no private session bus: run through scripts/test.sh (scripts/services/dbus.sh)"); \
    CW_REQUIRE_TOOL("dunst");                                                                            \
  } while (0)

// One balloon as dunst's history keeps it.
struct Balloon {
  std::string Summary, Body, AppName;
};

class Dunst {
 public:
  // Starts dunst with its configuration in dir; markup: "full" (the daemon
  // reads markup in bodies) or "no"; closeAfterS: the seconds a balloon
  // stays on the screen (0: dunst's own default). ok() once it holds the
  // bus name.
  explicit Dunst(const std::string& dir, const std::string& markup = "full", int closeAfterS = 0) {
    std::string rc = "[global]\n    markup = " + markup +
                     "\n    font = WenQuanYi Micro Hei 11\n"
                     "    width = 420\n    origin = top-right\n    offset = 12x12\n";
    if (closeAfterS > 0) {
      for (const char* urgency : {"low", "normal", "critical"})
        rc += std::string("[urgency_") + urgency + "]\n    timeout = " + std::to_string(closeAfterS) + "\n";
    }
    if (!WriteFile(dir + "/dunstrc", rc)) return;
    proc_ = std::make_unique<cw::testing::Background>(std::vector<std::string>{"dunst", "-config", dir + "/dunstrc"});
    if (!proc_->ok()) return;
    up_ = cw::testing::WaitFor([] { return cw::testing::ShellOutput("dunstctl is-paused 2>/dev/null").starts_with("false"); },
                               std::chrono::seconds(5));
  }
  bool ok() const { return up_; }

  // The balloons on the screen now.
  static int Displayed() { return std::atoi(cw::testing::ShellOutput("dunstctl count displayed").c_str()); }

  // Every balloon shown since the start, newest first: those on the screen
  // are put away into the history first. A balloon replaced by the next of
  // the same sender while on the screen is not kept.
  static std::vector<Balloon> Balloons() {
    cw::testing::Shell("dunstctl close-all");
    std::vector<Balloon> out;
    auto v = json::Parse(cw::testing::ShellOutput("dunstctl history"));
    const json::Value* data = v ? v->Find("data") : nullptr;
    if (!data || data->Items().empty()) return out;
    auto field = [](const json::Value& n, const char* name) {
      const json::Value* f = n.Find(name);
      const json::Value* d = f ? f->Find("data") : nullptr;
      return d ? d->AsString() : std::string();
    };
    for (const json::Value& n : data->Items()[0].Items())
      out.push_back({field(n, "summary"), field(n, "body"), field(n, "appname")});
    return out;
  }

  // Waits at most limit for a balloon titled summary; the body of the
  // newest one, or nullopt.
  static std::optional<std::string> WaitBalloon(const std::string& summary,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<std::string> body;
    cw::testing::WaitFor(
        [&] {
          for (const Balloon& b : Balloons()) {
            if (b.Summary != summary) continue;
            body = b.Body;
            return true;
          }
          return false;
        },
        limit);
    return body;
  }

 private:
  std::unique_ptr<cw::testing::Background> proc_;
  bool up_ = false;
};

}  // namespace cw::tray::testing
