// The devices and capture commands against the test runner's private
// PulseAudio daemon, and their checks and failure reports without one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/testing.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/base/format.h"
#include "internal/capture/capture.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

namespace {

using namespace std::chrono_literals;
using testing::RunProgram;

using cw::testing::TestSink;

using player = cw::testing::Background;

// Keeps the null sink running so that its monitor delivers at once.
player silentPlayer() {
  // /dev/zero never runs out, so this player does not finish by itself; a caller keeps the
  // returned object for as long as the sink must stay busy.
  return player({"pacat", "--playback", "-d", TestSink(), "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                 "--latency-msec=20", "/dev/zero"});
}

using envVar = cw::testing::ScopedEnv;

class CaptureCmd : public ::testing::Test {
 protected:
  cw::testing::TempDir tmp_{"cw-capture-cmd"};
  // Declared after tmp_, because members are initialised in declaration order and this one reads
  // tmp_'s path.
  const std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(CaptureCmd, OptionChecksComeBeforeAnyAudio) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--seconds", "0"}, "--seconds must be positive, got 0"},
      {{"--seconds", "-2.5", "--out", " "}, "--seconds must be positive, got -2.5"},
      {{"--seconds", "NaN"}, "--seconds must be a finite positive number, got NaN"},
      {{"--seconds", "inf"}, "--seconds must be a finite positive number, got +Inf"},
      {{"--seconds", "-inf"}, "--seconds must be positive, got -Inf"},
      {{"--out", "  "}, "--out must not be empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"capture"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No server at all: a check that touched audio would fail differently.
    envVar noServer("PULSE_SERVER", "unix:/nonexistent/none.sock");
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 1) << c.err;
    // Compared whole, so a rejected option gives this single line on standard error and no failure
    // report around it.
    EXPECT_EQ(r.err, "cobblewisp: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CaptureCmd, DevicesListsTheDefaultSink) {
  CW_REQUIRE_PULSE();
  auto r = RunProgram({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Active render endpoints (PulseAudio sinks, loopback = monitor source): ")) << r.out;
  // The sink must carry both default tags, and its id must follow directly on the next line.
  EXPECT_NE(r.out.find("  [DEFAULT, DEFAULT-COMMS]\n      id: " + TestSink() + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n提示：加 --probe 可以逐个端点试着打开一次，用来排查\n"
                              "      “pa_stream_connect_record(shared/loopback) failed” 这类错误。\n"));

  // Also covers "list" as another name for the devices command.
  auto p = RunProgram({"list", "--probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("\n逐个端点尝试打开共享模式回环采集：\n\nOK    [0] "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n        混合格式: 48000 Hz / 2 ch / 32-bit float\n"), std::string::npos) << p.out;
  // The expected tail says 0 endpoints failed to open. How many did open is left out, since that
  // depends on the server.
  EXPECT_TRUE(p.out.ends_with("个，打不开 0 个。\n")) << p.out;
}

TEST_F(CaptureCmd, RecordsATonePlayedIntoTheSink) {
  CW_REQUIRE_PULSE();
  const std::string tone = (dir_ / "tone.wav").string();
  // Far longer than the capture, which may begin seconds after the player
  // when the machine is loaded; the player is ended with the test.
  std::vector<int16_t> pcm;
  // Thirty seconds of a 1000 Hz sine at half amplitude, 48 frames to a cycle. Each value is pushed
  // twice, once per channel, giving 1,440,000 frames from 2,880,000 values.
  for (int i = 0; i < 48000 * 30; ++i) {
    int16_t v = wav::ClampInt16(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    pcm.push_back(v);
    pcm.push_back(v);
  }
  ASSERT_TRUE(wav::WriteInt16File(tone, 48000, 2, pcm));
  auto keepAlive = silentPlayer();
  // Counted before paplay starts, so that its stream cannot already be part of the number the wait
  // below has to exceed.
  const int streams = cw::testing::PulseSinkInputs();
  player play({"paplay", "-d", TestSink(), tone});
  ASSERT_TRUE(cw::testing::WaitFor([&] { return cw::testing::PulseSinkInputs() > streams; }));
  // Neither "sub" nor "dir" exists yet, so the command has to create the missing parent
  // directories itself.
  const std::string out = (dir_ / "sub" / "dir" / "a.wav").string();
  // "cap" is accepted as a short form of "capture".
  auto r = RunProgram({"cap", "--seconds", "1.5", "--out", out, "--device", TestSink()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("[capture] duration   : 1.500 s\n[capture] device     : <substring \"" + TestSink() +
                                "\">\n"))
      << r.out;
  EXPECT_NE(r.out.find("[capture] mix format : 48000 Hz / 2 ch / 32-bit IEEE float (tag=0xFFFE, WAVE_FORMAT_EXTENSIBLE)\n"),
            std::string::npos);
  // Half of full scale is 20 × log10(0.5) = -6.02 dBFS, so the tone must arrive with its level
  // unchanged.
  EXPECT_NE(r.out.find("[capture] peak       : 0.500000 full scale = -6.02 dBFS\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[capture] silent     : false - non-zero audio was captured\n"), std::string::npos);
  EXPECT_NE(r.out.find("[capture] wav        : " + out + " ("), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("KiB on disk)\n[capture] ok\n")) << r.out;

  auto a = wav::ReadFile(out);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->SampleRate, 48000);
  EXPECT_EQ(a->Channels, 2);
  // 1.5 s × 48000 Hz = 72000 frames. This is a lower bound: a recording may run longer than asked,
  // but not shorter.
  EXPECT_GE(a->Frames, 72000);
  auto mono = a->Mono();
  double peak = 0;
  int crossings = 0;
  // Starts at 1 because each sample is compared with the one before it. A sine rises through zero
  // once per cycle, so 1.5 s of the tone gives about 1500 crossings, and 1500 / 1.5 is the 1000 Hz
  // expected below. The tolerance of 15 leaves room for a partial cycle at either end.
  for (size_t i = 1; i < mono.size(); ++i) {
    peak = std::max(peak, std::abs(mono[i]));
    if (mono[i - 1] < 0 && mono[i] >= 0) crossings++;
  }
  EXPECT_NEAR(peak, 0.5, 0.001);
  EXPECT_NEAR(crossings / a->DurationSec, 1000, 15);
}

TEST_F(CaptureCmd, SilenceStaysSilentAndQuietKeepsTheWarning) {
  CW_REQUIRE_PULSE();
  auto keepAlive = silentPlayer();
  const std::string out = (dir_ / "m" / "n" / "q.wav").string();
  // Output directories get 0755 even under an empty umask.
  const mode_t oldMask = umask(0);
  auto r = RunProgram({"capture", "--seconds", "0.5", "--out", out, "--quiet"});
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  umask(oldMask);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both levels are checked, since the command had to create each of them.
  for (const auto& d : {dir_ / "m", dir_ / "m" / "n"}) {
    EXPECT_EQ(std::filesystem::status(d).permissions(), std::filesystem::perms(0755)) << d;
  }
  // With --quiet the frames line goes, while the device line and the silence warning below remain.
  EXPECT_EQ(r.out.find("[capture] frames"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[capture] device     : <default render endpoint>\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n[capture] 注意：这一整段录音全是数字静音（每个采样都是 0）。\n"
                              "[capture]       说明声音没有走到被监听的端点，或者现在确实没有声音在播放。\n"
                              "[capture]       检查：游戏/播放器的输出设备、音量合成器里是否被静音、\n"
                              "[capture]       游戏是否绕过 PulseAudio 直接占用了 ALSA 设备（那样监听源抓不到）。\n"
                              "[capture]       换端点试试：cobblewisp devices --probe，再 --device \"<名字片段>\"。\n"
                              "[capture] ok\n"))
      << r.out;
  auto a = wav::ReadFile(out);
  ASSERT_TRUE(a);
  // 0.5 s × 48000 Hz = 24000 frames at least, so the loop below cannot pass on an empty recording.
  EXPECT_GE(a->Frames, 24000);
  // ASSERT rather than EXPECT, so that the first non-zero sample ends the test instead of printing
  // thousands of failures.
  for (double v : a->Samples) ASSERT_EQ(v, 0.0);
}

TEST_F(CaptureCmd, UnknownDeviceGivesTheNameHint) {
  CW_REQUIRE_PULSE();
  auto r = RunProgram({"capture", "--seconds", "1", "--device", "no-such-endpoint", "--out",
                       (dir_ / "x.wav").string()});
  EXPECT_EQ(r.status, 1);
  // A wrong name still gets the boxed report, but with an example command to copy in place of the
  // general list of things to try, whose absence is checked below.
  EXPECT_NE(r.err.find("║  音频采集无法启动                                                ║\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n程序报的错：\n  capture: no render endpoint matches the given name: \"no-such-endpoint\"\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("例如：cobblewisp capture --seconds 3 --out test.wav --device \""), std::string::npos);
  EXPECT_EQ(r.err.find("按顺序试这几件事"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\ncobblewisp: capture: no render endpoint matches the given name: \"no-such-endpoint\"\n"));
  // A failed device lookup must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.wav"));
}

TEST_F(CaptureCmd, NoServerGivesTheFailureReport) {
  // Stays set until the test ends, so it covers both the capture run and the devices run below.
  envVar noServer("PULSE_SERVER", "unix:/nonexistent/cw-none.sock");
  auto r = RunProgram({"capture", "--seconds", "1", "--out", (dir_ / "x.wav").string()});
  EXPECT_EQ(r.status, 1);
  // The failure comes only after the opening lines, so standard output already holds them and
  // stops at "starting...".
  EXPECT_TRUE(r.out.ends_with("[capture] starting...\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("\n╔")) << r.err;
  EXPECT_NE(r.err.find("音频采集无法启动：连不上声音服务器，收不到任何系统声音"), std::string::npos) << r.err;
  // An unreachable server must not be reported as a server without active playback endpoints,
  // which is a different problem for the user.
  EXPECT_EQ(r.err.find("没有任何活动的播放端点"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n  5. 确认音频服务在运行："), std::string::npos);
  EXPECT_TRUE(r.err.ends_with(
      "\ncobblewisp: pa_context_get_sink_info_list failed: pa_context_connect: Connection refused\n"))
      << r.err;

  // The devices command meets the same error but prints only the one line, without the boxed
  // report.
  auto d = RunProgram({"devices"});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "cobblewisp: pa_context_get_sink_info_list failed: pa_context_connect: Connection refused\n");
}

}  // namespace
}  // namespace cw::cmd
