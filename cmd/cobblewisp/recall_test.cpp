// The recall command and live --recall, with file input everywhere and with
// the test runner's PulseAudio daemon and Xvfb where capture and hotkeys
// are real.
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
#include <optional>
#include <thread>

#include "internal/base/testing.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/deskapp/recall_testing.h"
#include "internal/x11/connection.h"
#include "internal/library/library.h"
#include "internal/wav/wav.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProgram;

using ::cw::testing::HaveTool;
using ::cw::testing::TestSink;
// Gives back the command's exit status, so setup steps assert 0 while the best-effort module
// unloading further down ignores it.
int sh(const std::string& cmd) { return ::cw::testing::Shell(cmd); }

using envVar = cw::testing::ScopedEnv;

using background = cw::testing::Background;

using deskapp::testing::sine;
using deskapp::testing::tempDir;
using deskapp::testing::wavsIn;
using deskapp::testing::writeText;
using deskapp::testing::writeWAV;

// Typed reads of one JSON object's members; a missing member reads as zero.
struct rec {
  // Held by value, so the pointers that f hands out point into this object and must not outlive
  // it.
  json::Value v;
  const json::Value* f(const char* k) const { return v.Find(k); }
  bool has(const char* k) const { return f(k) != nullptr; }
  bool b(const char* k) const { return f(k) && f(k)->AsBool(); }
  // A member that is missing or not a number also reads as 0, so a check that expects 0 cannot
  // tell absence from a real zero; has makes that distinction.
  double n(const char* k) const { return f(k) && f(k)->IsNumber() ? f(k)->AsDouble() : 0; }
  // Goes through double, which is exact for whole numbers up to 2^53, far above the frame and
  // block counts compared here.
  int64_t i(const char* k) const { return int64_t(n(k)); }
  std::string s(const char* k) const { return f(k) && f(k)->IsString() ? f(k)->AsString() : ""; }
  bool null(const char* k) const { return f(k) && f(k)->IsNull(); }
};

// Insists on exactly one newline, so stray output around the record fails the test. Text that does
// not parse gives an empty value instead of a dereferenced empty result, and the caller's own
// checks then report the missing members.
rec parseLine(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto v = json::Parse(out);
  EXPECT_TRUE(v) << out;
  return rec{v ? *v : json::Value()};
}

// ---- the recall command ----

class RecallCommand : public ::testing::Test {
 protected:
  // The 3 seconds are the ring length of runs without --ring, and the value that the range errors
  // quote. Recall is disabled here, yet the command still has to save.
  void SetUp() override {
    writeText(d / "cfg.json", R"({"recall":{"enabled":false,"seconds":3}})");
  }
  // Keeps settings, candidates and library inside the test's own directory. The library file is
  // only named, not made, so a run has no index unless the test saves a library there first.
  std::vector<std::string> base(std::vector<std::string> more) const {
    std::vector<std::string> a = {"recall", "--config", d / "cfg.json", "--dir", d / "cand", "--library",
                                  d / "lib.cwz"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  tempDir d;
};

TEST_F(RecallCommand, OptionChecksComeFirstAndInOrder) {
  struct tc {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string cfg = d / "cfg.json";
  // The first row breaks all three options and expects only the --seconds message; the third
  // breaks two and expects --at. Together they fix the order seconds, at, ring. The two values of
  // 3000000000 do not fit in 32 bits: wrapped, the positive one would become -1294967296 and the
  // negative one 1294967296, and each would draw the other's message.
  for (const auto& c : {
           tc{{"--seconds", "0", "--at", "-1", "--ring", "-1"}, "--seconds 必须 > 0，当前 0"},
           tc{{"--seconds", "nan"}, "--seconds 必须 > 0，当前 NaN"},
           tc{{"--at", "-1.5", "--ring", "-1"}, "--at 不能为负，当前 -1.5"},
           tc{{"--ring", "-1"}, "--ring 不能为负，当前 -1"},
           tc{{"--ring", "31"}, "环形缓冲秒数必须在 1..30 之间，当前 31（配置文件 " + cfg + " 的 recall.seconds=3）"},
           tc{{"--ring", "3000000000"},
              "环形缓冲秒数必须在 1..30 之间，当前 3000000000（配置文件 " + cfg + " 的 recall.seconds=3）"},
           tc{{"--ring", "-3000000000"}, "--ring 不能为负，当前 -3000000000"},
       }) {
    auto r = RunProgram(base(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cobblewisp: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // No refused run may get as far as making the candidate directory, hence one check after all
  // rows.
  EXPECT_FALSE(fs::exists(d / "cand"));
}

TEST_F(RecallCommand, HelpAndParseErrors) {
  // Asked through the name rewind, yet the text is headed recall: both names lead to the same
  // command.
  auto h = RunProgram({"rewind", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with("cobblewisp recall - 回溯保存：把\"刚才那几秒\"存成候选项（不需要按键）\n\n用法:\n"));
  EXPECT_TRUE(h.out.ends_with("它直接调用回溯保存函数。")) << h.out;
  // Paths as this system writes them.
  EXPECT_NE(h.out.find("（默认 <exe 目录>/data/library.cwz）\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("（默认 <exe 目录>/config.json）\n"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find('\\'), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("total capture seconds"), std::string::npos);
  auto bad = RunProgram({"recall", "--nope"});
  EXPECT_EQ(bad.status, 1);
  // A parse error prints the same help to standard output, while the unknown option is named on
  // standard error.
  EXPECT_EQ(bad.out, h.out);
  EXPECT_NE(bad.err.find("nope"), std::string::npos);
}

TEST_F(RecallCommand, FileReplaySavesOneCandidateAndPrintsTheRecord) {
  // 2 s of 44.1 kHz stereo: shorter than the 3 s ring, so all of it is saved.
  std::vector<int16_t> st(44100 * 2 * 2);
  // The index i / 2 gives the left and right sample of a frame the same value, so mixing down to
  // mono leaves the peak at 8000, the number the level check below relies on.
  for (size_t i = 0; i < st.size(); ++i) st[i] = int16_t(8000 * std::sin(double(i / 2) * 0.05));
  writeWAV(d / "in.wav", st, 44100, 2);
  auto r = RunProgram(base({"--wav", d / "in.wav", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parseLine(r.out);
  EXPECT_TRUE(v.b("ok"));
  EXPECT_TRUE(v.b("saved"));
  EXPECT_FALSE(v.b("hasSavedFile"));
  EXPECT_DOUBLE_EQ(v.n("seconds"), 2.0);
  // 88200 frames at 44100 Hz last 2 s, which is 96000 frames after conversion to 48000 Hz. Spread
  // over 100 blocks, that makes 960 frames, or 20 ms, per block.
  EXPECT_EQ(v.i("frames"), 96000);
  EXPECT_EQ(v.i("audioBlocks"), 100);
  EXPECT_DOUBLE_EQ(v.n("audioSeconds"), 2.0);
  EXPECT_EQ(v.i("droppedBlocks"), 0);
  // 20 * log10(8000 / 32768) is about -12.25 dBFS; the tolerance leaves room for what resampling
  // does to the peak.
  EXPECT_NEAR(v.n("peakDbfs"), 20 * std::log10(8000.0 / 32768), 0.02);
  EXPECT_EQ(v.s("device"), "");
  EXPECT_TRUE(v.s("source").starts_with("文件回放 in.wav（44100 Hz / 2 声道")) << v.s("source");
  EXPECT_EQ(v.s("hotkey"), "无（本子命令不注册热键）");
  EXPECT_DOUBLE_EQ(v.n("triggerAt"), 2);
  EXPECT_EQ(v.s("dir"), d / "cand");
  // Without a library there is nothing to guess from, and the member is left out of the record
  // instead of being written empty.
  EXPECT_FALSE(v.has("guessId"));
  EXPECT_FALSE(v.has("error"));
  const std::string wavPath = v.s("path");
  EXPECT_EQ(wavsIn(d / "cand"), std::vector<std::string>{wavPath});
  auto a = wav::ReadFile(wavPath);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Layout(), "48000 Hz / 1 ch / 16-bit PCM");
  EXPECT_EQ(a->Frames, 96000);
  // The candidate's description lies beside its WAV under the candidate's id, and its source tells
  // a save by this command from others.
  auto meta = ReadFile(d / ("cand/" + v.s("candidateId") + ".json"));
  ASSERT_TRUE(meta);
  auto m = json::Parse(*meta);
  ASSERT_TRUE(m);
  EXPECT_EQ(rec{*m}.s("source"), "cli");
}

// A --dir typed on the command line is relative to the working directory.
TEST_F(RecallCommand, ARelativeDirIsTakenFromTheWorkingDirectory) {
  writeWAV(d / "in.wav", sine(4800));
  fs::create_directories(d / "work");
  std::vector<std::string> args = {"recall", "--config", d / "cfg.json", "--library", d / "lib.cwz", "--dir",
                                   "rel/cand", "--wav", d / "in.wav", "--json"};
  // The child starts in work while the test stays where it is, so a path resolved against anything
  // but the child's own directory would miss the expected one. The record must show the resolved
  // path, not the text typed.
  auto r = RunProgram(args, {}, CW_EXE, d / "work");
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parseLine(r.out);
  EXPECT_EQ(v.s("dir"), d / "work/rel/cand");
  EXPECT_EQ(wavsIn(d / "work/rel/cand").size(), 1u);
}

// A mistyped library costs only the guess: the candidate is saved, the note
// says why, and no library (nor index) is made for the typo.
TEST_F(RecallCommand, AMissingLibraryOnlyCostsTheGuess) {
  writeWAV(d / "in.wav", sine(4800));
  // Runs without --json, because the index line and the note are looked for in the plain report.
  auto r = RunProgram(base({"--wav", d / "in.wav"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[recall] 索引       : " + (d / "index.bin") + "（不可用）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[recall] 提示       : 索引不可用（音效库文件不存在: " + (d / "lib.cwz")), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[recall] 已保存候选项 "), std::string::npos);
  EXPECT_FALSE(fs::exists(d / "lib.cwz"));
  EXPECT_FALSE(fs::exists(d / "index.bin"));
}

TEST_F(RecallCommand, AFileLongerThanTheRingSavesTheRingAndCopiesIt) {
  writeWAV(d / "long.wav", sine(48000 * 5));
  // Five seconds go into a ring of one, which --ring sets over the 3 of the settings. The
  // directories new and sub do not exist yet, so the copy also shows that they get made.
  auto r = RunProgram(base({"--wav", d / "long.wav", "--ring", "1", "--out", d / "new/sub/copy.wav"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // One second is 48000 samples of 2 bytes, 96000 bytes or 93.75 KiB, shown rounded as 94.
  EXPECT_NE(r.out.find("[recall] 环形缓冲   : 1.0 秒（94 KiB）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[recall] 时长       : 1.000 秒 / 48000 个样本（48000 Hz 单声道 16-bit）\n"), std::string::npos);
  EXPECT_NE(r.out.find("[recall] 另外写出   : " + (d / "new/sub/copy.wav") + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("[recall] 猜测       : 无（索引不可用或保存瞬间没有排名）\n"), std::string::npos);
  // The generated sine peaks at half of full scale: 20 * log10(0.5) is -6.02.
  EXPECT_NE(r.out.find("[recall] 峰值       : -6.02 dBFS\n"), std::string::npos) << r.out;
  auto copy = wav::ReadFile(d / "new/sub/copy.wav");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Frames, 48000);
  auto wavs = wavsIn(d / "cand");
  ASSERT_EQ(wavs.size(), 1u);
  // Compares whole files, so header and samples of the copy must both match the candidate.
  EXPECT_EQ(ReadFile(wavs[0]).value(), ReadFile(d / "new/sub/copy.wav").value());
}

TEST_F(RecallCommand, AFailedCopyIsReportedInTheRecordOrAsTheError) {
  writeWAV(d / "in.wav", sine(4800));
  // A directory in the place of the output file makes the write fail whatever rights the test runs
  // with.
  fs::create_directories(d / "adir");
  auto j = RunProgram(base({"--wav", d / "in.wav", "--json", "--out", d / "adir"}));
  // With --json the failure is reported inside the record and the exit status stays 0, so a caller
  // has to read ok. The plain run below reports the same failure through status 1 and standard
  // error.
  ASSERT_EQ(j.status, 0) << j.err;
  auto v = parseLine(j.out);
  EXPECT_FALSE(v.b("ok"));
  EXPECT_TRUE(v.b("saved"));
  EXPECT_FALSE(v.b("hasSavedFile"));
  EXPECT_EQ(v.i("frames"), 4800);
  EXPECT_TRUE(v.s("error").starts_with("写出 " + (d / "adir") + " 失败: ")) << v.s("error");

  auto t = RunProgram(base({"--wav", d / "in.wav", "--quiet", "--out", d / "adir"}));
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(t.err.starts_with("cobblewisp: 写出 " + (d / "adir") + " 失败: ")) << t.err;
  // Both runs stored their candidate although the copy failed: losing the copy must not lose the
  // recording.
  EXPECT_EQ(wavsIn(d / "cand").size(), 2u);
}

TEST_F(RecallCommand, ReplayErrorsAndAnEmptyFile) {
  // An unreadable input ends the run before there is a record, so even with --json the status is
  // 1.
  auto missing = RunProgram(base({"--wav", d / "missing.wav", "--json"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("cobblewisp: 读取音频文件失败: ")) << missing.err;

  // A file without samples: the save fails; the record says why.
  writeWAV(d / "empty.wav", {});
  auto j = RunProgram(base({"--wav", d / "empty.wav", "--json"}));
  ASSERT_EQ(j.status, 0) << j.err;
  auto v = parseLine(j.out);
  EXPECT_FALSE(v.b("ok"));
  EXPECT_FALSE(v.b("saved"));
  // No samples means no finite level, and JSON has no infinity, so the peak is null. Checked with
  // null and not n, which would read it as 0, a full-scale peak.
  EXPECT_TRUE(v.null("peakDbfs"));
  EXPECT_EQ(v.s("error"), "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");
  auto t = RunProgram(base({"--wav", d / "empty.wav"}));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "cobblewisp: 回溯保存失败: 环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）\n");
}

TEST_F(RecallCommand, TheGuessComesFromTheLibraryIndex) {
  CW_REQUIRE_TOOL("sox");
  auto store = library::New(d / "lib.cwz", "回溯测试库");
  const std::vector<std::pair<std::string, std::string>> effects = {
      {"方波颤音", "synth 0.8 square 440 tremolo 8 gain -9"},
      {"粉噪爆裂", "synth 0.4 pinknoise fade 0.01 0.4 0.1 gain -3"},
  };
  // Each item gets one sample slot for the one WAV handed over with it. The sounds pass through
  // audio::Convert first, and the library is saved before the command runs, since the command is a
  // separate process that sees only the file.
  for (size_t i = 0; i < effects.size(); ++i) {
    const std::string p = d / ("fx" + std::to_string(i) + ".wav");
    ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + p + " " + effects[i].second), 0);
    auto conv = audio::Convert(ReadFile(p).value(), p);
    ASSERT_TRUE(conv);
    library::Item it;
    it.Name = effects[i].first;
    it.Samples.resize(1);
    ASSERT_TRUE(store->AddItem(&it, "", {conv->WAV}));
  }
  ASSERT_TRUE(store->Save());
  // Silence, then the tone: the guess is taken from the newest window.
  ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + (d / "pad.wav") + " trim 0 0.3"), 0);
  // 0.3 s of silence and 0.8 s of tone make 1.1 s, which fits in the 3 s ring, so the saved audio
  // holds the whole sound.
  ASSERT_EQ(sh("sox " + (d / "pad.wav") + " " + (d / "fx0.wav") + " " + (d / "play.wav")), 0);

  auto r = RunProgram(base({"--wav", d / "play.wav", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parseLine(r.out);
  EXPECT_EQ(v.s("guessName"), "方波颤音") << r.out;
  EXPECT_TRUE(v.has("guessId"));
  EXPECT_GT(v.n("guessScore"), 0.5);
  EXPECT_TRUE(fs::exists(d / "index.bin"));

  // The second run finds the index file that the first one left beside the library; the reuse note
  // checked below shows that it was loaded and not built again.
  auto t = RunProgram(base({"--wav", d / "play.wav"}));
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("[recall] 猜测       : 方波颤音（"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("（直接复用）\n"), std::string::npos) << t.out;
}

// Seconds the sanitizer build on a loaded machine may add to a capture run
// (the index and the endpoint are prepared slowly there); the bounds stay
// far below a trigger at the wrong time.
constexpr double kSlowStart = ::cw::testing::kSanitized ? 8 : 0;

// Plays a tone into the null sink for the length of a test: long enough
// for the slowest start, since the player is ended with the test.
background playTone(const tempDir& d, double seconds) {
  // The file lies in the fixture's directory, which outlives the player that a test holds as a
  // local.
  writeWAV(d / "tone.wav", sine(size_t(48000 * seconds)));
  return background({"paplay", "-d", TestSink(), d / "tone.wav"});
}

TEST_F(RecallCommand, CaptureSavesThePlayedAudio) {
  CW_REQUIRE_PULSE();
  auto play = playTone(d, 60);
  ASSERT_TRUE(play.ok());
  // Trigger after 1 s, then wait for the 2 s ring to fill.
  auto r = RunProgram(base({"--seconds", "3", "--at", "1", "--ring", "2", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parseLine(r.out);
  ASSERT_TRUE(v.b("ok")) << r.out;
  // The lower bound allows for one 20 ms block missing from the 2 s ring: 2.00 - 0.02 = 1.98.
  EXPECT_GE(v.n("seconds"), 1.98);
  EXPECT_LE(v.n("seconds"), 2.0);
  EXPECT_FALSE(v.b("silent"));
  // The tone is generated at -6.02 dBFS; the wide tolerance is for its way through the sound
  // server.
  EXPECT_NEAR(v.n("peakDbfs"), -6.02, 1.0);
  EXPECT_GT(v.i("audioBlocks"), 0);
  EXPECT_GE(v.n("audioSeconds"), 1.9);
  EXPECT_FALSE(v.s("device").empty());
  EXPECT_GE(v.n("elapsedSeconds"), 1.9);
  EXPECT_LT(v.n("elapsedSeconds"), 6.5 + kSlowStart);
  EXPECT_FALSE(v.has("error")) << r.out;
}

TEST_F(RecallCommand, CaptureTriggerTiming) {
  CW_REQUIRE_PULSE();
  auto play = playTone(d, 60);
  ASSERT_TRUE(play.ok());
  struct tc {
    std::string seconds, at;
    double minElapsed, maxElapsed;
  };
  // --at 0 saves at the end; --at beyond --seconds saves at --seconds.
  for (const auto& c : {tc{"1.5", "0", 1.5, 4.5}, tc{"1", "20", 1.0, 4.0}}) {
    // The lower bounds are the expected save times, 1.5 s and 1 s, and each upper bound adds 3 s
    // for starting. Saving at 20 s in the second case would break its limit even with the
    // sanitizer allowance.
    auto r = RunProgram(base({"--seconds", c.seconds, "--at", c.at, "--ring", "1", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = parseLine(r.out);
    EXPECT_TRUE(v.b("ok")) << r.out;
    EXPECT_GE(v.n("elapsedSeconds"), c.minElapsed) << r.out;
    EXPECT_LT(v.n("elapsedSeconds"), c.maxElapsed + kSlowStart) << r.out;
    EXPECT_NEAR(v.n("seconds"), 1.0, 0.021);
  }
}

TEST_F(RecallCommand, AnUnknownEndpointFallsBackOrFails) {
  CW_REQUIRE_PULSE();
  auto play = playTone(d, 60);
  // Replaces the whole settings file, recall section included. With the fallback switched off, an
  // unknown device must end the run without a record.
  writeText(d / "cfg.json", R"({"capture":{"device":"nowhere-xyz","fallbackToDefault":false}})");
  auto r = RunProgram(base({"--seconds", "1", "--json"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cobblewisp: 打开采集端点失败: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // Only the fallback member is dropped, so this run shows that falling back is the default.
  writeText(d / "cfg.json", R"({"capture":{"device":"nowhere-xyz"}})");
  auto f = RunProgram(base({"--seconds", "1", "--ring", "1", "--json"}));
  ASSERT_EQ(f.status, 0) << f.err;
  // The notice goes to standard error, which leaves standard output as the single line that
  // parseLine demands.
  EXPECT_TRUE(f.err.starts_with("[recall] 端点 \"nowhere-xyz\" 打不开（")) << f.err;
  EXPECT_NE(f.err.find("），回退到系统默认端点\n"), std::string::npos) << f.err;
  EXPECT_TRUE(parseLine(f.out).b("ok"));
}

// The endpoint goes away before the save: the ring then holds only audio
// from before the capture ended, not the last seconds, and the save is
// refused with the reason; nothing is written.
TEST_F(RecallCommand, ACaptureThatEndsBeforeTheSaveSavesNothing) {
  CW_REQUIRE_PULSE();
  // The process id in the name keeps test processes that run at the same time from sharing a sink.
  const std::string name = Sprintf("cwrecall%d", getpid());
  // pactl prints the number of the loaded module, and unloading needs it; empty output means the
  // load failed.
  const std::string mod(TrimSpace(cw::testing::ShellOutput("pactl load-module module-null-sink sink_name=" + name +
                                                           " rate=48000 channels=2 2>/dev/null")));
  ASSERT_FALSE(mod.empty());
  // Covers the early returns of the assertions. On the normal path the module is already gone by
  // then, and the output of this second attempt is discarded. The player is declared later, so it
  // is ended before this runs.
  ScopeExit unload([&] { sh("pactl unload-module " + mod + " >/dev/null 2>&1"); });
  writeWAV(d / "tone.wav", sine(48000 * 30));
  background play({"paplay", "-d", name, d / "tone.wav"});
  writeText(d / "cfg.json", Sprintf(R"({"capture":{"device":%s,"fallbackToDefault":false}})", json::Quote(name)));
  // The save is due at 10 s, while the sink is removed about half a second after the plan is
  // printed, so the capture ends long before it.
  testing::serving p(base({"--seconds", "20", "--at", "10", "--ring", "1"}));
  ASSERT_TRUE(p.waitFor("[recall] 计划       : ")) << p.out << p.err;
  std::this_thread::sleep_for(500ms);
  sh("pactl unload-module " + mod + " >/dev/null 2>&1");
  EXPECT_EQ(p.finish(), 1) << p.out;
  EXPECT_NE(p.err.find("cobblewisp: 回溯保存失败: 采集在保存前已经结束（capture: endpoint invalidated during capture"),
            std::string::npos)
      << p.err;
  EXPECT_TRUE(p.err.ends_with("），环形缓冲里只有结束之前的旧音频，不保存\n")) << p.err;
  EXPECT_TRUE(wavsIn(d / "cand").empty());
}

// ---- live --recall ----

// F8 during live recognition saves a candidate. The line that says so goes
// to standard error in JSON mode, so that standard output stays one JSON
// object per line.
TEST(RecallLive, F8SavesACandidateDuringLiveRecognition) {
  CW_REQUIRE_PULSE();
  CW_REQUIRE_DISPLAY();
  CW_REQUIRE_TOOL("xdotool");
  CW_REQUIRE_TOOL("sox");
  tempDir d;
  // The option must be there: its check comes after the parse.
  auto probe = RunProgram({"live", "--recall", "--seconds", "-1"});
  ASSERT_EQ(probe.err, "cobblewisp: --seconds 必须 >= 0，当前 -1\n");

  ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + (d / "fx.wav") + " synth 0.6 sine 300-3000 gain -3"), 0);
  auto store = library::New(d / "lib.cwz", "实时回溯");
  library::Item it;
  it.Name = "啁啾";
  it.Samples.resize(1);
  ASSERT_TRUE(store->AddItem(&it, "", {audio::Convert(ReadFile(d / "fx.wav").value(), "fx.wav")->WAV}));
  ASSERT_TRUE(store->Save());
  // One player serves both rounds of the loop, hence the longer tone.
  auto play = playTone(d, 120);
  ASSERT_TRUE(play.ok());

  for (bool asJSON : {false, true}) {
    SCOPED_TRACE(asJSON ? "json" : "plain lines");
    // Each round has its own directory, so the count of one candidate at the end is not disturbed
    // by the other round.
    const std::string cand = d / (asJSON ? "cand-json" : "cand-plain");
    // Recall disabled in the settings: --recall turns it on.
    writeText(d / "cfg.json", R"({"recall":{"enabled":false,"seconds":2,"dir":")" + cand +
                                  R"("},"hotkeys":{"recallLabel":"F8"}})");
    std::vector<std::string> args = {"live", "--recall", "--config", d / "cfg.json", "--library", d / "lib.cwz"};
    if (asJSON) args.push_back("--json");
    testing::serving run(args);
    // Pressed once the ring is full: 2.5 s of audio in tick reports.
    ASSERT_TRUE(run.waitUntil([&] {
      if (!asJSON) return std::count(run.out.begin(), run.out.end(), '\n') > 70;
      for (const auto& line : Split(run.out, "\n")) {
        // The output is read while the program still writes, so the last piece may be half a line;
        // it fails to parse and is skipped until the next look. 2500 ms lies past the 2000 ms
        // ring.
        auto v = json::Parse(line);
        if (v && v->Find("audioMs") && v->Find("audioMs")->AsDouble() >= 2500) return true;
      }
      return false;
    })) << run.out << run.err;
    ASSERT_EQ(sh("xdotool key F8"), 0);
    // The flag picks the stream to watch: standard error in JSON mode, standard output otherwise.
    ASSERT_TRUE(run.waitFor("[recall] 已保存候选项 ", asJSON)) << run.out << run.err;
    EXPECT_EQ(run.stop(SIGINT), 0) << run.err;

    if (asJSON) {
      EXPECT_EQ(run.out.find("[recall]"), std::string::npos);
      size_t lines = 0;
      for (const auto& line : Split(run.out, "\n")) {
        // Splitting after the final newline leaves an empty last piece, which is not a line of
        // output.
        if (line.empty()) continue;
        lines++;
        EXPECT_TRUE(json::Parse(line)) << line;
      }
      // Keeps the loop above from passing on output that is nearly empty.
      EXPECT_GE(lines, 10u);
    } else {
      EXPECT_NE(run.out.find("[live] 回溯保存   : F8（X11 XGrabKey 成功，保存最近 2.0 秒）\n"), std::string::npos) << run.out;
    }
    auto wavs = wavsIn(cand);
    ASSERT_EQ(wavs.size(), 1u);
    auto a = wav::ReadFile(wavs[0]);
    ASSERT_TRUE(a);
    // Exactly 2 s at 48000 Hz, the ring length from the settings: the key was pressed after the
    // ring had filled.
    EXPECT_EQ(a->Frames, 96000);
  }
}

}  // namespace
}  // namespace cw::cmd
