// The live hub and its routes against a real server on 127.0.0.1: real-time
// replays of a recording with stored effects followed on the event stream,
// the one-session rule, stopping (also by force, with a source that ignores
// cancellation), stalled subscribers, start failures and their hooks, the
// session's thresholds, the hub's records and the shutdown of open streams.
#include "internal/server/live_hub.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "internal/base/format.h"
#include "internal/server/live_testing.h"

namespace cw::server {
namespace {

using namespace testing;

// ------------------------------------------------------------ test sources

// Delivers nothing until stopped.
class quietSource : public live::FrameSource {
 public:
  live::BlockQueue& Frames() override { return ch; }
  Status Start() override { return {}; }
  Status Stop() override {
    ch.Close();
    return {};
  }
  live::BlockQueue ch{4};
};

// Ignores cancellation: Stop returns only once the test releases it.
class stuckSource : public live::FrameSource {
 public:
  stuckSource(std::shared_ptr<Signal> release, std::shared_ptr<Signal> gone)
      : release_(std::move(release)), gone_(std::move(gone)) {}
  ~stuckSource() override { gone_->Raise(); }
  live::BlockQueue& Frames() override { return ch; }
  Status Start() override { return {}; }
  Status Stop() override {
    release_->Wait();
    ch.Close();
    return {};
  }
  live::BlockQueue ch{4};

 private:
  std::shared_ptr<Signal> release_, gone_;
};

// Paced like loopback capture: one 20 ms block per 20 ms into a queue of
// 32, dropping (and counting) a block the engine has not taken in time.
class pacedSource : public live::FrameSource, public live::DropReporter {
 public:
  explicit pacedSource(std::vector<float> x) : pcm_(std::make_shared<const std::vector<float>>(std::move(x))) {}
  ~pacedSource() override { (void)Stop(); }
  live::BlockQueue& Frames() override { return ch; }
  Status Start() override {
    pump_ = std::jthread([this](std::stop_token st) {
      const auto t0 = Clock::now();
      for (size_t off = 0, k = 0; off < pcm_->size() && !st.stop_requested(); off += 960, k++) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_until(lk, st, t0 + std::chrono::milliseconds(20 * k), [] { return false; });
        if (!ch.TrySend(live::Block(pcm_, off, std::min<size_t>(960, pcm_->size() - off)))) dropped_++;
      }
      ch.Close();
    });
    return {};
  }
  Status Stop() override {
    if (pump_.joinable()) {
      pump_.request_stop();
      pump_.join();
    }
    ch.Close();
    return {};
  }
  int64_t Dropped() const override { return dropped_; }
  live::BlockQueue ch{32};

 private:
  std::shared_ptr<const std::vector<float>> pcm_;
  std::atomic<int64_t> dropped_{0};
  std::jthread pump_;
};

// The starter of these tests: the "wav" text names a test source, anything
// else goes to the server's own sources. Every request is kept.
struct testStarter {
  std::mutex mu;
  std::vector<LiveConfig> seen;
  std::shared_ptr<Signal> release = std::make_shared<Signal>();
  std::shared_ptr<Signal> gone = std::make_shared<Signal>();
  Signal entered, proceed;  // "slow": holds the start inside its preparation
  std::string pacedPath;

  LiveStarter fn() {
    return [this](const LiveConfig& c) -> Result<live::FrameSourcePtr> {
      {
        std::lock_guard lk(mu);
        seen.push_back(c);
      }
      if (c.WAV == "quiet") return live::FrameSourcePtr(std::make_shared<quietSource>());
      if (c.WAV == "stuck") return live::FrameSourcePtr(std::make_shared<stuckSource>(release, gone));
      if (c.WAV == "null") return live::FrameSourcePtr();
      if (c.WAV == "fail") return Fail("打不开测试音源");
      if (c.WAV == "slow") {
        entered.Raise();
        proceed.Wait();
        return live::FrameSourcePtr(std::make_shared<quietSource>());
      }
      if (c.WAV == "paced") {
        auto x = wav::ReadFile(pacedPath);
        if (!x) return Fail(x.error());
        std::vector<float> mono(x->Samples.begin(), x->Samples.end());
        return live::FrameSourcePtr(std::make_shared<pacedSource>(std::move(mono)));
      }
      return defaultLiveSource(c);
    };
  }
};

// The onLive hook's calls.
struct hookLog {
  std::mutex mu;
  std::vector<bool> calls;
  LiveHook fn() {
    return [this](bool on) {
      std::lock_guard lk(mu);
      calls.push_back(on);
    };
  }
  std::vector<bool> get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class LiveHubTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    if (HasFatalFailure()) return;
    starter_.pacedPath = rec_;
    restart([this](ServerOptions& o) { o.NewLiveSource = starter_.fn(); });
    srv_->SetAudioFeed(nullptr, hooks_.fn());
  }
  static std::string wavBody(const std::string& what) { return R"({"wav":")" + what + R"("})"; }

  testStarter starter_;
  hookLog hooks_;
};

// ------------------------------------------------------------------- tests

TEST_F(LiveHubTest, StreamOpenedWhileIdle) {
  sseClient c(port_);
  ASSERT_TRUE(c.waitFor([](const auto& es) { return es.size() >= 3; }));
  auto es = c.events();
  EXPECT_EQ(es[0].event, "");
  EXPECT_EQ(es[0].data, "retry: 1000");
  EXPECT_EQ(es[1].event, "hello");
  auto hello = json::Parse(es[1].data).value();
  EXPECT_FALSE(at(hello, "running").AsBool());
  EXPECT_EQ(hello.Find("tick"), nullptr);
  EXPECT_EQ(at(hello, "tickMs").Raw(), "50");
  EXPECT_EQ(at(hello, "topN").Raw(), "8");
  EXPECT_EQ(at(hello, "fingerprint").AsString(), dsp::DefaultParams().Fingerprint().value());
  EXPECT_EQ(es[1].data.substr(0, 10), R"({"device":)");  // keys in ascending order
  EXPECT_EQ(es[2].event, "state");
  EXPECT_EQ(es[2].data, R"({"running":false})");
  const std::string head = c.head();
  EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;
  EXPECT_EQ(at(liveState(), "subscribers").Raw(), "1");
}

TEST_F(LiveHubTest, RealtimeReplayOnTheEventStream) {
  sseClient c(port_);
  ASSERT_TRUE(c.waitForEvent("state"));
  auto r = post("/api/live/start", replayBody(true));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto started = parse(*r);
  EXPECT_TRUE(at(started, "running").AsBool());
  EXPECT_EQ(at(started, "sourceKind").AsString(), "file");
  EXPECT_TRUE(at(started, "realtimeSource").AsBool());
  EXPECT_EQ(at(started, "library").AsString(), store_->Path());
  EXPECT_EQ(at(started, "index").AsString(), dir_ + "/data/index.bin");
  EXPECT_EQ(at(started, "indexItems").Raw(), "2");
  EXPECT_EQ(at(at(started, "thresholds"), "aaaaaaaa").Raw(), "0.6");
  EXPECT_EQ(at(at(started, "thresholds"), "bbbbbbbb").Raw(), "0.75");

  // A stream opened during the session finds the last tick in its hello.
  ASSERT_TRUE(c.waitForEvent("tick"));
  sseClient late(port_);
  ASSERT_TRUE(late.waitForEvent("hello"));
  EXPECT_NE(late.events()[1].data.find(R"("tick":{"t":)"), std::string::npos);

  ASSERT_TRUE(c.waitForEvent("state", R"("running":false)", 15s) &&
              c.waitFor([](const auto& es) { return sseClient::countOf(es, "state", R"("running":false)") == 2; },
                        15s));
  auto es = c.events();
  std::cout << "---- event stream of a real-time replay\n" << c.transcript() << "---- end\n";

  ASSERT_EQ(es[3].event, "state");
  auto st = json::Parse(es[3].data).value();
  EXPECT_TRUE(at(st, "running").AsBool());
  EXPECT_EQ(at(st, "source").AsString(), at(started, "source").AsString());
  EXPECT_EQ(es.back().data, R"({"error":"","running":false})");
  double lastMs = -1;
  int ticks = 0;
  std::vector<json::Value> hits;
  for (const auto& e : es) {
    if (e.event == "tick") {
      auto t = json::Parse(e.data).value();
      EXPECT_GE(at(t, "audioMs").AsDouble(), lastMs);
      lastMs = at(t, "audioMs").AsDouble();
      EXPECT_TRUE(at(at(t, "stats"), "running").AsBool());
      ticks++;
    }
    if (e.event == "event") hits.push_back(json::Parse(e.data).value());
  }
  EXPECT_GT(ticks, 20);
  ASSERT_FALSE(hits.empty());
  const json::Value& hit = hits[0];
  EXPECT_EQ(at(hit, "id").AsString(), "aaaaaaaa");
  EXPECT_EQ(at(hit, "name").AsString(), "鸣叫｜3×2 甲 / 2×2 乙");
  EXPECT_EQ(at(hit, "hint").AsString(), "鸣叫｜3×2 甲 / 2×2 乙");
  EXPECT_EQ(at(hit, "className").AsString(), "鸣叫");
  EXPECT_EQ(at(hit, "iconUrl").AsString(), "/api/items/aaaaaaaa/icon.png");
  const auto& hints = at(hit, "displayHints").Items();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_TRUE(HasPrefix(at(hints[0], "iconUrl").AsString(), "/api/items/aaaaaaaa/hints/0/icon.png?v="));
  EXPECT_EQ(hints[1].Find("iconUrl"), nullptr);
  EXPECT_GT(at(hit, "score").AsDouble(), 0.6);
  EXPECT_GT(at(hit, "audioMs").AsDouble(), 300);

  auto end = liveState();
  EXPECT_FALSE(at(end, "running").AsBool());
  EXPECT_FALSE(at(at(end, "stats"), "running").AsBool());
  EXPECT_EQ(at(end, "eventCount").AsDouble(), double(hits.size()));
  EXPECT_EQ(at(at(end, "events").Items()[0], "id").AsString(), at(hits.back(), "id").AsString());
  EXPECT_EQ(at(end, "thresholds").Raw(), "{}");  // no engine any more
  EXPECT_EQ(at(at(end, "match"), "defaultThreshold").Raw(), "0");
  EXPECT_FALSE(at(end, "tick").IsNull());
  EXPECT_EQ(end.Find("error"), nullptr);
  EXPECT_TRUE(logged("[live] 会话结束: <nil>"));
  EXPECT_NE(logText().find("[live] 开始: 源=文件回放 recording.wav"), std::string::npos);
  EXPECT_NE(logText().find("[live] 命中 鸣叫｜3×2 甲 / 2×2 乙（aaaaaaaa）分数 "), std::string::npos);
}

TEST_F(LiveHubTest, OneSessionAtATimeAlsoWhilePreparing) {
  // Preparing: the first start waits inside its starter.
  std::thread first([&] {
    auto r = post("/api/live/start", wavBody("slow"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  });
  ASSERT_TRUE(starter_.entered.WaitFor(10s));
  auto second = post("/api/live/start", replayBody(true));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(errorOf(*second), "实时识别已经在运行（先 POST /api/live/stop）");
  EXPECT_FALSE(at(liveState(), "running").AsBool());  // a start in preparation is not shown as running
  starter_.proceed.Raise();
  first.join();

  // Running: refused again, the session untouched.
  auto third = post("/api/live/start", wavBody("quiet"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 409);
  EXPECT_EQ(errorOf(*third), "实时识别已经在运行（先 POST /api/live/stop）");
  auto st = liveState();
  EXPECT_TRUE(at(st, "running").AsBool());
  EXPECT_EQ(st.Find("error"), nullptr);
  EXPECT_EQ(starter_.seen.size(), 1u);
  auto stopped = post("/api/live/stop");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(at(parse(*stopped), "running").AsBool());
}

TEST_F(LiveHubTest, StopEndsTheReplayAndCallsTheHook) {
  std::atomic<int64_t> fed{0};
  srv_->SetAudioFeed([&](std::span<const float> b) { fed += int64_t(b.size()); }, hooks_.fn());
  sseClient c(port_);
  ASSERT_TRUE(c.waitForEvent("state"));
  auto r = post("/api/live/start", replayBody(true));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  ASSERT_TRUE(c.waitForEvent("tick"));
  const auto t0 = Clock::now();
  auto stopped = post("/api/live/stop");
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  auto st = parse(*stopped);
  EXPECT_FALSE(at(st, "running").AsBool());
  EXPECT_EQ(st.Find("error"), nullptr);
  EXPECT_LT(at(at(st, "stats"), "audioSeconds").AsDouble(), 1.9);  // ended before the recording did
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(c.waitForEvent("state", R"({"error":"","running":false})"));
  EXPECT_GT(fed.load(), 0);
  ASSERT_TRUE(c.waitFor([&](const auto&) { return hooks_.get().size() == 2; }));
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true, false}));

  // With nothing running, stop answers the state at once and publishes nothing.
  const size_t before = c.events().size();
  auto again = post("/api/live/stop");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(at(parse(*again), "running").AsBool());
  EXPECT_EQ(c.events().size(), before);
}

TEST_F(LiveHubTest, ForcedEndLeavesTheLateTaskPowerless) {
  sseClient c(port_);
  ASSERT_TRUE(c.waitForEvent("state"));
  auto stateMessages = [&] { return sseClient::countOf(c.events(), "state"); };

  // 1. Forced end, and the late task ends while no session runs: only the hook hears of it.
  ASSERT_EQ(post("/api/live/start", wavBody("stuck"))->status, 200);
  ASSERT_TRUE(c.waitForEvent("state", R"("running":true)"));
  auto t0 = Clock::now();
  auto stopped = post("/api/live/stop");
  auto took = Clock::now() - t0;
  ASSERT_TRUE(stopped);
  auto st = parse(*stopped);
  EXPECT_FALSE(at(st, "running").AsBool());
  EXPECT_EQ(st.Find("error"), nullptr);
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(logged("[live] 停止超时，已强制结束会话"));
  EXPECT_EQ(stateMessages(), 2u);  // hello's and the start's: the forced end publishes nothing
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true}));
  starter_.release->Raise();
  ASSERT_TRUE(starter_.gone->WaitFor(10s));
  // The hook runs after the task has ended, so it may lag the task's own end.
  ASSERT_TRUE(c.waitFor([&](const auto&) { return hooks_.get().size() == 2; }));
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true, false}));
  EXPECT_EQ(stateMessages(), 2u);
  EXPECT_EQ(logText().find("[live] 会话结束"), std::string::npos);

  // 2. The late task ends while a newer session runs: it changes nothing at all.
  starter_.release = std::make_shared<Signal>();
  starter_.gone = std::make_shared<Signal>();
  ASSERT_EQ(post("/api/live/start", wavBody("stuck"))->status, 200);
  ASSERT_EQ(post("/api/live/stop")->status, 200);
  ASSERT_EQ(post("/api/live/start", wavBody("quiet"))->status, 200);
  ASSERT_TRUE(c.waitFor([](const auto& es) { return sseClient::countOf(es, "state") == 4; }));
  starter_.release->Raise();
  ASSERT_TRUE(starter_.gone->WaitFor(10s));
  EXPECT_TRUE(at(liveState(), "running").AsBool());
  EXPECT_EQ(stateMessages(), 4u);
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true, false, true, true}));

  ASSERT_EQ(post("/api/live/stop")->status, 200);
  EXPECT_TRUE(c.waitForEvent("state", R"({"error":"","running":false})"));
  // The final state is published before the hook hears of the end.
  ASSERT_TRUE(c.waitFor([&](const auto&) { return hooks_.get().size() == 5; }));
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true, false, true, true, false}));
}

TEST_F(LiveHubTest, TheServerMayGoBeforeALateTask) {
  ASSERT_EQ(post("/api/live/start", wavBody("stuck"))->status, 200);
  ASSERT_EQ(post("/api/live/stop")->status, 200);  // ended by force
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(srv_->Shutdown(ctx));
  cancel();
  thread_.join();
  srv_.reset();
  starter_.release->Raise();
  ASSERT_TRUE(starter_.gone->WaitFor(10s));
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true}));  // no server to report to any more
}

TEST_F(LiveHubTest, StalledSubscribersLoseMessagesNotAudio) {
  liveSubPtr stalled = srv_->live().subscribe();  // never read
  sseClient slow(port_, 2048);
  ASSERT_TRUE(slow.waitForEvent("state"));
  slow.pause();
  auto r = post("/api/live/start", R"({"wav":"paced","tickMs":1})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  ASSERT_TRUE(idle(15s));

  auto st = liveState();
  const auto& stats = at(st, "stats");
  EXPECT_EQ(at(stats, "dropped").Raw(), "0");  // the engine kept up with the source
  EXPECT_EQ(at(stats, "audioSeconds").AsDouble(), 2.0);
  const double ticks = at(stats, "ticks").AsDouble();
  EXPECT_GT(ticks, 300);
  // The stalled queue kept the first 64 messages, in order; the rest of its
  // share (every tick, hit and the closing state) was counted as lost.
  ASSERT_EQ(stalled->ch.Size(), 64u);
  auto first = stalled->ch.TryRecv();
  EXPECT_EQ(first->event, "state");
  double last = -1;
  for (int i = 1; i < 64; i++) {
    auto m = stalled->ch.TryRecv();
    ASSERT_TRUE(m);
    if (m->event != "tick") continue;
    const double ms = at(json::Parse(*m->data).value(), "audioMs").AsDouble();
    EXPECT_GT(ms, last);
    last = ms;
  }
  const double offered = 1 + ticks + at(st, "eventCount").AsDouble() + 1;
  EXPECT_GE(at(st, "droppedByBackpressure").AsDouble(), offered - 64);

  // The stalled stream client reads again: what it has got arrives in order.
  slow.resume();
  ASSERT_TRUE(slow.waitFor([](const auto& es) { return sseClient::countOf(es, "tick") > 10; }));
  last = -1;
  for (const auto& e : slow.events())
    if (e.event == "tick") {
      const double ms = at(json::Parse(e.data).value(), "audioMs").AsDouble();
      EXPECT_GT(ms, last);
      last = ms;
    }
  srv_->live().unsubscribe(stalled);
}

TEST_F(LiveHubTest, StartFailuresAreAnsweredAndShown) {
  const std::string fifo = dir_ + "/pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missingLib = dir_ + "/elsewhere/none.cwz";
  struct Case {
    std::string body;
    int status;
    std::string error;
    bool shown;  // the text becomes the state's "error"
  } cases[] = {
      {R"({"library":")" + missingLib + R"(","wav":"quiet"})", 400,
       "准备索引失败: 音效库文件 " + missingLib + " 不存在（不会新建库文件）", true},
      {R"({"library":")" + dir_ + R"(","wav":"quiet"})", 400, "准备索引失败: 音效库 " + dir_ + " 不是普通文件",
       true},
      {R"({"wav":")" + fifo + R"("})", 400, "读取音频文件失败: " + fifo + " 不是普通文件", true},
      {R"({"wav":"/dev/zero"})", 400, "读取音频文件失败: /dev/zero 不是普通文件", true},
      {R"({"wav":"fail"})", 400, "打不开测试音源", true},
      {R"({"wav":"null"})", 400, "live: 需要音频源或预置帧", true},
      {R"({"topN":"8"})", 400, "JSON 解析失败: json: cannot unmarshal string into field topN of type int", false},
      {"{", 400, "JSON 解析失败: unexpected end of JSON input", false},
      {"{\"device\":\"" + std::string(1 << 20, 'x') + "\"}", 413, "读取请求体失败: 文件超过上限 1048576 字节", false},
  };
  for (const auto& k : cases) {
    auto r = post("/api/live/start", k.body);
    ASSERT_TRUE(r) << k.body.substr(0, 60);
    EXPECT_EQ(r->status, k.status) << k.body.substr(0, 60);
    EXPECT_EQ(errorOf(*r), k.error);
    auto st = liveState();
    EXPECT_FALSE(at(st, "running").AsBool());
    if (k.shown) {
      EXPECT_EQ(at(st, "error").AsString(), k.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));  // a missing library is never created
  // The source that failed to open never reached the hook; the engine that
  // could not be made (no source) was announced and taken back.
  EXPECT_EQ(hooks_.get(), (std::vector<bool>{true, false}));

  // White space only: every default (capture from the default endpoint,
  // which may or may not be there).
  const size_t asked = starter_.seen.size();
  ASSERT_TRUE(post("/api/live/start", " \n\t "));
  ASSERT_EQ(starter_.seen.size(), asked + 1);
  const LiveConfig& last = starter_.seen.back();
  EXPECT_EQ(last.Device + last.Library + last.WAV, "");
  EXPECT_EQ(last.TopN, 0);
  EXPECT_EQ(last.TickMs, 0);
  EXPECT_FALSE(last.Realtime);
  post("/api/live/stop");
}

TEST_F(LiveHubTest, NoLibraryPathAtAll) {
  restart([this](ServerOptions& o) {
    o.Store = nullptr;
    o.NewLiveSource = starter_.fn();
  });
  auto r = post("/api/live/start", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "没有可用的音效库路径");
  auto st = liveState();
  EXPECT_FALSE(at(st, "running").AsBool());
  EXPECT_EQ(at(st, "error").AsString(), "没有可用的音效库路径");
  EXPECT_TRUE(starter_.seen.empty());
}

TEST_F(LiveHubTest, ThresholdsFollowTheSessionsLibrary) {
  auto thresholds = [&] { return at(liveState(), "thresholds").Raw(); };
  // The store's file: the items' own thresholds, and a changed one reaches the engine.
  ASSERT_EQ(post("/api/live/start", wavBody("quiet"))->status, 200);
  EXPECT_EQ(thresholds(), R"({"aaaaaaaa":0.6,"bbbbbbbb":0.75})");
  EXPECT_EQ(at(liveState(), "match").Raw(),
            R"({"defaultThreshold":0.75,"minMargin":0.05,"silenceDbfs":-60,"cooldownMs":400,"refractoryMs":50})");
  auto patched = send("PATCH", "/api/items/bbbbbbbb", R"({"threshold":0.9})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(patched && patched->status == 200) << (patched ? patched->body : "");
  EXPECT_EQ(thresholds(), R"({"aaaaaaaa":0.6,"bbbbbbbb":0.9})");
  post("/api/live/stop");

  // Another library file: no per-item thresholds at all.
  const std::string other = dir_ + "/other.cwz";
  fs::copy_file(store_->Path(), other);
  ASSERT_EQ(post("/api/live/start", R"({"wav":"quiet","library":")" + other + R"("})")->status, 200);
  EXPECT_EQ(at(liveState(), "library").AsString(), other);
  EXPECT_EQ(thresholds(), R"({"aaaaaaaa":0.75,"bbbbbbbb":0.75})");
  post("/api/live/stop");

  // The store's file without any item threshold above 0: the index's own.
  for (const char* id : {"aaaaaaaa", "bbbbbbbb"})
    ASSERT_TRUE(store_->Update(id, [](library::Item& it) -> Status {
      it.Threshold = 0;
      return {};
    }));
  ASSERT_EQ(post("/api/live/start", wavBody("quiet"))->status, 200);
  EXPECT_EQ(thresholds(), R"({"aaaaaaaa":0.6,"bbbbbbbb":0.9})");
  post("/api/live/stop");
}

TEST_F(LiveHubTest, HubRecordsQueuesAndOverlayForwarding) {
  liveHub& hub = srv_->live();
  hub.refreshLabels();  // what a session's start does
  // A full queue loses the newest message and counts it; the 64 held stay in order.
  liveSubPtr sub = hub.subscribe();
  for (int i = 0; i < 65; i++) hub.publish("n", [&](json::Writer& w) { w.BeginObject().Field("i", i).EndObject(); });
  EXPECT_EQ(at(liveState(), "droppedByBackpressure").Raw(), "1");
  for (int i = 0; i < 64; i++) EXPECT_EQ(*sub->ch.TryRecv()->data, Sprintf(R"({"i":%d})", i));
  hub.unsubscribe(sub);
  EXPECT_TRUE(sub->ch.Closed());
  hub.publish("n", [](json::Writer& w) { w.Float(NAN); });  // nobody left to count a loss for
  EXPECT_EQ(at(liveState(), "droppedByBackpressure").Raw(), "1");
  sub = hub.subscribe();
  hub.publish("n", [](json::Writer& w) { w.Float(NAN); });
  EXPECT_EQ(*sub->ch.TryRecv()->data, R"({"error":"无法序列化"})");
  hub.unsubscribe(sub);

  // The newest 50 hits are kept, newest first; the count goes on.
  for (int i = 0; i < 51; i++) {
    match::Event ev{"bbbbbbbb", "爆裂", double(i), NAN, Now(), -20};
    hub.onEvent(ev);
  }
  auto st = liveState();
  EXPECT_EQ(at(st, "eventCount").Raw(), "51");
  ASSERT_EQ(at(st, "events").Items().size(), 50u);
  EXPECT_EQ(at(at(st, "events").Items()[0], "score").Raw(), "50");
  EXPECT_TRUE(at(at(st, "events").Items()[0], "margin").IsNull());
  EXPECT_EQ(at(at(st, "events").Items()[49], "score").Raw(), "1");

  // A tick of digital silence writes null levels; ranked names are hit labels.
  live::Tick t;
  t.LevelDBFS = -INFINITY;
  t.DenoisedDBFS = NAN;
  t.Top = {{"aaaaaaaa", "鸣叫", {0.5, 3}}};
  t.AudioTime = std::chrono::microseconds(1234567);
  json::Writer w;
  hub.tickToDTO(t).WriteJSON(w);
  auto tick = json::Parse(w.Text()).value();
  EXPECT_TRUE(at(tick, "level").IsNull());
  EXPECT_TRUE(at(tick, "denoised").IsNull());
  EXPECT_EQ(at(tick, "audioMs").Raw(), "1234.567");
  EXPECT_EQ(at(tick, "top").Raw(), R"([{"id":"aaaaaaaa","name":"鸣叫｜3×2 甲 / 2×2 乙","score":0.5,"templateIndex":3}])");
  EXPECT_TRUE(at(tick, "event").IsNull());

  // A hit on the overlay: grid cards with "showAll", else one labelled card.
  auto bridge = std::make_shared<fakeBridge>();
  srv_->SetOverlay(bridge);
  match::Event hit{"aaaaaaaa", "鸣叫", 0.91, 0.2, Now(), -12};
  hub.onEvent(hit);
  config::Config cfg = srv_->currentConfig();
  cfg.Overlay.ShowAll = true;
  srv_->setConfig(cfg);
  hub.onEvent(hit);
  ASSERT_EQ(bridge->hits.size(), 2u);
  EXPECT_EQ(bridge->hits[0].label, "鸣叫｜3×2 甲 / 2×2 乙");
  EXPECT_TRUE(bridge->hits[0].cards.empty());
  const auto& cards = bridge->hits[1].cards;
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Grid, "3×2");
  EXPECT_EQ(cards[1].Grid, "2×2");
  EXPECT_EQ(cards[0].Name, "甲");
  EXPECT_EQ(cards[0].PNG, pngBytes(8, 8));
  EXPECT_TRUE(cards[1].PNG.empty());
  EXPECT_EQ(bridge->hits[1].score, 0.91);

  // A new session starts its hit list afresh but keeps counting losses.
  sub = hub.subscribe();
  for (int i = 0; i < 70; i++) hub.publish("n", [](json::Writer& w) { w.Null(); });
  ASSERT_EQ(post("/api/live/start", wavBody("quiet"))->status, 200);
  st = liveState();
  EXPECT_EQ(at(st, "eventCount").Raw(), "0");
  EXPECT_EQ(at(st, "droppedByBackpressure").Raw(), "8");  // 1 + 6 + the start's "state"
  hub.unsubscribe(sub);
  post("/api/live/stop");
}

TEST_F(LiveHubTest, ALibraryWriteDoesNotHoldUpRecognition) {
  sseClient c(port_);
  ASSERT_TRUE(c.waitForEvent("state"));
  ASSERT_EQ(post("/api/live/start", wavBody("paced"))->status, 200);
  ASSERT_TRUE(c.waitForEvent("tick"));
  // The store's write lock is held (as a save holds it) while the session runs.
  Signal inside, release;
  std::thread writer([&] {
    (void)store_->Update("bbbbbbbb", [&](library::Item&) -> Status {
      inside.Raise();
      release.WaitFor(5s);
      return {};
    });
  });
  ASSERT_TRUE(inside.WaitFor(5s));
  const size_t before = sseClient::countOf(c.events(), "tick");
  EXPECT_TRUE(c.waitFor([&](const auto& es) { return sseClient::countOf(es, "tick") >= before + 10; }, 3s));
  release.Raise();
  writer.join();
  ASSERT_TRUE(idle(10s));
  EXPECT_EQ(at(at(liveState(), "stats"), "dropped").Raw(), "0");
}

TEST_F(LiveHubTest, ShutdownEndsOpenStreamsAtOnce) {
  sseClient c(port_);
  ASSERT_TRUE(c.waitForEvent("state"));
  ASSERT_EQ(post("/api/live/start", replayBody(true))->status, 200);
  ASSERT_TRUE(c.waitForEvent("tick"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  const auto t0 = Clock::now();
  auto st = srv_->Shutdown(ctx);
  const auto took = Clock::now() - t0;
  cancel();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_LT(took, 2s);  // not the whole deadline
  ASSERT_TRUE(c.waitEnded(2s));
  EXPECT_EQ(c.events().back().data, R"({"error":"","running":false})");
}

TEST_F(LiveHubTest, FingerprintWithoutIndexIsTheDefaults) {
  restart([](ServerOptions& o) {
    o.Params = dsp::DefaultParams();
    o.Params.Noise.Method = "highpass";
  });
  auto fp = at(liveState(), "fingerprint").AsString();
  EXPECT_EQ(fp, dsp::DefaultParams().Fingerprint().value());
  EXPECT_NE(fp, srv_->params().Fingerprint().value());
}

}  // namespace
}  // namespace cw::server
