// The serve host's recall wiring on a real management server: the sink and
// feed it installs, the capture recorder's life around live runs, ensure
// capture and release. Capture is replayed from a file here; the tests of
// the serve command capture from the test runner's audio server.
#include "cmd/cobblewisp/serve_recall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class ServeRecallTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = config::Default();
    settings_.Recall.Dir = dir_ + "/cand";
    settings_.Recall.Seconds = 1;
    settings_.Hotkeys.RecallLabel = "F8";
    std::vector<int16_t> tone(48000 * 4);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = int16_t(i % 200 < 100 ? 8192 : -8192);
    ASSERT_TRUE(wav::WriteInt16File(dir_ + "/tone.wav", 48000, 1, tone));
  }
  void TearDown() override {
    if (wiring_) wiring_->release();
    ServerTest::TearDown();
  }
  // Capture replays the tone at real speed; every opening is counted.
  captureOpener fileOpener(bool fail = false) {
    return [this, fail](const deskapp::recallRecorder& rec, index::IndexPtr ix) -> Result<deskapp::captureRecorder> {
      opens_++;
      openedAt_ = std::chrono::steady_clock::now();
      if (fail) return Fail("capture: no active audio render endpoint found");
      auto src = live::NewFileSource(dir_ + "/tone.wav", true);
      if (!src) return Fail(src.error());
      return deskapp::StartCaptureRecorderOn(Context::Background(), *src, rec, std::move(ix));
    };
  }
  void startWiring(captureOpener opener) {
    auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), std::move(opener));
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

  cw::testing::ScopedEnv noDisplay_{"DISPLAY", ""};  // the recall hotkey stays off the shared display
  config::Config settings_;
  std::shared_ptr<serveRecall> wiring_;
  std::atomic<int> opens_{0};
  std::chrono::steady_clock::time_point openedAt_;
};

TEST_F(ServeRecallTest, RecallOffInstallsNothing) {
  settings_.Recall.Enabled = false;
  auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), fileOpener());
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
  auto w = serveRecall::start(settings_, true, libPath_, srv_->params(), *srv_, logger(), fileOpener());
  ASSERT_FALSE(w);
  EXPECT_TRUE(HasPrefix(w.error().Text(), "初始化回溯保存失败: 创建候选项目录 ")) << w.error().Text();
  EXPECT_FALSE(srv_->recallSink());
}

TEST_F(ServeRecallTest, TheSinkSavesWhatCaptureFedAndTheNotifierLogsIt) {
  startWiring(fileOpener());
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
  startWiring(fileOpener());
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

TEST_F(ServeRecallTest, ACaptureThatCannotOpenIsReportedAndEnsureCaptureSaysSo) {
  startWiring(fileOpener(true));
  EXPECT_TRUE(logged("[serve] 回溯采集未能启动（capture: no active audio render endpoint found）；候选项收件箱仍可用，"
                     "但需要实时识别正在采音才能保存新片段"));
  EXPECT_FALSE(wiring_->capturing());
  auto st = wiring_->ensureCapture();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "回溯采集未启动");
  EXPECT_EQ(opens_.load(), 2);

  // Through the server: the failure is logged and the save still tried.
  auto r = send("POST", "/api/recall/trigger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(errorOf(*r), "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");
  EXPECT_TRUE(logged("[api] 回溯保存的采集兜底启动失败: 回溯采集未启动"));
  EXPECT_EQ(opens_.load(), 3);

  // Audio from a live run's feed is saved even so.
  auto feed = srv_->audioFeedFn();
  ASSERT_TRUE(feed);
  feed(std::vector<float>(9600, 0.5f));
  r = send("POST", "/api/recall/trigger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(opens_.load(), 3);  // the first ensure capture's result is kept
}

}  // namespace
}  // namespace cw::cmd
