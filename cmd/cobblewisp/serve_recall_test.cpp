// The serve host's recall wiring on a real management server: the sink and
// feed it installs, the capture recorder's life around live runs, ensure
// capture and release. Capture is replayed from a file here; the tests of
// the serve command capture from the test runner's audio server.
#include "cmd/cobblewisp/serve_recall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/testing.h"
#include "internal/live/source.h"
#include "internal/server/server_testing.h"
#include "internal/wav/wav.h"

namespace cw::cmd {
namespace {

using namespace std::chrono_literals;
using server::testing::ServerTest;

// Waits up to 5 s for cond.
template <class F>
bool eventually(F cond) {
  return ::cw::testing::WaitFor(cond, 5s);
}

// The candidate WAV files in dir.
size_t wavsIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.path().extension() == ".wav";
  return n;
}

// Capture as the serve host sees it: 20 ms blocks of one level at real
// speed from a named endpoint, until the test ends the stream as the sound
// server would (or the recorder stops it).
class scriptedSource final : public live::FrameSource, public live::ErrorReporter, public live::InfoReporter {
 public:
  scriptedSource(std::string device, float level) : device_(std::move(device)), level_(level) {}
  ~scriptedSource() override { (void)Stop(); }
  live::BlockQueue& Frames() override { return q_; }
  Status Start() override {
    std::lock_guard lk(joinMu_);
    if (!run_.joinable() && !ended_)
      run_ = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested() && !ended_) {
          (void)q_.TrySend(live::Block(std::vector<float>(960, level_)));
          std::this_thread::sleep_for(20ms);
        }
      });
    return {};
  }
  Status Stop() override {
    end(std::nullopt);
    return {};
  }
  bool ended() const { return ended_; }
  // The stream ends by itself, with this error.
  void end(std::optional<Error> e) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(e);
      ended_ = true;
    }
    {
      std::lock_guard lk(joinMu_);
      if (run_.joinable()) run_.join();
    }
    q_.Close();
  }
  std::optional<Error> Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  live::SourceInfo Info() const override {
    live::SourceInfo si;
    si.Kind = "capture";
    si.Detail = "测试采集 " + device_;
    si.Device = device_;
    return si;
  }

 private:
  const std::string device_;
  const float level_;
  live::BlockQueue q_{32};
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::atomic<bool> ended_{false};
  std::mutex joinMu_;
  std::jthread run_;
};

// Capture whose blocks the test hands over one at a time.
class handFed final : public live::FrameSource, public live::InfoReporter {
 public:
  live::BlockQueue& Frames() override { return q_; }
  Status Start() override { return {}; }
  Status Stop() override {
    q_.Close();
    return {};
  }
  live::SourceInfo Info() const override {
    live::SourceInfo si;
    si.Kind = "capture";
    si.Device = "Speakers";
    return si;
  }
  void give(float level, size_t samples) { EXPECT_TRUE(q_.TrySend(live::Block(std::vector<float>(samples, level)))); }

 private:
  live::BlockQueue q_{32};
};

class ServeRecallTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = config::Default();
    settings_.Recall.Dir = dir_ + "/cand";
    settings_.Recall.Seconds = 1;
    settings_.Hotkeys.RecallLabel = "F8";
  }
  void TearDown() override {
    if (wiring_) wiring_->release();
    ServerTest::TearDown();
  }
  // Each opening takes the next endpoint of `endpoints` ({name, level}; a
  // level below 0 fails to open, as every opening does while away_ is
  // set), the last one again once they run out;
  // every opening is counted, the device it was asked for kept, and its
  // source too.
  captureOpener opener(std::vector<std::pair<std::string, float>> endpoints) {
    return [this, endpoints](const std::string& device, const deskapp::recallRecorder& rec, index::IndexPtr ix,
                             deskapp::CaptureEndFunc onEnd) -> Result<deskapp::captureRecorder> {
      const int n = opens_++;
      openedAt_ = std::chrono::steady_clock::now();
      const auto& [name, level] = endpoints[std::min<size_t>(size_t(n), endpoints.size() - 1)];
      return open(device, name, level, rec, std::move(ix), std::move(onEnd));
    };
  }
  // Each opening takes the endpoint the device text names ({name, level}).
  captureOpener byDevice(std::map<std::string, std::pair<std::string, float>> endpoints) {
    return [this, endpoints](const std::string& device, const deskapp::recallRecorder& rec, index::IndexPtr ix,
                             deskapp::CaptureEndFunc onEnd) -> Result<deskapp::captureRecorder> {
      opens_++;
      const auto& [name, level] = endpoints.at(device);
      return open(device, name, level, rec, std::move(ix), std::move(onEnd));
    };
  }
  Result<deskapp::captureRecorder> open(const std::string& device, const std::string& name, float level,
                                        const deskapp::recallRecorder& rec, index::IndexPtr ix,
                                        deskapp::CaptureEndFunc onEnd) {
    {
      std::lock_guard lk(srcMu_);
      devices_.push_back(device);
    }
    if (level < 0 || away_) return Fail("capture: no active audio render endpoint found");
    auto src = std::make_shared<scriptedSource>(name, level);
    {
      std::lock_guard lk(srcMu_);
      sources_.push_back(src);
    }
    return deskapp::StartCaptureRecorderOn(Context::Background(), src, rec, std::move(ix), std::move(onEnd));
  }
  std::vector<std::string> devices() {
    std::lock_guard lk(srcMu_);
    return devices_;
  }
  captureOpener steady(bool fail = false) { return opener({{"Speakers（默认端点）", fail ? -1.0f : 0.25f}}); }
  std::shared_ptr<scriptedSource> source(size_t i) {
    std::lock_guard lk(srcMu_);
    return i < sources_.size() ? sources_[i] : nullptr;
  }
  void startWiring(captureOpener opener, std::vector<std::chrono::milliseconds> delays = {}) {
    auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), std::move(opener),
                                std::move(delays));
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE(*w);
    wiring_ = *w;
  }
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(logMu_);
          log_ += line;
          logCv_.notify_all();
        },
        Logger::None);
  }
  // A save through the API: its status and the candidate or the error.
  std::pair<int, json::Value> trigger() {
    auto r = send("POST", "/api/recall/trigger");
    EXPECT_TRUE(r);
    if (!r) return {0, json::Value()};
    return {r->status, parse(*r)};
  }

  cw::testing::ScopedEnv noDisplay_{"DISPLAY", ""};  // the recall hotkey stays off the shared display
  config::Config settings_;
  std::shared_ptr<serveRecall> wiring_;
  std::atomic<int> opens_{0};
  std::chrono::steady_clock::time_point openedAt_;
  std::mutex srcMu_;
  std::vector<std::shared_ptr<scriptedSource>> sources_;
  std::vector<std::string> devices_;
  std::atomic<bool> away_{false};  // while set, every opening fails
};

TEST_F(ServeRecallTest, RecallOffInstallsNothing) {
  settings_.Recall.Enabled = false;
  auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), steady());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_FALSE(srv_->recallSink());
  EXPECT_FALSE(srv_->audioFeedFn());
  EXPECT_FALSE(srv_->onLiveFn());
  EXPECT_EQ(opens_.load(), 0);
  EXPECT_EQ(serveRecallBanner(nullptr, settings_), "[serve] 回溯保存   : 未启用（config 里 recall.enabled=false）\n");
}

TEST_F(ServeRecallTest, ABadCandidateDirectoryFailsTheStart) {
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  settings_.Recall.Dir = dir_ + "/file/cand";
  auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), steady());
  ASSERT_FALSE(w);
  EXPECT_TRUE(HasPrefix(w.error().Text(), "初始化回溯保存失败: 创建候选项目录 ")) << w.error().Text();
  EXPECT_FALSE(srv_->recallSink());
}

TEST_F(ServeRecallTest, TheSinkSavesWhatCaptureFedAndTheNotifierLogsIt) {
  startWiring(steady());
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_TRUE(wiring_->capturing());
  auto sink = srv_->recallSink();
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->Enabled());
  EXPECT_EQ(sink->RingSeconds(), 1);
  EXPECT_EQ(sink->Dir(), dir_ + "/cand");
  EXPECT_EQ(sink->MaxFiles(), 200);
  EXPECT_EQ(sink->HotkeyStatus(), wiring_->recorder().HotkeyStatus());
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));

  auto r = send("POST", "/api/recall/trigger", "{\"source\":\"测试\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  auto v = parse(*r);
  const json::Value* c = v.Find("candidate");
  EXPECT_EQ(c->Find("source")->AsString(), "测试");
  EXPECT_FALSE(c->Find("silent")->AsBool());
  EXPECT_NEAR(c->Find("peakDbfs")->AsDouble(), -12.04, 0.01);
  const std::string id = c->Find("id")->AsString();
  EXPECT_TRUE(logged(Sprintf("[recall] 已保存候选项 %s（", id))) << logText();
  EXPECT_TRUE(logged("秒，峰值 -12.04 dBFS）"));
  EXPECT_EQ(opens_.load(), 1);  // capture was running: ensure capture opened nothing

  auto wavReply = get("/api/candidates/" + id + ".wav", {{"Range", "bytes=0-43"}});
  ASSERT_TRUE(wavReply);
  EXPECT_EQ(wavReply->status, 206);
  EXPECT_EQ(wavReply->body.substr(0, 4), "RIFF");

  const std::string banner = serveRecallBanner(wiring_.get(), settings_);
  EXPECT_NE(banner.find("[serve] 回溯保存   : " + wiring_->recorder().HotkeyStatus() + "\n"), std::string::npos);
  EXPECT_NE(banner.find("[serve] 候选项目录 : " + dir_ + "/cand（最近 1.0 秒，最多 200 个）\n"), std::string::npos);
  EXPECT_NE(banner.find("[serve] 回溯采集   : 系统默认渲染端点。实时识别运行时由识别链路写入缓冲，避免和采集抢同一个耳机端点\n"),
            std::string::npos);
  EXPECT_TRUE(HasSuffix(banner, "[serve] 内部触发   : POST /api/recall/trigger（不需要按键）\n")) << banner;
}

TEST_F(ServeRecallTest, LiveRunsStopCaptureAndItComesBack150msAfterTheLastOne) {
  startWiring(steady());
  auto hook = srv_->onLiveFn();
  ASSERT_TRUE(hook);
  hook(true);
  EXPECT_FALSE(wiring_->capturing());
  // While live recognition feeds the ring, ensure capture opens nothing.
  EXPECT_TRUE(wiring_->ensureCapture());
  EXPECT_EQ(opens_.load(), 1);

  // Stop, start and stop again 100 ms apart: only the last stop restarts
  // capture, and not before 150 ms have passed after it.
  hook(false);
  hook(true);
  std::this_thread::sleep_for(100ms);
  hook(false);
  const auto lastStop = std::chrono::steady_clock::now();
  // Until capture takes over, the ring holds the run's audio up to its end.
  EXPECT_TRUE(wiring_->ready());
  ASSERT_TRUE(eventually([&] { return wiring_->capturing(); }));
  EXPECT_EQ(opens_.load(), 2);
  EXPECT_GE(openedAt_ - lastStop, 150ms);

  // After release nothing restarts it.
  hook(true);
  hook(false);
  wiring_->release();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(wiring_->capturing());
  EXPECT_EQ(opens_.load(), 2);
}

TEST_F(ServeRecallTest, ACaptureThatCannotOpenIsReportedAndSavesAreRefused) {
  startWiring(steady(true), {10ms, 10ms});
  EXPECT_TRUE(logged("[serve] 回溯采集未能启动（capture: no active audio render endpoint found）；候选项收件箱仍可用，"
                     "但需要实时识别正在采音才能保存新片段"));
  // A failed start is tried again, a bounded number of times.
  const std::string gaveUp = "[serve] 回溯采集重新打开采集端点；试了 2 次都没能重新打开（capture: no active audio render "
                             "endpoint found），现在没有在录音：保存会被拒绝，下次保存时再试";
  ASSERT_TRUE(logged(gaveUp)) << logText();
  EXPECT_EQ(opens_.load(), 3);
  EXPECT_FALSE(wiring_->capturing());
  auto st = wiring_->ensureCapture();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "回溯采集未启动");
  EXPECT_EQ(opens_.load(), 4);

  // Through the server: the failure is logged, and the save refused with
  // its reason; every refusal while nothing is being reopened starts
  // another round.
  ASSERT_TRUE(eventually([&] { return opens_.load() == 6; }));
  auto [status, v] = trigger();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(v.Find("error")->AsString(),
            "回溯采集没有在录音：打不开采集端点（capture: no active audio render endpoint found），正在重新打开");
  EXPECT_TRUE(logged("[api] 回溯保存的采集兜底启动失败: 回溯采集未启动"));
  ASSERT_TRUE(eventually([&] { return opens_.load() >= 7; }));
  EXPECT_TRUE(wavsIn(dir_ + "/cand") == 0);

  // A live run's feed is what the ring then holds, and it is saved.
  auto hook = srv_->onLiveFn();
  auto feed = srv_->audioFeedFn();
  ASSERT_TRUE(hook && feed);
  hook(true);
  feed(std::vector<float>(9600, 0.5f));
  std::tie(status, v) = trigger();
  EXPECT_EQ(status, 201) << v.Find("error");
}

// The default output changes (or the device goes): the stream ends by
// itself. Its audio is dropped at once, a save is refused with the reason
// until the capture is open again on the new output, one log line says what
// ended and what is recorded now, and the next save holds the new output's
// audio alone.
TEST_F(ServeRecallTest, AStreamThatEndsIsReopenedAndOnlyNewAudioIsSaved) {
  startWiring(opener({{"Speakers（默认端点）", 0.5f}, {"Other（默认端点）", 0.25f}}), {1000ms});
  auto sink = srv_->recallSink();
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  auto [status, v] = trigger();
  ASSERT_EQ(status, 201);
  EXPECT_EQ(v.Find("candidate")->Find("peakDbfs")->AsDouble(), -6.02);

  source(0)->end(Error("default sink changed from speakers to other"));
  ASSERT_TRUE(eventually([&] { return !wiring_->capturing(); }));
  EXPECT_EQ(sink->CoverSeconds(), 0);
  const std::string why =
      "回溯采集没有在录音：Speakers（默认端点） 的音频流已结束（default sink changed from speakers to other），正在重新打开";
  std::tie(status, v) = trigger();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(v.Find("error")->AsString(), why);
  auto hotkey = wiring_->recorder().Save("hotkey");  // the hotkey's save, as F8 makes it
  ASSERT_FALSE(hotkey);
  EXPECT_EQ(hotkey.error().Text(), why);
  EXPECT_EQ(wavsIn(dir_ + "/cand"), 1u);

  ASSERT_TRUE(logged("[serve] 回溯采集的音频流已结束：Speakers（默认端点）（default sink changed from speakers to "
                     "other）；现在录制 Other（默认端点）"))
      << logText();
  EXPECT_TRUE(wiring_->capturing());
  EXPECT_EQ(opens_.load(), 2);
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  std::tie(status, v) = trigger();
  ASSERT_EQ(status, 201);
  const json::Value* c = v.Find("candidate");
  EXPECT_EQ(c->Find("peakDbfs")->AsDouble(), -12.04);  // the new output's level alone
  EXPECT_LE(c->Find("seconds")->AsDouble(), 1);
}

// A configured device that stays away is tried the given number of times
// and no other is opened meanwhile; the next save tries again and finds it
// back.
TEST_F(ServeRecallTest, ADeviceThatStaysAwayIsTriedAgainAtTheNextSave) {
  startWiring(opener({{"USB Headset", 0.5f}, {"", -1}, {"", -1}, {"USB Headset", 0.25f}}), {10ms, 10ms});
  auto sink = srv_->recallSink();
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.2; }));
  ASSERT_EQ(trigger().first, 201);  // the server's ensure capture has had its one run

  source(0)->end(Error("stream on headset.monitor: Entity killed"));
  ASSERT_TRUE(logged("[serve] 回溯采集的音频流已结束：USB Headset（stream on headset.monitor: Entity killed）；试了 2 "
                     "次都没能重新打开（capture: no active audio render endpoint found），现在没有在录音：保存会被拒绝，"
                     "下次保存时再试"))
      << logText();
  EXPECT_EQ(opens_.load(), 3);
  EXPECT_FALSE(wiring_->capturing());

  auto [status, v] = trigger();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(v.Find("error")->AsString(),
            "回溯采集没有在录音：打不开采集端点（capture: no active audio render endpoint found），正在重新打开");
  ASSERT_TRUE(logged("[serve] 回溯采集重新打开采集端点；现在录制 USB Headset")) << logText();
  EXPECT_EQ(opens_.load(), 4);
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.2; }));
  std::tie(status, v) = trigger();
  ASSERT_EQ(status, 201);
  EXPECT_EQ(v.Find("candidate")->Find("peakDbfs")->AsDouble(), -12.04);
}

// A live start while the capture is being reopened ends the reopening: the
// live run feeds the ring, and capture comes back 150 ms after it.
TEST_F(ServeRecallTest, ALiveStartEndsAReopening) {
  startWiring(opener({{"Speakers（默认端点）", 0.5f}}), {300ms, 300ms});
  auto hook = srv_->onLiveFn();
  source(0)->end(Error("pa_context: Connection terminated"));
  ASSERT_TRUE(eventually([&] { return !wiring_->capturing(); }));
  hook(true);
  EXPECT_TRUE(wiring_->ready());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(opens_.load(), 1);
  hook(false);
  ASSERT_TRUE(eventually([&] { return wiring_->capturing(); }));
  EXPECT_EQ(opens_.load(), 2);
  EXPECT_EQ(logText().find("现在录制"), std::string::npos) << logText();
}

// The page names another device while no live run runs: the recorder moves
// to it at once, with one log line; the ring lets go of the old device's
// audio, and the next save holds the chosen device's sound alone. While a
// live run feeds the ring, the change waits for the hand-over.
TEST_F(ServeRecallTest, ADeviceChosenOnThePageIsWhatARecallRecords) {
  startWiring(byDevice({{"", {"Speakers（默认端点）", 0.5f}}, {"USB Headset", {"USB Headset", 0.25f}}}));
  auto sink = srv_->recallSink();
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  auto r = send("PATCH", "/api/config", R"({"capture":{"device":"USB Headset"}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(logged("[serve] 回溯采集的端点改为 USB Headset；现在录制 USB Headset")) << logText();
  EXPECT_EQ(devices(), (std::vector<std::string>{"", "USB Headset"}));
  EXPECT_TRUE(source(0)->ended());
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  auto [status, v] = trigger();
  ASSERT_EQ(status, 201) << v.Find("error");
  EXPECT_EQ(v.Find("candidate")->Find("peakDbfs")->AsDouble(), -12.04);

  auto hook = srv_->onLiveFn();
  hook(true);
  r = send("PATCH", "/api/config", R"({"capture":{"device":""}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(devices().size(), 2u);
  hook(false);
  ASSERT_TRUE(eventually([&] { return devices().size() == 3; }));
  EXPECT_EQ(devices().back(), "");
}

// A live run whose stream ends by itself (the output changed) leaves none
// of its audio: the ring empties, a save is refused with the reason until
// capture is open on what the settings name now, and one log line says
// what ended and what is recorded now.
TEST_F(ServeRecallTest, ALiveRunWhoseStreamEndsLeavesNoneOfItsAudio) {
  // The new output is not there yet at the first tries.
  startWiring(opener({{"Speakers（默认端点）", 0.25f}, {"Other（默认端点）", 0.125f}}),
              std::vector<std::chrono::milliseconds>(500, 20ms));
  auto sink = srv_->recallSink();
  auto feed = srv_->audioFeedFn();
  auto hook = srv_->onLiveFn();
  auto run = std::make_shared<scriptedSource>("Speakers（默认端点）", 0.5f);
  auto src = wiring_->openLive({}, [&](const server::LiveConfig&) { return Result<live::FrameSourcePtr>(run); });
  ASSERT_TRUE(src);
  hook(true);
  feed(std::vector<float>(48000, 0.5f));  // the run's audio fills the ring
  EXPECT_EQ(sink->CoverSeconds(), 1);
  away_ = true;
  run->end(Error("default sink changed from speakers to other"));
  // Before the run has ended too, its audio is no longer what plays.
  const std::string why =
      "回溯采集没有在录音：实时识别的音频流已结束（default sink changed from speakers to other），正在重新打开";
  auto early = wiring_->recorder().Save("hotkey");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), why);
  // As the live hub does, the run lets go of its source before it tells
  // that it has ended.
  run.reset();
  src->reset();
  hook(false);
  EXPECT_EQ(sink->CoverSeconds(), 0);
  auto refused = wiring_->recorder().Save("hotkey");  // the hotkey's save: no fallback start of capture
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), why);
  away_ = false;
  ASSERT_TRUE(logged("[serve] 实时识别的音频流已结束：Speakers（默认端点）（default sink changed from speakers to "
                     "other）；现在录制 Other（默认端点）"))
      << logText();
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  auto [status, v] = trigger();
  ASSERT_EQ(status, 201) << v.Find("error");
  EXPECT_EQ(v.Find("candidate")->Find("peakDbfs")->AsDouble(), -18.06);
}

// After a live run, capture that cannot reopen (the device went) empties
// the ring and tries again; once the device is back the recall holds its
// new audio alone, never the run's old audio spliced to it.
TEST_F(ServeRecallTest, ACaptureThatCannotReopenAfterALiveRunEmptiesTheRing) {
  startWiring(opener({{"USB Headset", 0.25f}, {"USB Headset", 0.125f}}), std::vector<std::chrono::milliseconds>(500, 20ms));
  auto sink = srv_->recallSink();
  auto feed = srv_->audioFeedFn();
  auto hook = srv_->onLiveFn();
  hook(true);
  feed(std::vector<float>(48000, 0.9f));
  away_ = true;
  hook(false);
  ASSERT_TRUE(logged("[serve] 回溯采集未能启动（capture: no active audio render endpoint found）")) << logText();
  EXPECT_EQ(sink->CoverSeconds(), 0);
  EXPECT_EQ(trigger().first, 409);
  away_ = false;
  ASSERT_TRUE(logged("[serve] 回溯采集重新打开采集端点；现在录制 USB Headset")) << logText();
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() >= 0.5; }));
  auto [status, v] = trigger();
  ASSERT_EQ(status, 201) << v.Find("error");
  EXPECT_EQ(v.Find("candidate")->Find("peakDbfs")->AsDouble(), -18.06);
}

// Two capture streams of the program never record at once: the recorder
// has stopped when a live run's source opens. One that cannot open gives
// the ring back to capture.
TEST_F(ServeRecallTest, TheRecorderStopsBeforeALiveSourceOpens) {
  startWiring(steady());
  bool stoppedFirst = false;
  auto src = wiring_->openLive({}, [&](const server::LiveConfig&) -> Result<live::FrameSourcePtr> {
    stoppedFirst = !wiring_->capturing() && source(0)->ended();
    return live::FrameSourcePtr(std::make_shared<scriptedSource>("Speakers（默认端点）", 0.5f));
  });
  ASSERT_TRUE(src);
  EXPECT_TRUE(stoppedFirst);
  srv_->onLiveFn()(false);
  ASSERT_TRUE(eventually([&] { return wiring_->capturing(); }));

  src = wiring_->openLive({}, [&](const server::LiveConfig&) -> Result<live::FrameSourcePtr> {
    return Fail("capture: no render endpoint matches the given name");
  });
  ASSERT_FALSE(src);
  ASSERT_TRUE(eventually([&] { return wiring_->capturing(); }));
  EXPECT_EQ(opens_.load(), 3);
}

// The sound server hands the recorder its audio a piece at a time: a save
// waits for the piece on its way, which holds what played until the save
// was asked for.
TEST_F(ServeRecallTest, ASaveWaitsForTheAudioOnItsWay) {
  auto hand = std::make_shared<handFed>();
  startWiring([&](const std::string&, const deskapp::recallRecorder& rec, index::IndexPtr ix,
                  deskapp::CaptureEndFunc onEnd) {
    return deskapp::StartCaptureRecorderOn(Context::Background(), hand, rec, std::move(ix), std::move(onEnd));
  });
  auto sink = srv_->recallSink();
  hand->give(0.25f, 4800);
  ASSERT_TRUE(eventually([&] { return sink->CoverSeconds() > 0; }));
  std::atomic<pid_t> saver{0};
  Result<recall::Candidate> saved = Fail("");
  std::thread t([&] {
    saver = cw::testing::ThreadID();
    saved = wiring_->recorder().Save("api");
  });
  ASSERT_TRUE(eventually([&] { return saver && cw::testing::ThreadAsleep(saver); }));
  hand->give(0.5f, 4800);
  t.join();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Frames, 9600);
  EXPECT_NEAR(saved->PeakDBFS, -6.02, 0.01);
}

}  // namespace
}  // namespace cw::cmd
