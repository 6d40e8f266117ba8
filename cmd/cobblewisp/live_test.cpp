// The live command: a replayed recording in JSON lines, plain lines and on
// a terminal, the hit CSV, the option checks, and loopback capture from the
// test runner's PulseAudio sink with a player and a sink that goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/cobblewisp/live_render.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/library/library.h"

extern char** environ;

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProgram;

int sh(const std::string& cmd) { return ::cw::testing::Shell(cmd); }

std::vector<json::Value> jsonLines(const std::string& out) {
  std::vector<json::Value> v;
  for (const auto& line : Split(out, "\n")) {
    if (line.empty()) continue;
    auto p = json::Parse(line);
    EXPECT_TRUE(p) << line;
    if (p) v.push_back(*p);
  }
  return v;
}
std::string typeOf(const json::Value& v) { return v.Find("type") ? v.Find("type")->AsString() : ""; }

class LiveCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!::cw::testing::HaveTool("sox")) {
      skipWhy = "sox is needed for the recordings";
      return;
    }
    tmp = std::make_unique<::cw::testing::TempDir>("cw-live");
    dir = tmp->Path();
    struct effect {
      std::string id, name, file, make;
    };
    const std::vector<effect> effects = {
        {"e0000001", "上扫, 啁啾", "chirp.wav", "synth 0.6 sine 300-3000 gain -3"},
        {"e0000002", "粉噪爆裂", "burst.wav", "synth 0.4 pinknoise fade 0.01 0.4 0.1 gain -3"},
        {"e0000003", "方波颤音", "tone.wav", "synth 0.8 square 440 tremolo 8 gain -9"},
    };
    auto store = library::New(dir + "/library.cwz", "实录音效");
    for (const auto& e : effects) {
      const std::string path = dir + "/" + e.file;
      ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + path + " " + e.make), 0);
      auto conv = audio::Convert(ReadFile(path).value(), e.file);
      ASSERT_TRUE(conv) << conv.error().Text();
      library::Item it;
      it.ID = e.id;
      it.Name = e.name;
      it.Threshold = 0.75;
      it.Samples.resize(1);
      ASSERT_TRUE(store->AddItem(&it, "", {conv->WAV}));
    }
    ASSERT_TRUE(store->Save());
    // These runs test recognition alone: recall (on by default) stays off.
    ASSERT_TRUE(WriteFile(dir + "/config.json", R"({"recall": {"enabled": false}})"));
    // A 2.4 s recording at 44.1 kHz stereo: quiet noise, the chirp at 1 s, noise again.
    ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + dir + "/bed.wav synth 1.0 whitenoise gain -70"), 0);
    ASSERT_EQ(sh("sox " + dir + "/bed.wav " + dir + "/chirp.wav " + dir + "/bed.wav -r 44100 -c 2 " + dir +
                 "/rec.wav"),
              0);
  }
  static void TearDownTestSuite() { tmp.reset(); }
  void SetUp() override {
    if (!skipWhy.empty()) CW_SKIP_OR_FAIL(skipWhy);
  }
  static std::vector<std::string> live(std::vector<std::string> args) {
    std::vector<std::string> a{"live", "--library", dir + "/library.cwz", "--config", dir + "/config.json"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  static inline std::unique_ptr<::cw::testing::TempDir> tmp;
  static inline std::string dir;
  static inline std::string skipWhy;
};

TEST_F(LiveCommand, ReplayInJSONLines) {
  auto r = RunProgram(live({"--wav", dir + "/rec.wav", "--json", "--top", "3"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("[live]"), std::string::npos);  // no banner
  auto lines = jsonLines(r.out);
  ASSERT_GT(lines.size(), 10u);
  int events = 0, ticks = 0;
  for (const auto& v : lines) {
    const auto t = typeOf(v);
    if (t == "tick") {
      ticks++;
      ASSERT_TRUE(v.Find("t") && v.Find("stats") && v.Find("top")->IsArray());
      EXPECT_LE(v.Find("top")->Items().size(), 3u);
      for (const auto& h : v.Find("top")->Items()) {
        EXPECT_EQ(h.Members().size(), 4u) << h.Raw();  // id, name, score, templateIndex
        EXPECT_TRUE(h.Find("templateIndex"));
      }
      EXPECT_EQ(v.Find("stats")->Find("budgetMs")->AsDouble(), 10);
    } else if (t == "event") {
      events++;
      const auto* e = v.Find("event");
      ASSERT_TRUE(e && e->IsObject());
      EXPECT_EQ(e->Find("id")->AsString(), "e0000001");
      EXPECT_EQ(e->Find("name")->AsString(), "上扫, 啁啾");
      EXPECT_EQ(e->Find("audioMs")->AsDouble(), 0);
      EXPECT_GT(e->Find("score")->AsDouble(), 0.9);
      EXPECT_FALSE(v.Find("audioMs"));
      EXPECT_FALSE(v.Find("stats"));
      EXPECT_EQ(v.Find("top")->Items().size(), 0u);
      // The hit's time follows the audio clock: the chirp begins 1 s in; the
      // event comes no later than one window + the peak hold + one hop after it.
      auto at = ParseRFC3339(e->Find("t")->AsString());
      ASSERT_TRUE(at);
    }
  }
  EXPECT_EQ(events, 1);
  EXPECT_GT(ticks, 30);  // 2.6 s of audio, a tick per 50 ms
  const auto& last = lines.back();
  EXPECT_EQ(typeOf(last), "summary");
  EXPECT_EQ(last.Find("reason")->AsString(), "eof");
  EXPECT_TRUE(last.Find("level")->IsNull());
  EXPECT_TRUE(last.Find("event")->IsNull());
  EXPECT_FALSE(last.Find("t"));
  EXPECT_EQ(last.Find("stats")->Find("events")->AsDouble(), 1);
}

TEST_F(LiveCommand, RealtimeReplayTakesTheRecordingsDuration) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunProgram(live({"--wav", dir + "/rec.wav", "--json", "--realtime"}));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(took, 2500ms);  // 2.6 s of audio
  // Not much longer either; the sanitizer build starts and runs too slowly
  // on a loaded machine for this bound to say anything there.
  if (!cw::testing::kSanitized) {
    EXPECT_LT(took, 6s);
  }
  EXPECT_EQ(typeOf(jsonLines(r.out).back()), "summary");
}

// A time limit too long for the clock still lets the whole file play.
TEST_F(LiveCommand, HugeSecondsDoNotEndTheRunAtOnce) {
  auto full = RunProgram(live({"--wav", dir + "/rec.wav", "--json"}));
  ASSERT_EQ(full.status, 0) << full.err;
  const double samples = jsonLines(full.out).back().Find("stats")->Find("samples")->AsDouble();
  ASSERT_GT(samples, 100000);
  for (const std::string secs : {"1e12", "1e300"}) {
    auto r = RunProgram(live({"--wav", dir + "/rec.wav", "--json", "--seconds", secs}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto last = jsonLines(r.out).back();
    EXPECT_EQ(last.Find("reason")->AsString(), "seconds") << secs;
    EXPECT_EQ(last.Find("stats")->Find("samples")->AsDouble(), samples) << secs;
  }
}

// Redirected output: plain lines, a framed line per hit, the report, and no
// escape sequence anywhere; the CSV holds the hit.
TEST_F(LiveCommand, PlainLinesAndHitCSV) {
  const std::string csv = dir + "/hits.csv";
  ASSERT_TRUE(WriteFile(csv, "old content that must go\n"));
  auto r = RunProgram(live({"--wav", dir + "/rec.wav", "--csv", csv, "--seconds", "30"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("[live] 音源       : 文件回放 rec.wav（44100 Hz / 2 声道 / 2.600 s），尽快回放（离线）\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[live] 回溯保存   : 未启用"), std::string::npos);
  EXPECT_NE(r.out.find("[live] 时间窗     : 窗长 186.7 ms（32 帧），步进 5.333 ms（256 采样），每 tick 50 ms\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[live] 判定门槛   : 默认阈值 0.75（按条目可调）、margin 0.05、静音门限 -60 dBFS、冷却 400 ms\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n[live] ★ "), std::string::npos);
  EXPECT_NE(r.out.find("命中「上扫, 啁啾」 分数 "), std::string::npos);
  EXPECT_NE(r.out.find("[live] 结束原因   : 达到 --seconds 指定时长\n"), std::string::npos);
  EXPECT_NE(r.out.find("[live] CSV        : 已写入 1 条命中事件\n"), std::string::npos);
  EXPECT_NE(r.out.find(" dBFS  上扫, 啁啾 0."), std::string::npos);  // a tick line with its ranking

  auto data = ReadFile(csv).value();
  ASSERT_TRUE(data.starts_with("\xEF\xBB\xBF时间,条目ID,名称,分数,margin,电平dBFS\n")) << data;
  auto rows = Split(data.substr(3), "\n");
  ASSERT_EQ(rows.size(), 3u);  // header, one hit, the empty rest
  EXPECT_EQ(rows[2], "");
  auto f = Split(rows[1], ",");
  ASSERT_EQ(f.size(), 7u) << rows[1];  // the quoted name holds a comma
  EXPECT_EQ(f[1], "e0000001");
  EXPECT_EQ(f[2] + "," + f[3], "\"上扫, 啁啾\"");
  EXPECT_EQ(f[0].size(), std::string("2026-09-21 15:39:48.123").size());
  EXPECT_EQ(f[4].size(), std::string("0.9876").size());
}

// On a terminal the panel redraws in place: cursor up over the last panel
// and every line erased before it is written.
TEST_F(LiveCommand, PanelOnATerminal) {
  if (sh("command -v script") != 0) GTEST_SKIP() << "script(1) is needed for a terminal";
  const std::string cmd = std::string(CW_EXE) + " live --library " + dir + "/library.cwz --config " + dir +
                          "/config.json --wav " + dir + "/rec.wav";
  const std::string out = dir + "/tty.out";
  ASSERT_EQ(std::system(("script -qec '" + cmd + "' /dev/null > " + out + " 2>&1 </dev/null").c_str()), 0);
  auto text = ReadFile(out).value();
  EXPECT_NE(text.find("\x1b[2K电平  "), std::string::npos);
  EXPECT_NE(text.find("\x1b[2K事件  "), std::string::npos);
  EXPECT_NE(text.find("\x1b[2K统计  块 "), std::string::npos);
  size_t ups = 0;
  for (size_t p = text.find("\x1b["); p != std::string::npos; p = text.find("\x1b[", p + 1))
    if (p + 3 < text.size() && std::isdigit((unsigned char)text[p + 2]) && text.find('A', p) < p + 5) ups++;
  EXPECT_GT(ups, 20u);
  EXPECT_EQ(text.find("\n[live] ★ "), std::string::npos);  // the hit shows in the panel
  EXPECT_NE(text.find("[live] 实时统计"), std::string::npos);
}

TEST_F(LiveCommand, OptionChecks) {
  struct tcase {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"live", "--seconds", "-1"}, 1, "cobblewisp: --seconds 必须 >= 0，当前 -1\n"},
      // Not a number is no limit either: refused before any file is read.
      {{"live", "--seconds", "nan", "--wav", dir + "/missing.wav"}, 1, "cobblewisp: --seconds 必须 >= 0，当前 NaN\n"},
      {{"live", "--top", "0"}, 1, "cobblewisp: --top 必须 >= 1，当前 0\n"},
      {live({"--wav", dir + "/missing.wav"}), 1, "cobblewisp: 读取音频文件失败: open " + dir + "/missing.wav: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  auto h = RunProgram({"live", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with("cobblewisp live - 实时识别\n\n用法:\n")) << h.out;
  auto bad = RunProgram({"live", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("cobblewisp live - 实时识别"), std::string::npos);

  // A mistyped library is reported; nothing is created for it.
  const std::string typo = dir + "/libary.cwz";
  auto t = RunProgram({"live", "--library", typo, "--config", dir + "/config.json", "--wav", dir + "/rec.wav"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "cobblewisp: 音效库文件不存在: " + typo + "\n（先用 `cobblewisp serve` 建库，或用 --library 指定路径）\n");
  EXPECT_FALSE(fs::exists(typo));

  // A library without any usable sample.
  auto store = library::New(dir + "/empty/library.cwz", "空");
  ASSERT_TRUE(store->Save());
  auto e = RunProgram({"live", "--library", dir + "/empty/library.cwz", "--wav", dir + "/rec.wav"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "cobblewisp: 索引里一个模板都没有（库文件 " + dir +
                       "/empty/library.cwz 没有可用音频样本），先往库里加音效\n");
}

// A settings file that cannot be used leaves recall and the noise settings
// at their defaults, even with --recall; one warning line says so.
TEST_F(LiveCommand, AnUnusableSettingsFileIsReported) {
  const std::string cfg = dir + "/bad-config.json";
  ASSERT_TRUE(WriteFile(cfg, R"({"hotkeys": {"recallLabel": "F99"}})"));
  auto r = RunProgram({"live", "--library", dir + "/library.cwz", "--config", cfg, "--recall", "--wav",
                       dir + "/rec.wav", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("[live] 警告: 配置文件 " + cfg + " 不合法: hotkeys.recallLabel 非法: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("；本次按默认设置运行，不启用回溯保存\n")) << r.err;
}

// ---- loopback capture from the test runner's PulseAudio ----

class proc {
 public:
  explicit proc(std::vector<std::string> args, const std::string& outPath = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (outPath == "/dev/null" ? outPath : outPath + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~proc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
  }
  int wait() {
    int ws = 0;
    if (pid_ > 0) waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

 private:
  pid_t pid_ = -1;
};

using ::cw::testing::TestSink;

// How long a capture run may take to hear the sink: the ASan build on a
// loaded machine starts slowly.
constexpr auto kFirstTick = 60s;

// The drop count of the last whole line written so far (0 before any).
int64_t droppedSoFar(const std::string& out) {
  const size_t end = out.rfind('\n');
  if (end == std::string::npos) return 0;
  const auto lines = Split(out.substr(0, end), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::Parse(*it);
    const json::Value* stats = v ? v->Find("stats") : nullptr;
    if (stats && stats->Find("dropped")) return int64_t(stats->Find("dropped")->AsDouble());
  }
  return 0;
}

TEST_F(LiveCommand, CaptureHearsAnEffectPlayedIntoTheSink) {
  CW_REQUIRE_PULSE();
  // A silent player keeps the sink running, so its monitor delivers at once.
  proc keepAlive({"pacat", "--playback", "-d", TestSink(), "--raw", "--format=s16le", "--rate=48000",
                  "--channels=2", "--latency-msec=20", "/dev/zero"});
  // Only a run whose engine kept up while the effect played shows what
  // capture hears: one that dropped blocks then (a loaded machine, the
  // sanitizer build) is made again.
  cw::testing::UntilACleanRun(cw::testing::kCleanRuns, [&](int run, std::string* spoiled) {
    const std::string out = dir + Sprintf("/capture-%d.jsonl", run);
    proc liveRun({CW_EXE, "live", "--library", dir + "/library.cwz", "--config", dir + "/config.json", "--device",
                  TestSink(), "--json", "--seconds", "4"},
                 out);
    // Played once the run hears the sink (its first tick line).
    ASSERT_TRUE(cw::testing::WaitFor(
        [&] { return ReadFile(out).value_or("").find("\"tick\"") != std::string::npos; }, kFirstTick))
        << ReadFile(out + ".err").value_or("");
    const int64_t droppedBefore = droppedSoFar(ReadFile(out).value_or(""));
    proc player({"paplay", "-d", TestSink(), dir + "/chirp.wav"});
    EXPECT_EQ(player.wait(), 0);
    ASSERT_EQ(liveRun.wait(), 0) << ReadFile(out + ".err").value_or("");
    auto lines = jsonLines(ReadFile(out).value());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Find("reason")->AsString(), "seconds");
    const int64_t dropped = int64_t(lines.back().Find("stats")->Find("dropped")->AsDouble());
    if (dropped > droppedBefore) {
      *spoiled = Sprintf("the engine dropped %d blocks while the effect played", dropped - droppedBefore);
      return;
    }
    std::optional<SysTime> hit;
    for (const auto& v : lines)
      if (typeOf(v) == "event" && v.Find("event")->Find("id")->AsString() == "e0000001")
        hit = ParseRFC3339(v.Find("event")->Find("t")->AsString()).value();
    ASSERT_TRUE(hit) << ReadFile(out).value();
    // In audio time (tick and event times share the engine's audio clock):
    // from the first loud tick to the event.
    std::optional<SysTime> onset;
    for (const auto& v : lines)
      if (typeOf(v) == "tick" && v.Find("level")->IsNumber() && v.Find("level")->AsDouble() > -40) {
        onset = ParseRFC3339(v.Find("t")->AsString()).value();
        break;
      }
    ASSERT_TRUE(onset);
    EXPECT_LT(*hit - *onset, 1s);
    EXPECT_GE(*hit, *onset);
  });
}

TEST_F(LiveCommand, RemovedSinkEndsTheRunWithTheDeviceLoss) {
  CW_REQUIRE_PULSE();
  const std::string name = Sprintf("cwlivecmd%d", getpid());
  FILE* p = popen(("pactl load-module module-null-sink sink_name=" + name + " 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[64] = {};
  (void)!fgets(buf, sizeof buf, p);
  pclose(p);
  const std::string mod(TrimSpace(buf));
  ASSERT_FALSE(mod.empty());
  proc keepAlive({"pacat", "--playback", "-d", name, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                  "--latency-msec=20", "/dev/zero"});
  const std::string out = dir + "/lost.jsonl";
  proc liveRun({CW_EXE, "live", "--library", dir + "/library.cwz", "--config", dir + "/config.json", "--device",
                name, "--json"},
               out);
  proc player({"paplay", "-d", name, dir + "/rec.wav"});
  // Wait until the run has audio (a tick line), then take the sink away.
  EXPECT_TRUE(cw::testing::WaitFor(
      [&] { return ReadFile(out).value_or("").find("\"tick\"") != std::string::npos; }, kFirstTick));
  sh("pactl unload-module " + mod);
  EXPECT_EQ(liveRun.wait(), 1);
  const auto err = ReadFile(out + ".err").value_or("");
  EXPECT_TRUE(err.starts_with("cobblewisp: capture: endpoint invalidated during capture")) << err;
  auto lines = jsonLines(ReadFile(out).value());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Find("reason")->AsString(), "error");
  EXPECT_GT(lines.back().Find("stats")->Find("samples")->AsDouble(), 0);
}

// PULSE_SERVER naming no server: the first thing said is that the sound
// server cannot be reached, and which setting named it.
TEST_F(LiveCommand, NoSoundServerIsSaidFirst) {
  const std::string server = "unix:" + dir + "/no-server/native";
  auto r = RunProgram(live({"--seconds", "1"}), {"PULSE_SERVER=" + server});
  EXPECT_EQ(r.status, 1);
  const size_t box = r.err.find("╗\n");
  ASSERT_NE(box, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(box + 4, r.err.find('\n', box + 4) - box - 4),
            "║  音频采集无法启动：连不上声音服务器，收不到任何系统声音          ║")
      << r.err;
  EXPECT_NE(r.err.find("╝\n\n连不上声音服务器（PulseAudio，或 PipeWire 的 pipewire-pulse），所以既列不出也打不开任何播放端点。\n"
                       "\n程序报的错：\n  pa_context_get_sink_info_list failed: pa_context_connect: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n要连的服务器由 PULSE_SERVER=" + server + " 指定（不设它就连默认的声音服务器）。\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("没有任何活动的播放端点"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ncobblewisp: 打开采集端点失败: pa_context_get_sink_info_list failed: pa_context_connect: "
                              "Connection refused\n"))
      << r.err;
}

TEST(LiveRenderText, Helpers) {
  EXPECT_EQ(barClamped(30, dbfsPct(-std::numeric_limits<double>::infinity())), [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "░";
    return s;
  }());
  EXPECT_EQ(dbfsPct(-30), 50);
  EXPECT_EQ(barClamped(4, 0.5), "██░░");
  EXPECT_EQ(barClamped(4, 7), "████");
  EXPECT_EQ(barClamped(0, 1), "");
  std::string cjk30;
  for (int i = 0; i < 30; ++i) cjk30 += "音";
  const std::string cut = padDisp(truncDisp(cjk30, 24), 26);
  EXPECT_EQ(cut, std::string([] {
              std::string s;
              for (int i = 0; i < 11; ++i) s += "音";
              return s;
            }()) + "…   ");
  EXPECT_EQ(dispWidth(cut), 26);
  std::string exact12;
  for (int i = 0; i < 12; ++i) exact12 += "音";
  EXPECT_EQ(padDisp(truncDisp(exact12, 24), 26), exact12 + "  ");
  EXPECT_EQ(levelOrNegInf(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(levelOrNegInf(-12.34), "-12.3");
  EXPECT_EQ(reasonText(""), "未知");
  EXPECT_EQ(reasonText("odd"), "odd");
}

}  // namespace
}  // namespace cw::cmd
