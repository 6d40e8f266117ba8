// One library gives one set of hits everywhere: a 20 s recording of game
// play replayed against the library it was tried with, through live
// --json, through overlay --wav --csv on the test runner's display, and
// through the management server's event stream, reports the same hits in
// the same order. The library's items carry their own threshold (0.72,
// below the default 0.75), which every path applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/http/listener.h"
#include "internal/library/library.h"
#include "internal/server/live_hub.h"
#include "internal/server/live_testing.h"
#include "internal/server/server.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProgram;

// One hit as every path can report it: the item and its score to four
// decimals (the CSV's precision).
using hit = std::pair<std::string, std::string>;

std::string score4(double s) { return Sprintf("%.4f", s); }

std::string hitsText(const std::vector<hit>& hits) {
  std::string s;
  for (const auto& [id, score] : hits) s += id + " " + score + "\n";
  return s;
}

class LivePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string from = std::string(CW_TESTDATA_DIR) + "/live-paths/";
    // A copy: the index is written beside the library.
    fs::copy_file(from + "library.cwz", lib());
    fs::copy_file(from + "gameplay.wav", rec());
    // The default settings, recall off: no hotkey, no candidates.
    ASSERT_TRUE(WriteFile(cfg(), R"({"recall":{"enabled":false}})"));
  }
  std::string lib() const { return tmp.File("library.cwz"); }
  std::string rec() const { return tmp.File("gameplay.wav"); }
  std::string cfg() const { return tmp.File("config.json"); }

  std::vector<hit> liveHits() {
    auto r = RunProgram({"live", "--wav", rec(), "--library", lib(), "--config", cfg(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<hit> out;
    for (const auto& line : Split(r.out, "\n")) {
      if (line.empty()) continue;
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (!v || v->Find("type")->AsString() != "event") continue;
      const json::Value* e = v->Find("event");
      out.push_back({e->Find("id")->AsString(), score4(e->Find("score")->AsDouble())});
    }
    return out;
  }

  std::vector<hit> overlayHits() {
    const std::string csv = tmp.File("hits.csv");
    auto r = RunProgram(
        {"overlay", "--wav", rec(), "--library", lib(), "--config", cfg(), "--csv", csv, "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<hit> out;
    auto rows = Split(ReadFile(csv).value_or(""), "\n");
    for (size_t i = 1; i < rows.size(); i++) {  // after the header row
      if (rows[i].empty()) continue;
      // Time, id, name, score, margin, level; no name of this library holds a comma.
      auto f = Split(rows[i], ",");
      EXPECT_EQ(f.size(), 6u) << rows[i];
      if (f.size() == 6) out.push_back({f[1], f[3]});
    }
    return out;
  }

  // An in-process server replaying the file unpaced, its hits as the event
  // stream delivers them to a client that subscribed before the start.
  std::vector<hit> serverHits() {
    auto store = library::Open(lib());
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return {};
    server::ServerOptions o;
    o.Store = *store;
    o.Logger = std::make_shared<Logger>([](std::string_view) {}, Logger::None);
    o.Config = config::Default();
    o.ConfigPath = cfg();
    auto srv = server::Server::New(std::move(o));
    auto l = http::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return {};
    const int port = l->Port();
    std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });

    std::vector<hit> out;
    {
      server::testing::sseClient sse(port);
      EXPECT_TRUE(sse.waitForEvent("hello"));
      server::LiveConfig start;
      start.WAV = rec();
      start.TickMs = 500;  // few ticks: the stream's queue never fills
      EXPECT_TRUE(srv->live().start(start));
      // The session's end: "state" with its error text (empty) and running
      // false. The sanitizer build on a loaded machine takes a minute or more.
      EXPECT_TRUE(sse.waitForEvent("state", "{\"error\":\"\",\"running\":false}", 240s));
      for (const auto& e : sse.events()) {
        if (e.event != "event") continue;
        auto v = json::Parse(e.data);
        EXPECT_TRUE(v) << e.data;
        if (v) out.push_back({v->Find("id")->AsString(), score4(v->Find("score")->AsDouble())});
      }
      EXPECT_EQ(srv->live().state().DroppedByBackpressure, 0);
      EXPECT_EQ(srv->live().state().EventCount, int64_t(out.size()));
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)srv->Shutdown(ctx);
    cancel();
    serving.join();
    return out;
  }

  ::cw::testing::TempDir tmp{"cw-live-paths"};
};

TEST_F(LivePaths, OneLibraryGivesOneSetOfHitsEverywhere) {
  CW_REQUIRE_DISPLAY();
  const std::vector<hit> server = serverHits();
  const std::vector<hit> live = liveHits();
  const std::vector<hit> overlay = overlayHits();
  // The recording holds hits scored between an item's own 0.72 and the
  // default 0.75: a path that ignores the item's threshold misses them.
  EXPECT_EQ(server.size(), 8u) << hitsText(server);
  EXPECT_EQ(hitsText(live), hitsText(server));
  EXPECT_EQ(hitsText(overlay), hitsText(server));
}

}  // namespace
}  // namespace cw::cmd
