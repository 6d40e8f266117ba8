// The live routes on the test runner's private sound server
// (a PulseAudio daemon or PipeWire, scripts/services/): the render endpoints for the device choice,
// live capture of what is played into the sink, a settings patch that moves
// a replay to capture, and the devices answer when no audio server answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/testing.h"
#include "internal/server/live_testing.h"

namespace cw::server {
namespace {

using namespace testing;

using LivePulseTest = LiveTest;

TEST_F(LivePulseTest, DevicesListTheSinks) {
  CW_REQUIRE_PULSE();
  auto r = get("/api/live/devices");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto v = parse(*r);
  EXPECT_EQ(v.Find("error"), nullptr) << r->body;
  bool found = false;
  for (const auto& d : at(v, "devices").Items()) {
    if (at(d, "name").AsString() != "Speakers") continue;
    found = true;
    EXPECT_TRUE(at(d, "default").AsBool());
    EXPECT_EQ(at(d, "id").AsString(), ::cw::testing::TestSink());
  }
  EXPECT_TRUE(found) << r->body;
  Client c(port_);
  auto head = c.Do("HEAD", "/api/live/devices");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(LivePulseTest, CaptureHearsWhatIsPlayed) {
  CW_REQUIRE_PULSE();
  // Only a run whose engine dropped nothing shows what capture hears: one
  // that fell behind (a loaded machine, the sanitizer build) is made again.
  ::cw::testing::UntilACleanRun(::cw::testing::kCleanRuns, [&](int, std::string* spoiled) {
    sseClient c(port_);
    ASSERT_TRUE(c.waitForEvent("state"));
    auto r = post("/api/live/start", R"({"device":"speak"})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto st = parse(*r);
    EXPECT_EQ(at(st, "sourceKind").AsString(), "capture");
    EXPECT_EQ(at(st, "device").AsString(), "Speakers（默认端点）");
    EXPECT_TRUE(HasPrefix(at(st, "source").AsString(), "PulseAudio loopback ")) << at(st, "source").AsString();
    ASSERT_EQ(std::system(("paplay -d " + ::cw::testing::TestSink() + " " + rec_).c_str()), 0);
    // Until the hit, or a tick that counts a dropped block (the run is not
    // judged then, so there is no hit to wait for).
    const std::string hit = R"("id":"aaaaaaaa")";
    auto dropping = [](const std::vector<sseEvent>& es) {
      for (auto it = es.rbegin(); it != es.rend(); ++it) {
        if (it->event != "tick") continue;
        auto t = json::Parse(it->data);
        return t && at(at(*t, "stats"), "dropped").AsDouble() > 0;
      }
      return false;
    };
    (void)c.waitFor([&](const auto& es) { return sseClient::countOf(es, "event", hit) > 0 || dropping(es); }, 10s);
    const bool heard = sseClient::countOf(c.events(), "event", hit) > 0;
    auto stopped = post("/api/live/stop");
    ASSERT_TRUE(stopped);
    auto end = parse(*stopped);
    EXPECT_FALSE(at(end, "running").AsBool());
    EXPECT_TRUE(c.waitForEvent("state", R"({"error":"","running":false})"));
    if (const std::string dropped = at(at(end, "stats"), "dropped").Raw(); dropped != "0") {
      *spoiled = "the engine dropped " + dropped + " blocks";
      return;
    }
    EXPECT_TRUE(heard) << c.transcript().substr(0, 4000);
    EXPECT_GT(at(at(end, "stats"), "audioSeconds").AsDouble(), 1.5);
  });
}

TEST_F(LivePulseTest, PatchedDeviceTurnsAReplayIntoCapture) {
  CW_REQUIRE_PULSE();
  auto r = post("/api/live/start", replayBody(true));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  auto p = send("PATCH", "/api/config", R"({"capture":{"device":"Speakers"}})");
  ASSERT_TRUE(p && p->status == 200) << (p ? p->body : "");
  EXPECT_NE(p->body.find(R"("effects":["采集端点已切换到 \"Speakers\""])"), std::string::npos) << p->body;
  auto st = liveState();
  EXPECT_TRUE(at(st, "running").AsBool());
  EXPECT_EQ(at(st, "sourceKind").AsString(), "capture");
  EXPECT_EQ(at(st, "device").AsString(), "Speakers（默认端点）");
  post("/api/live/stop");
}

TEST_F(LivePulseTest, DevicesWithoutAnAudioServer) {
  cw::testing::ScopedEnv gone("PULSE_SERVER", "unix:" + dir_ + "/no-such-socket");
  auto r = get("/api/live/devices");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto v = parse(*r);
  EXPECT_EQ(at(v, "devices").Raw(), "[]");
  EXPECT_FALSE(at(v, "error").AsString().empty()) << r->body;
}

}  // namespace
}  // namespace cw::server
