// The recall wiring (recorder, hotkey status, capture recorder, feeders),
// with the test runner's PulseAudio daemon and Xvfb where capture and
// hotkeys are real.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/deskapp/recall_testing.h"
#include "internal/deskapp/recall_wiring.h"
#include "internal/index/index_testing.h"
#include "internal/index/test_library.h"
#include "internal/library/library.h"
#include "internal/wav/wav.h"
#include "internal/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace cw::deskapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::cw::testing::HaveTool;
using ::cw::testing::TestSink;

using envVar = cw::testing::ScopedEnv;

using background = cw::testing::Background;

using deskapp::testing::sine;
using deskapp::testing::tempDir;
using deskapp::testing::wavsIn;
using deskapp::testing::writeText;
using deskapp::testing::writeWAV;

// ---- the recorder ----

config::Config recallSettings(const std::string& dir, int64_t seconds, const std::string& label) {
  // Starting from config::Default() leaves Recall.Enabled on, so startRecaller builds a recorder
  // unless a test clears that flag. The seconds are stored as given; clamping them is left to
  // startRecaller.
  config::Config c = config::Default();
  c.Recall.Dir = dir;
  c.Recall.Seconds = seconds;
  c.Hotkeys.RecallLabel = label;
  return c;
}

// Null settings and recall.enabled=false must behave alike: startRecaller succeeds, but hands back
// an empty recaller. Callers need no check of their own, since every operation on it answers with
// a zero, a fixed text or an error.
TEST(RecallWiring, NoRecorderAnswersEveryOperation) {
  tempDir d;
  config::Config off = recallSettings(d / "cand", 3, "F8");
  off.Recall.Enabled = false;
  const config::Config* offPtr = &off;
  // The cast gives the null the same type as offPtr; a braced list in a range-for needs one
  // element type, and a bare nullptr would not match.
  for (const config::Config* s : {static_cast<const config::Config*>(nullptr), offPtr}) {
    auto r = startRecaller(s, true);
    ASSERT_TRUE(r);
    // r is the Result and *r the recaller in it: starting worked, yet the recaller itself tests
    // false.
    EXPECT_FALSE(*r);
    EXPECT_FALSE(r->Enabled());
    EXPECT_EQ(r->HotkeyStatus(), "未启用（配置 recall.enabled=false）");
    auto saved = r->Save("api");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), "回溯保存未启用（配置里 recall.enabled=false）");
    auto t = r->Trigger();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "回溯保存未启用（没有热键管理器）");
    EXPECT_EQ(r->CoverSeconds(), 0);
    EXPECT_EQ(r->RingSeconds(), 0);
    EXPECT_EQ(r->Saves(), 0);
    EXPECT_EQ(r->Store(), nullptr);
    // Both calls must be harmless without a recorder, because an audio feeder and a shutdown path
    // would make them unconditionally.
    r->Buffer(std::vector<float>(10, 0.5f));
    r->Close();
  }
  // The store creates its directory when it opens, so a missing directory shows that no store was
  // opened for a disabled recorder.
  EXPECT_FALSE(fs::exists(d / "cand"));
}

TEST(RecallWiring, RingIsSizedFromTheClampedSetting) {
  // An empty DISPLAY makes opening the X display fail, so the outcome does not depend on a display
  // the machine happens to have.
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  struct tc {
    int64_t seconds;
    int64_t samples;
  };
  // The ring holds 48000 samples for each second, with the seconds clamped to 1..30. So 0 and -4
  // both give 1 s (48000), 3 stays 144000, and 45 is cut to 30 s (1440000).
  for (auto c : {tc{0, 48000}, tc{-4, 48000}, tc{3, 144000}, tc{30, 1440000}, tc{45, 1440000}}) {
    auto cfg = recallSettings(d / "cand", c.seconds, "none");
    auto r = startRecaller(&cfg, true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Recaller()->Ring()->Cap(), c.samples) << c.seconds;
    EXPECT_DOUBLE_EQ(r->RingSeconds(), double(c.samples) / 48000);
    r->Close();
  }
}

TEST(RecallWiring, StoreFailureFailsAndNothingElseDoes) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  // A regular file stands where a parent directory is needed, so creating "file/cand" fails
  // whatever rights the user running the test has.
  writeText(d / "file", "x");
  auto cfg = recallSettings(d / "file/cand", 3, "F8");
  auto r = startRecaller(&cfg, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("创建候选项目录"), std::string::npos) << r.error().Text();
}

TEST(RecallWiring, WithoutADisplayTheRecorderSavesAndReportsTheFailedRegistration) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  // The blanks round the label are trimmed before use, but its case is kept: the status below
  // begins with "f8", not "F8".
  auto cfg = recallSettings(d / "cand", 1, "  f8 ");
  auto r = startRecaller(&cfg, false);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string st = r->HotkeyStatus();
  EXPECT_TRUE(st.starts_with("f8 注册失败（XOpenDisplay")) << st;
  EXPECT_TRUE(st.ends_with("）；仍可用管理端「立即保存」或 /api/recall/trigger")) << st;
  EXPECT_EQ(st.find("轮询"), std::string::npos);
  // With no display there is no hotkey manager at all, so Trigger fails just as it does without a
  // recorder. A key held by another program is different: there the binding exists and Trigger
  // still saves.
  auto t = r->Trigger();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "回溯保存未启用（没有热键管理器）");

  // Before any audio: the ring's own error, echoed on standard error.
  ::testing::internal::CaptureStderr();
  auto empty = r->Save("api");
  const std::string errOut = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(empty);
  EXPECT_EQ(errOut, "[recall] 保存失败: 环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）\n");
  EXPECT_EQ(r->Saves(), 0);

  // 1.5 s into a 1 s ring keeps the newest second.
  std::vector<float> block(72000, 0.25f);
  r->Buffer(block);
  EXPECT_DOUBLE_EQ(r->CoverSeconds(), 1.0);
  auto c = r->Save("");
  ASSERT_TRUE(c) << c.error().Text();
  // An empty source is recorded as "hotkey"; other callers name themselves, as "api" does.
  EXPECT_EQ(c->Source, "hotkey");
  EXPECT_EQ(c->Frames, 48000);
  EXPECT_EQ(r->Saves(), 1);
  EXPECT_EQ(wavsIn(d / "cand").size(), 1u);
}

TEST(RecallWiring, SaveReportsUnlessQuietAndAlwaysNotifies) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  // Quiet silences the console line only; the notifier must be called in both rounds. Each round
  // has its own directory, so no candidates carry over.
  for (bool quiet : {false, true}) {
    auto cfg = recallSettings(d / (quiet ? "q" : "loud"), 1, "none");
    std::vector<std::string> notified;
    RecallHooks hooks;
    hooks.notify = [&](const recall::Candidate& c) { notified.push_back(c.ID); };
    auto r = startRecaller(&cfg, quiet, std::move(hooks));
    ASSERT_TRUE(r);
    r->Buffer(std::vector<float>(4800, 0.5f));
    index::ItemScore guess{"e1", "爆炸", {0.875, 0}};
    live::Tick tick;
    tick.Top = {guess};
    // Observe keeps the ranking of the latest tick, and Save takes its first entry as the guess.
    // Without this call the candidate would have no GuessID.
    r->Observe(tick);
    ::testing::internal::CaptureStdout();
    auto c = r->Save("api");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GuessID, "e1");
    // Read without a lock or a wait: a direct Save has already called notify, on this thread, when
    // it returns. A save started by Trigger runs on another thread and needs both.
    EXPECT_EQ(notified, std::vector<std::string>{c->ID});
    if (quiet) {
      EXPECT_EQ(out, "");
    } else {
      const std::string head = "[recall] 已保存候选项 " + recall::Describe(*c) + "（耗时 ";
      // The elapsed time differs from run to run, so only the text before it and the unit at the
      // end are compared.
      EXPECT_TRUE(out.starts_with(head)) << out;
      EXPECT_TRUE(out.ends_with("ms）\n") || out.ends_with("s）\n")) << out;
      // Scores are printed with two decimals: 0.875 appears as 0.88.
      EXPECT_NE(out.find("猜测：爆炸 0.88"), std::string::npos) << out;
    }
    // A silent tick carries the kept ranking and changes nothing; an empty
    // ranking clears the guess.
    live::Tick silent;
    silent.Silent = true;
    silent.Top = {index::ItemScore{"e2", "别的", {0.9, 0}}};
    r->Observe(silent);
    auto kept = r->Save("api");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GuessID, "e1");
    r->Observe(live::Tick{});
    auto c2 = r->Save("api");
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->GuessID, "");
    r->Close();
  }
}

// The ready hook refuses a save with its reason: nothing is written, the
// notifier is not called, and the console line names the reason.
TEST(RecallWiring, ASaveTheReadyHookRefusesWritesNothing) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  auto cfg = recallSettings(d / "cand", 1, "none");
  // The hook captures this by reference, so resetting it later turns the same recorder from
  // refusing to accepting.
  std::optional<std::string> refusal = "回溯采集没有在录音：测试";
  std::vector<std::string> lines;
  int notified = 0;
  RecallHooks hooks;
  hooks.notify = [&](const recall::Candidate&) { notified++; };
  hooks.say = [&](const std::string& line) { lines.push_back(line); };
  hooks.ready = [&]() -> cw::Status {
    if (refusal) return Fail(*refusal);
    return {};
  };
  auto r = startRecaller(&cfg, false, std::move(hooks));
  ASSERT_TRUE(r);
  // Audio goes in first, so that the refusal is the only possible cause of the failure; an empty
  // ring would fail the save with an error of its own.
  r->Buffer(std::vector<float>(4800, 0.5f));
  auto c = r->Save("hotkey");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "回溯采集没有在录音：测试");
  // With a say hook set, the console line goes to the hook, its newline included.
  EXPECT_EQ(lines, std::vector<std::string>{"[recall] 保存失败: 回溯采集没有在录音：测试\n"});
  EXPECT_TRUE(wavsIn(d / "cand").empty());
  EXPECT_EQ(notified, 0);
  // A refused save is not counted either; Saves counts candidates that were stored.
  EXPECT_EQ(r->Saves(), 0);
  refusal.reset();
  ASSERT_TRUE(r->Save("hotkey"));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(wavsIn(d / "cand").size(), 1u);
  r->Close();
}

TEST(RecallWiring, LiveRecallFollowsTheSettingsFile) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  writeText(d / "file", "x");
  struct tc {
    std::string json;
    bool force;
    bool recorder;
    std::string err;
  };
  const std::string off = R"({"recall":{"enabled":false,"seconds":5,"dir":")" + (d / "cand") + R"("}})";
  const std::string badDir = R"({"recall":{"dir":")" + (d / "file/cand") + R"("}})";
  // The four rounds: disabled gives no recorder and no message; force overrides enabled=false but
  // keeps the file's other settings; a file that is not JSON gives the defaults and no recorder
  // even with force; a directory that cannot be created costs the recorder but is only reported.
  for (const auto& c : {
           tc{off, false, false, ""},
           tc{off, true, true, ""},
           // The defaults, even with --recall, and a warning that says why.
           tc{"{not json", true, false, "[live] 警告: 解析配置文件 " + (d / "cfg.json") + " 失败（不是合法 JSON）: "},
           tc{badDir, false, false, "[live] 回溯保存初始化失败: 创建候选项目录 "},
       }) {
    writeText(d / "cfg.json", c.json);
    ::testing::internal::CaptureStderr();
    auto lr = StartLiveRecall(d / "cfg.json", c.force, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(lr.Recorder), c.recorder) << c.json;
    if (c.err.empty()) EXPECT_EQ(err, "") << c.json;
    else EXPECT_TRUE(err.starts_with(c.err)) << err;
    if (c.recorder) {
      EXPECT_EQ(lr.Settings.Recall.Seconds, 5);
      // The file names no hotkey, so the default F8 is tried, and it fails because DISPLAY is
      // empty. The recorder is there all the same.
      EXPECT_TRUE(lr.Recorder.HotkeyStatus().starts_with("F8 注册失败（")) << lr.Recorder.HotkeyStatus();
      EXPECT_EQ(RecallBanner("[live] ", lr.Recorder), "[live] 回溯保存   : " + lr.Recorder.HotkeyStatus() +
                                                          "\n[live] 候选项目录 : " + (d / "cand") +
                                                          "（最近 5.0 秒，最多 200 个）\n");
    }
    if (c.json == "{not json") {
      // Nothing is taken from a file that does not parse: the settings equal the defaults as a
      // whole.
      EXPECT_EQ(lr.Settings, config::Default());
    }
    // Called in the rounds without a recorder too, where Close does nothing.
    lr.Recorder.Close();
  }
}

// X connection of another program that holds F8.
struct f8Holder {
  // Stays null when the display could not be opened; the destructor must check it before using the
  // connection.
  std::unique_ptr<x11::Connection> conn;
  f8Holder() {
    auto c = x11::Connection::Open();
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return;
    }
    conn = std::move(*c);
    // Modifier mask 0 grabs the plain key. The X server gives a key and modifier combination on a
    // window to one client only, so a later grab by another connection gets BadAccess.
    XGrabKey(conn->Get(), XKeysymToKeycode(conn->Get(), XK_F8), 0, conn->Root(), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib buffers requests. Waiting for the server here ensures the grab is in place when the
    // constructor returns; otherwise the recorder could get F8 first.
    XSync(conn->Get(), False);
  }
  ~f8Holder() {
    if (!conn) return;
    // AnyKey with AnyModifier releases every key grab this connection has on the root window, and
    // the sync after it makes sure the key is free before the next test asks for it.
    XUngrabKey(conn->Get(), AnyKey, AnyModifier, conn->Root());
    XSync(conn->Get(), False);
  }
};

TEST(RecallWiring, HotkeyStatusTextsOnADisplay) {
  CW_REQUIRE_DISPLAY();
  tempDir d;
  {
    auto cfg = recallSettings(d / "cand", 3, "F8");
    auto r = startRecaller(&cfg, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HotkeyStatus(), "F8（X11 XGrabKey 成功，保存最近 3.0 秒）");
    r->Close();
    // Close gives the key back, and the status follows at once instead of keeping the old success
    // text.
    EXPECT_EQ(r->HotkeyStatus(), "未注册");
  }
  {
    // A label of blanks only means that no key is wanted. The hotkey manager exists all the same,
    // so Trigger complains of the missing binding "recall" and not of a missing manager, and a
    // direct Save works.
    auto cfg = recallSettings(d / "cand", 3, "   ");
    auto r = startRecaller(&cfg, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HotkeyStatus(), "未注册");
    auto t = r->Trigger();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "热键 \"recall\" 未注册");
    r->Buffer(std::vector<float>(960, 0.1f));
    EXPECT_TRUE(r->Save("api"));
    r->Close();
  }
  {
    // Declared before the recorder, so it has the key before the recorder tries to register, and
    // gives it up only after the recorder is gone.
    f8Holder other;
    auto cfg = recallSettings(d / "cand", 3, "F8");
    auto r = startRecaller(&cfg, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HotkeyStatus(),
              "F8 注册失败（F8 已被其它程序占用（XGrabKey 返回 BadAccess=10））；仍可用管理端「立即保存」或 "
              "/api/recall/trigger");
    // The binding was stored all the same: Trigger saves.
    r->Buffer(std::vector<float>(960, 0.1f));
    ASSERT_TRUE(r->Trigger());
    // Trigger returns before the save is done, since the save runs on another thread; hence the
    // wait, and then the check that there was exactly one.
    EXPECT_TRUE(cw::testing::WaitFor([&] { return r->Saves() >= 1; }));
    EXPECT_EQ(r->Saves(), 1);
    r->Close();
  }
}

TEST(RecallWiring, TriggerSavesOnAnotherThreadAsTheHotkey) {
  CW_REQUIRE_DISPLAY();
  tempDir d;
  auto cfg = recallSettings(d / "cand", 1, "F8");
  // This and the two variables below are captured by reference and written from the saving thread.
  // They are declared before the recorder so that they outlive it.
  cw::testing::Counter notified;
  std::optional<std::thread::id> saver;
  std::mutex mu;
  RecallHooks hooks;
  hooks.notify = [&](const recall::Candidate& c) {
    std::lock_guard lock(mu);
    EXPECT_EQ(c.Source, "hotkey");
    saver = std::this_thread::get_id();
    notified.Add();
  };
  auto r = startRecaller(&cfg, true, std::move(hooks));
  ASSERT_TRUE(r);
  r->Buffer(std::vector<float>(4800, 0.1f));
  ASSERT_TRUE(r->Trigger());
  ASSERT_TRUE(r->Trigger());  // no debounce
  // Two triggers in a row must give two saves. The wait alone would also accept more, so the exact
  // count is checked after it.
  EXPECT_TRUE(notified.WaitAtLeast(2));
  EXPECT_EQ(notified.Get(), 2);
  // Read without a wait, so a save has to be counted before its notify call; counting afterwards
  // could make this see 1.
  EXPECT_EQ(r->Saves(), 2);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(saver, std::this_thread::get_id());
  }
  r->Close();
}

// ---- feeders and the capture recorder ----

// A source whose queue the test fills; it may end with an error of its own.
class handSource : public live::FrameSource, public live::ErrorReporter, public live::InfoReporter {
 public:
  live::BlockQueue& Frames() override { return q; }
  // Locked because the error is set on the test's thread while the capture recorder may ask for it
  // from its pump.
  std::optional<Error> Err() const override {
    std::lock_guard lk(mu);
    return err;
  }
  live::SourceInfo Info() const override {
    live::SourceInfo si;
    si.Kind = "custom";
    si.Detail = "手动音源";
    si.Device = device;
    return si;
  }
  // Ends as a stream does that failed.
  void fail(Error e) {
    {
      // The error is stored before the queue closes. A reader learns of the end from the closed
      // queue and then asks Err(), so the other order could report a failed stream as one that
      // simply ended.
      std::lock_guard lk(mu);
      err = std::move(e);
    }
    q.Close();
  }
  cw::Status Start() override {
    started = true;
    return {};
  }
  cw::Status Stop() override {
    // Counts calls and does not guard against repeats: both the pump and stop() may end the
    // source, which is why the tests ask for at least one call. The queue may already be closed
    // here.
    stops++;
    q.Close();
    return {};
  }
  // Room for 64 blocks. Several tests fill the queue with TrySend before anything reads it, so
  // whatever they send must fit; the largest case sends 16.
  live::BlockQueue q{64};
  std::atomic<bool> started{false};
  std::atomic<int> stops{0};
  // Not guarded by the mutex, so set it before the source is handed to a recorder.
  std::string device;
  mutable std::mutex mu;
  std::optional<Error> err;
};

// A sawtooth that survives the conversion to 16 bits exactly: position i holds (i % 2000) - 1000,
// from -1000 to 999. Passing the number of samples already sent as from continues it across
// blocks; from = 1000 starts at 0. A lost, doubled or swapped sample then shows up at its index.
std::vector<float> ramp(size_t n, size_t from = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(int((from + i) % 2000) - 1000) / 32768.0f;
  return v;
}

TEST(RecallWiring, FeedFrameSourceKeepsEverySampleInOrder) {
  struct tc {
    std::vector<size_t> blocks;
  };
  // The block sizes vary against pieces of 960 samples: one block of several pieces and a rest,
  // one shorter than a piece, blocks that fill pieces only together, and whole pieces followed by
  // 80 samples.
  for (const auto& c : {tc{{2000}}, tc{{500}}, tc{{300, 300, 300, 300, 800}}, tc{{960, 960, 80}}}) {
    // One second is 48000 samples, far above the 2000 sent at most, so nothing is overwritten. No
    // store is needed because nothing is saved.
    auto rec = recall::NewRecaller(1, nullptr);
    handSource src;
    size_t total = 0;
    for (size_t n : c.blocks) {
      ASSERT_TRUE(src.q.TrySend(live::Block(ramp(n, total))));
      total += n;
    }
    // Closed before feeding starts: feedFrameSource runs on this thread and returns only once the
    // queue has ended and is drained.
    src.q.Close();
    ASSERT_TRUE(feedFrameSource(src, *rec, nullptr));
    auto got = rec->Ring()->Snapshot();
    // The whole total must arrive, so a rest too short for a full piece is passed on at the end
    // and not dropped.
    ASSERT_EQ(got.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(got[i], int16_t(int(i % 2000) - 1000)) << i;
  }
}

// Digital silence after a sound leaves the save-time guess at the sound's:
// the silence goes into the ring, but windows of nothing but zeros are no
// new audio to search.
TEST(RecallWiring, SilenceAfterASoundKeepsItsGuess) {
  // Fixed seeds make the rows, and with them the guess, the same in every run.
  auto row = [](uint32_t seed) {
    std::mt19937 rng{seed};
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<int8_t> q(2048);
    for (auto& x : q) x = int8_t(d(rng));
    return q;
  };
  using index::testing::RawItem;
  auto ix = index::testing::FromRaw(2048, {RawItem{"a", "A", 0, 0, {{row(1), 0.001f, "samples/0001.wav"}}},
                                           RawItem{"b", "B", 0, 0, {{row(2), 0.001f, "samples/0002.wav"}}}});
  const auto sound = index::testlib::noise(48000, 7);
  // A tenth of a second. The sound is cut into ten whole blocks, so its length has to stay a
  // multiple of this, or the last slice would run past its end.
  constexpr size_t kBlock = 4800;
  struct saved {
    recall::Candidate c;
    std::vector<int16_t> held;
  };
  // Feeds the sound and then the given number of silent blocks to a fresh recorder and saves.
  // Failures come back as nullopt because the ASSERT macros return void and cannot be used in a
  // lambda that returns a value.
  auto run = [&](size_t silentBlocks) -> std::optional<saved> {
    tempDir d;
    auto store = recall::NewStore(d / "cand", 10);
    if (!store) return std::nullopt;
    // Five seconds hold the second of sound and at most 0.6 s of silence, so the ring can be
    // compared from its first sample.
    auto rec = recall::NewRecaller(5, *store);
    handSource src;
    for (size_t i = 0; i < sound.size(); i += kBlock)
      if (!src.q.TrySend(live::Block(std::vector<float>(sound.begin() + i, sound.begin() + i + kBlock))))
        return std::nullopt;
    for (size_t i = 0; i < silentBlocks; ++i)
      if (!src.q.TrySend(live::Block(std::vector<float>(kBlock, 0.0f)))) return std::nullopt;
    src.q.Close();
    if (!feedFrameSource(src, *rec, ix)) return std::nullopt;
    saved out;
    out.held = rec->Ring()->Snapshot();
    auto c = rec->Save("test");
    if (!c) return std::nullopt;
    out.c = *c;
    return out;
  };
  const auto plain = run(0);
  ASSERT_TRUE(plain);
  // Without this the comparison below would also pass if neither run had a guess.
  ASSERT_FALSE(plain->c.GuessID.empty());
  for (size_t silent : {size_t(1), size_t(6)}) {
    const auto quiet = run(silent);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->c.GuessID, plain->c.GuessID) << silent;
    // Equal to the last bit, since the score is carried over and not computed again from windows
    // that are partly silent.
    EXPECT_EQ(quiet->c.GuessScore, plain->c.GuessScore) << silent;
    // Checked first because std::equal below takes its length from the plain run and trusts the
    // other to be at least as long.
    ASSERT_EQ(quiet->held.size(), sound.size() + silent * kBlock);
    EXPECT_TRUE(std::equal(plain->held.begin(), plain->held.end(), quiet->held.begin()));
    EXPECT_TRUE(std::all_of(quiet->held.begin() + ptrdiff_t(sound.size()), quiet->held.end(),
                            [](int16_t v) { return v == 0; }));
  }
}

TEST(RecallWiring, FeedFileRecallerReportsUnreadableFiles) {
  tempDir d;
  auto rec = recall::NewRecaller(1, nullptr);
  auto st = feedFileRecaller(d / "missing.wav", false, *rec, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("读取音频文件失败: ")) << st.error().Text();
  writeWAV(d / "short.wav", sine(500), 48000, 1);
  // A file of 500 samples, shorter than one piece, still reaches the ring whole.
  ASSERT_TRUE(feedFileRecaller(d / "short.wav", false, *rec, nullptr));
  EXPECT_EQ(rec->Ring()->Len(), 500);
}

TEST(RecallWiring, CaptureRecorderPumpsPiecesAndStopsOnce) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  auto cfg = recallSettings(d / "cand", 1, "none");
  auto rr = startRecaller(&cfg, true);
  ASSERT_TRUE(rr);

  // A recorder that was never started can be stopped, and that counts as success.
  EXPECT_TRUE(captureRecorder().stop());
  {
    auto src = std::make_shared<handSource>();
    auto cr = StartCaptureRecorderOn(Context::Background(), src, *rr, nullptr);
    ASSERT_TRUE(cr);
    EXPECT_TRUE(src->started);
    // 1000 samples: one piece of 960 reaches the ring, 40 wait for more.
    ASSERT_TRUE(src->q.TrySend(live::Block(ramp(1000))));
    ASSERT_TRUE(cw::testing::WaitFor([&] { return rr->CoverSeconds() > 0; }));
    // Exact, not a lower bound: the 40 left over must stay with the pump until they make a full
    // piece.
    EXPECT_EQ(rr->Recaller()->Ring()->Len(), 960);
    // With 920 more the 40 complete the second piece: the ring holds every
    // sample once, in order, and nothing of a piece split in two.
    ASSERT_TRUE(src->q.TrySend(live::Block(ramp(920, 1000))));
    ASSERT_TRUE(cw::testing::WaitFor([&] { return rr->Recaller()->Ring()->Len() >= 1920; }));
    EXPECT_EQ(rr->Recaller()->Ring()->Len(), 1920);
    const auto held = rr->Recaller()->Ring()->Snapshot();
    ASSERT_EQ(held.size(), 1920u);
    for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i], int16_t(int(i % 2000) - 1000)) << i;
    EXPECT_FALSE(cr->Ended());
    EXPECT_TRUE(cr->stop());
    // No wait here: stop returns only after the pump has ended.
    EXPECT_TRUE(cr->Ended());
    EXPECT_GE(src->stops, 1);
    // Stopping again succeeds and has nothing left to do.
    EXPECT_TRUE(cr->stop());
  }
  {
    // A source that ends by itself ends the pump; stop then succeeds at once.
    auto src = std::make_shared<handSource>();
    auto cr = StartCaptureRecorderOn(Context::Background(), src, *rr, nullptr);
    ASSERT_TRUE(cr);
    src->q.Close();
    EXPECT_TRUE(cw::testing::WaitFor([&] { return cr->Ended(); }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cr->stop());
    // The bound shows that stop does not sit out a timeout on a pump that is already gone.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  {
    // Cancelling the parent context ends the pump too.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto src = std::make_shared<handSource>();
    auto cr = StartCaptureRecorderOn(ctx, src, *rr, nullptr);
    ASSERT_TRUE(cr);
    cancel();
    EXPECT_TRUE(cw::testing::WaitFor([&] { return cr->Ended(); }));
    // A cancelled context must still stop the source, or the capture stream would stay open with
    // nobody reading it.
    EXPECT_GE(src->stops, 1);
  }
  rr->Close();
}

// The end callback: once, with the source's error, when the source ends by
// itself; never for a stop or a cancelled context.
TEST(RecallWiring, CaptureRecorderTellsWhenItsSourceEndsByItself) {
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  auto cfg = recallSettings(d / "cand", 1, "none");
  auto rr = startRecaller(&cfg, true);
  ASSERT_TRUE(rr);
  struct ending {
    const char* what;
    // Each case ends the recorder in its own way, through the source, the recorder or the context,
    // and gets all three to choose from.
    std::function<void(handSource&, captureRecorder&, std::function<void()>& cancel)> end;
    std::optional<std::string> told;  // the cause told, if any
  };
  const std::vector<ending> cases = {
      {"the stream failed",
       [](handSource& s, captureRecorder&, std::function<void()>&) {
         s.fail(Error("default sink changed from speakers to other"));
       },
       "default sink changed from speakers to other"},
      {"the stream ended without an error", [](handSource& s, captureRecorder&, std::function<void()>&) { s.q.Close(); },
       "音频流结束"},
      {"stopped", [](handSource&, captureRecorder& cr, std::function<void()>&) { EXPECT_TRUE(cr.stop()); }, std::nullopt},
      {"its context cancelled", [](handSource&, captureRecorder&, std::function<void()>& cancel) { cancel(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<handSource>();
    src->device = "Speakers（默认端点）";
    // Callbacks arrive on another thread, so the list is locked. Both are declared before the
    // recorder, which is therefore destroyed first.
    std::mutex mu;
    std::vector<std::string> told;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto cr = StartCaptureRecorderOn(ctx, src, *rr, nullptr, [&](const Error& e) {
      std::lock_guard lk(mu);
      told.push_back(e.Text());
    });
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->Device(), "Speakers（默认端点）");
    c.end(*src, *cr, cancel);
    ASSERT_TRUE(cw::testing::WaitFor([&] { return cr->Ended(); })) << c.what;
    std::this_thread::sleep_for(50ms);  // a late callback would come by now
    std::lock_guard lk(mu);
    if (c.told) {
      // Comparing the whole list checks the cause and also that it was told only once. A source
      // that closes without an error is given the generic text.
      EXPECT_EQ(told, std::vector<std::string>{*c.told}) << c.what;
    } else {
      EXPECT_TRUE(told.empty()) << c.what;
    }
  }
  rr->Close();
}

TEST(RecallWiring, CaptureRecorderFillsTheRingFromTheNullSink) {
  CW_REQUIRE_PULSE();
  envVar noDisplay("DISPLAY", "");
  tempDir d;
  // The tone outlasts a slow start (it ends with the test), and the ring
  // fills only once it plays: a loaded machine can take seconds for either.
  writeWAV(d / "tone.wav", sine(48000 * 60));
  // Counted before playback, so that a rise shows this stream has connected, even if others were
  // already playing.
  const int streams = cw::testing::PulseSinkInputs();
  background play({"paplay", "-d", TestSink(), d / "tone.wav"});
  ASSERT_TRUE(play.ok());
  ASSERT_TRUE(cw::testing::WaitFor([&] { return cw::testing::PulseSinkInputs() > streams; }, 60s));
  auto cfg = recallSettings(d / "cand", 1, "none");
  auto rr = startRecaller(&cfg, true);
  ASSERT_TRUE(rr);
  // An empty name leaves the choice of endpoint to the recorder; a name that matches none, as at
  // the end of this test, must fail and not fall back to another.
  auto cr = startCaptureRecorder(Context::Background(), "", *rr, nullptr);
  ASSERT_TRUE(cr) << cr.error().Text();
  EXPECT_TRUE(cw::testing::WaitFor([&] { return rr->CoverSeconds() >= 1; }, 60s));
  EXPECT_TRUE(cr->stop());
  // Exactly 1 however long the capture ran: a full ring of one second drops its oldest samples and
  // covers no more.
  EXPECT_EQ(rr->CoverSeconds(), 1);
  auto c = rr->Save("api");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(c->Silent);
  rr->Close();

  auto bad = startCaptureRecorder(Context::Background(), "no such endpoint anywhere", *rr, nullptr);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace cw::deskapp
