// The overlay command as a user runs it: help and option checks, failures
// that come before the window; and on the test runner's display the demo
// with its self-check, Ctrl+C in the demo, the hold mode, a replayed
// recording shown as cards and logged, quiet runs, recall beside the run,
// the fixed end reasons, and loopback capture from the test runner's
// PulseAudio sink with the endpoint fallback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/cobblewisp/testutil.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/wav/wav.h"
#include "internal/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProgram;
using testing::serving;

json::Value parseJSON(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

constexpr const char* kBOMAndHeader = "\xEF\xBB\xBF时间,条目ID,名称,分数,margin,电平dBFS\n";

class OverlayCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cw::testing::HaveTool("sox")) {
      skipWhy = "sox is needed for the recordings";
      return;
    }
    tmp = std::make_unique<::cw::testing::TempDir>("cw-overlay");
    dir = tmp->Path();
    auto made = testing::MakeEffectLibrary(path("library.cwz"), "实录音效", dir,
                                           {{"e0000001", "上扫, 啁啾", "chirp.wav", "synth 0.6 sine 300-3000 gain -3"},
                                            {"e0000002", "粉噪爆裂", "burst.wav", "synth 0.4 pinknoise fade 0.01 0.4 0.1 gain -3"},
                                            {"e0000003", "方波颤音", "tone.wav", "synth 0.8 square 440 tremolo 8 gain -9"}});
    ASSERT_TRUE(made) << made.error().Text();
    // An item without samples: no templates at all.
    auto bare = library::New(path("bare/library.cwz"), "空样本");
    library::Item it;
    it.Name = "没有样本";
    ASSERT_TRUE(bare->AddItem(&it, "", {}));
    ASSERT_TRUE(MkdirAll(path("bare")));
    ASSERT_TRUE(bare->Save());
    // 4.5 s at 44.1 kHz stereo: quiet noise, the chirp at 0.5 s, the burst
    // at 1.6 s, then 2.5 s of quiet noise, in which a real-time run behind
    // the audio (the sanitizer build on a loaded machine) still goes on.
    ASSERT_EQ(cw::testing::Shell("sox -n -r 48000 -c 1 -b 16 " + path("bed.wav") + " synth 0.5 whitenoise gain -70"), 0);
    std::string parts = path("bed.wav") + " " + path("chirp.wav") + " " + path("bed.wav") + " " + path("burst.wav");
    for (int i = 0; i < 5; i++) parts += " " + path("bed.wav");
    ASSERT_EQ(cw::testing::Shell("sox " + parts + " -r 44100 -c 2 " + path("rec.wav")), 0);
    // These runs test the overlay alone: recall (on by default) stays off.
    ASSERT_TRUE(WriteFile(path("config.json"), R"({"recall": {"enabled": false}})"));
  }
  static void TearDownTestSuite() { tmp.reset(); }
  void SetUp() override {
    if (!skipWhy.empty()) {
      CW_SKIP_OR_FAIL(skipWhy);
    }
  }
  static std::string path(const std::string& name) { return dir + "/" + name; }
  static std::vector<std::string> overlayArgs(std::vector<std::string> args,
                                              const std::string& config = path("config.json")) {
    std::vector<std::string> a{"overlay", "--library", path("library.cwz"), "--config", config};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  static std::string writeConfig(const std::string& name, const std::string& text) {
    EXPECT_TRUE(WriteFile(path(name), text));
    return path(name);
  }

  static inline std::unique_ptr<::cw::testing::TempDir> tmp;
  static inline std::string dir;
  static inline std::string skipWhy;
};

const std::string kHelpStart = "cobblewisp overlay - 命中时弹出原生悬浮窗（图标 + 名称）\n\n用法:\n  cobblewisp overlay [选项]\n";

TEST_F(OverlayCommand, HelpAndParseErrors) {
  auto help = RunProgram({"overlay", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(kHelpStart)) << help.out;
  EXPECT_TRUE(help.out.ends_with("  绝不模拟或钩取键盘。\n")) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(RunProgram({"popup", "-h"}).out, help.out);

  auto bad = RunProgram({"overlay", "--no-such-option"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with(kHelpStart)) << bad.out;
  EXPECT_NE(bad.err.find("cobblewisp: flag provided but not defined: -no-such-option\n"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("Usage of"), std::string::npos) << bad.err;
}

TEST_F(OverlayCommand, FailuresBeforeTheWindow) {
  const std::string cfg = path("config.json");
  const std::string broken = writeConfig("broken.json", "{not json");
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {{"--seconds", "-0.5"}, "cobblewisp: --seconds 必须 >= 0，当前 -0.5\n"},
      {{"--seconds", "nan", "--library", "/nonexistent/never.cwz"}, "cobblewisp: --seconds 必须 >= 0，当前 NaN\n"},
      {{"--size", "8"}, "cobblewisp: 配置不合法: overlay.size 太小（8），至少 16 个像素\n"},
      {{"--opacity", "0"}, "cobblewisp: 配置不合法: overlay.opacity 必须在 0（不含）到 1 之间，当前 0\n"},
      {{"--library", path("bare/library.cwz")},
       "cobblewisp: 索引里一个模板都没有（库文件 " + path("bare/library.cwz") + " 没有可用音频样本），先往库里加音效\n"},
      {{"--library", path("typo.cwz")},
       "cobblewisp: 音效库文件不存在: " + path("typo.cwz") + "\n（先用 `cobblewisp serve` 建库，或用 --library 指定路径）\n"},
  };
  // Without a display: each failure has to come before the window.
  for (const auto& c : cases) {
    std::vector<std::string> a{"overlay", "--config", cfg, "--library", path("library.cwz")};
    a.insert(a.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(a, {"DISPLAY="});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(path("typo.cwz")));
  auto r = RunProgram({"overlay", "--config", broken, "--library", path("library.cwz")}, {"DISPLAY="});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("cobblewisp: ")) << r.err;
  EXPECT_EQ(r.err.find("悬浮窗"), std::string::npos) << r.err;
  // The first failure that needs the window.
  auto noDisplay = RunProgram(overlayArgs({"--demo"}), {"DISPLAY="});
  EXPECT_EQ(noDisplay.status, 1);
  EXPECT_TRUE(noDisplay.err.starts_with("cobblewisp: 创建悬浮窗失败: ")) << noDisplay.err;
}

// Overrides take effect only in range, as the banner shows them; a hold of
// an unknown item ends each run right after the banner.
TEST_F(OverlayCommand, OverridesInRangeReplaceTheSettings) {
  CW_REQUIRE_DISPLAY();
  const std::string cfg = writeConfig(
      "placed.json", R"({"recall":{"enabled":false},"overlay":{"x":100,"y":50,"size":80},"capture":{"device":"Speakers X"}})");
  struct override {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<override> cases = {
      {{},
       {"[overlay] 悬浮窗位置 : 手动坐标 (100, 50)，锚点 bottom-right 不生效\n",
        "[overlay] 悬浮窗尺寸 : 格子 80 像素 × 最多 3 个（画布 252×92）\n", "[overlay] 采集端点   : Speakers X\n"}},
      // Coordinates of 0 are in range and leave no manual position, so the
      // anchor places the window; the other values are out of range and kept.
      {{"--x", "0", "--y", "0", "--size", "0", "--opacity", "-1", "--device", "   "},
       {"[overlay] 悬浮窗位置 : 锚点 bottom-right，边距 24 像素（随显示器 DPI 缩放）\n",
        "[overlay] 悬浮窗尺寸 : 格子 80 像素 × 最多 3 个（画布 252×92）\n", "[overlay] 不透明度   : 0.85，",
        "[overlay] 采集端点   : Speakers X\n"}},
      {{"--x", "-1", "--y", "7", "--size", "16", "--opacity", "1", "--device", " Mic "},
       {"[overlay] 悬浮窗位置 : 手动坐标 (100, 7)，锚点 bottom-right 不生效\n",
        "[overlay] 悬浮窗尺寸 : 格子 16 像素 × 最多 3 个（画布 60×28）\n", "[overlay] 不透明度   : 1.00，",
        "[overlay] 采集端点   :  Mic \n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--hold-item", "nope"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(overlayArgs(args, cfg));
    EXPECT_EQ(r.err, "cobblewisp: 条目不存在: nope\n") << Join(c.args, " ");
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  }
}

TEST_F(OverlayCommand, DemoWithSelfCheck) {
  CW_REQUIRE_DISPLAY();
  const std::string dump = path("demo/new/state.json");
  auto r = RunProgram(overlayArgs({"--demo", "--selfcheck", "500", "--seconds", "2", "--dump-state", dump}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The banner as a user reads it, the monitor report last.
  for (const std::string& line : std::vector<std::string>{
           "[overlay] cobblewisp P3 悬浮窗模式\n",
        "[overlay] 配置文件   : " + path("config.json") + "（来源 ",
        "[overlay] 音效库     : " + path("library.cwz") + "\n",
        "[overlay] 索引规模   : 3 个条目 / 3 个模板 / 2048 维 / 量化 6144 字节\n",
        "[overlay] 采集端点   : <系统默认渲染端点>\n",
        "[overlay] 悬浮窗位置 : 锚点 bottom-right，边距 24 像素（随显示器 DPI 缩放）\n",
        "[overlay] 悬浮窗尺寸 : 格子 96 像素 × 最多 3 个（画布 300×108）\n",
        "[overlay] 不透明度   : 0.85，淡入 60 ms / 保持 1150 ms / 淡出 250 ms\n",
        "[overlay] 热键       : F9（X11 XGrabKey 成功，显示/隐藏切换）\n",
        "[overlay] 开始识别…（Ctrl+C 退出）\n\n[overlay] 显示器（物理像素）：\n[overlay]   #0 ",
        "[overlay] --demo：依次展示 3 个条目，每个 1.5 秒，共 4.5 秒\n",
        "[overlay] 展示 上扫, 啁啾（e0000001）\n--- overlay selfcheck ---\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  }
  // The font is named; no run's end report, and the demo ends with the
  // self-check (during its first item), quietly.
  EXPECT_EQ(r.out.find("[overlay] 字体       : （"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("（中文字形正常）\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[overlay] 结束（"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[overlay] 展示 粉噪爆裂"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--demo 结束"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("收到中断"), std::string::npos) << r.out;

  // The report on standard output is the stored one, and the last thing said.
  const std::string marker = "--- overlay selfcheck ---\n";
  ASSERT_EQ(count(r.out, marker), 1u) << r.out;
  const std::string stored = ReadFile(dump).value_or("");
  const size_t at = r.out.find(marker) + marker.size();
  EXPECT_EQ(r.out.substr(at), stored);

  auto v = parseJSON(stored);
  EXPECT_TRUE(v.Find("ok")->AsBool());
  EXPECT_EQ(v.Find("version")->AsString(), "0.7.3-p5");
  EXPECT_EQ(v.Find("library")->AsString(), path("library.cwz"));
  EXPECT_EQ(v.Find("device")->AsString(), "demo");
  EXPECT_EQ(v.Find("source")->AsString(), "demo（库内条目循环展示）");
  EXPECT_EQ(v.Find("hits")->AsDouble(), 3);
  EXPECT_EQ(v.Find("seconds")->AsDouble(), 0.5);
  EXPECT_EQ(v.Find("configPath")->AsString(), path("config.json"));
  EXPECT_EQ(v.Find("dumpPath")->AsString(), dump);
  EXPECT_FALSE(v.Find("rectDump"));
  const json::Value* o = v.Find("overlay");
  ASSERT_TRUE(o && o->IsObject());
  EXPECT_GT(o->Find("frames")->AsDouble(), 0);
  EXPECT_NE(o->Find("hwnd")->AsDouble(), 0);
  EXPECT_TRUE(o->Find("visible")->AsBool());
  EXPECT_EQ(o->Find("width")->AsDouble(), 300);
  EXPECT_EQ(o->Find("height")->AsDouble(), 108);
  ASSERT_FALSE(o->Find("monitors")->Items().empty());
  EXPECT_FALSE(o->Find("monitors")->Items()[0].Find("device")->AsString().empty());
  EXPECT_FALSE(o->Find("font")->AsString().empty());
  EXPECT_FALSE(o->Find("fontAsciiOnly")->AsBool());
  // The window report of the banner names the same window.
  EXPECT_NE(r.out.find("hwnd=" + o->Find("hwndHex")->AsString() + " 类名=CobbleWispOverlay_"), std::string::npos);
}

// Another client holds F9: the grab is refused, the key works by polling
// alone, and the banner says so instead of a grab that never happened.
TEST_F(OverlayCommand, TheBannerTellsAHotkeyHeldElsewhereWorksByPolling) {
  CW_REQUIRE_DISPLAY();
  auto other = x11::Connection::Open();
  ASSERT_TRUE(other) << other.error().Text();
  Display* d = (*other)->Get();
  XGrabKey(d, XKeysymToKeycode(d, XK_F9), 0, (*other)->Root(), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  auto r = RunProgram(overlayArgs({"--wav", path("rec.wav")}));
  XUngrabKey(d, AnyKey, AnyModifier, (*other)->Root());
  XSync(d, False);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[overlay] 热键       : F9（XGrabKey(F9) 失败: BadAccess (attempt to access private resource "
                       "denied)；已改用游戏内键盘轮询，显示/隐藏切换）\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("XGrabKey 成功"), std::string::npos) << r.out;
}

TEST_F(OverlayCommand, CtrlCEndsTheDemoEarly) {
  CW_REQUIRE_DISPLAY();
  serving p(overlayArgs({"--demo", "--quiet"}));
  ASSERT_TRUE(p.waitFor("[overlay] 展示 上扫, 啁啾（e0000001）\n")) << p.out << p.err;
  EXPECT_EQ(p.stop(SIGINT), 0) << p.err;
  const std::string out = p.out;
  EXPECT_TRUE(out.ends_with("[overlay] 收到中断，提前退出\n")) << out;
  EXPECT_EQ(out.find("--demo 结束"), std::string::npos) << out;
}

// The window's highest alpha as the X server holds it (no compositor: the
// bytes put), or -1 when the window cannot be read.
int windowAlpha(const std::string& window) {
  const std::string cmd = "xwd -silent -id " + window;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string d;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) d.append(buf, n);
  if (::pclose(p) != 0 || d.size() < 100) return -1;
  auto be32 = [&](size_t i) {
    const auto* u = reinterpret_cast<const unsigned char*>(d.data()) + i * 4;
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
  };
  const size_t pixels = size_t(be32(0)) + size_t(be32(19)) * 12;  // header, then the colour map
  int best = 0;
  for (size_t i = pixels + 3; i < d.size(); i += 4) best = std::max(best, int(uint8_t(d[i])));
  return best;
}

TEST_F(OverlayCommand, HoldKeepsOneItemSteadilyUp) {
  CW_REQUIRE_DISPLAY();
  CW_REQUIRE_TOOL("xwd");
  // A compositing manager announced (the owner of the screen's manager
  // selection), so that the window holds its faint pixels too and a blink
  // shows at every alpha of a fade, not only where the shape keeps it.
  auto manager = x11::Connection::Open();
  ASSERT_TRUE(manager) << manager.error().Text();
  Display* d = (*manager)->Get();
  const Atom selection = XInternAtom(d, Sprintf("_NET_WM_CM_S%d", DefaultScreen(d)).c_str(), False);
  const ::Window owner = XCreateSimpleWindow(d, (*manager)->Root(), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  XSync(d, False);
  ASSERT_EQ(XGetSelectionOwner(d, selection), owner);
  const auto start = std::chrono::steady_clock::now();
  // --demo and --selfcheck give way to the hold.
  serving p(overlayArgs({"--hold-item", "e0000002", "--hold-seconds", "1", "--demo", "--selfcheck", "100",
                                "--dump-state", path("hold.json")}));
  ASSERT_TRUE(p.waitFor(" 类名=CobbleWispOverlay_")) << p.out << p.err;
  const std::string out0 = p.out;
  const size_t at = out0.find("hwnd=") + 5;
  const std::string window = out0.substr(at, out0.find(' ', at) - at);
  // Once the card is up it stays at the window's opacity (0.85) until the
  // hold ends: no repeat fades it in again.
  // The window is unmapped (unreadable) until the card shows and again once
  // it has faded out; a slow machine may take a while to show it.
  std::vector<int> alphas;
  for (const auto until = start + 15s; alphas.size() < 200 && std::chrono::steady_clock::now() < until;) {
    const int a = windowAlpha(window);
    if (a < 0 && !alphas.empty()) break;
    if (a > 0 || !alphas.empty()) alphas.push_back(a);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(p.finish(), 0) << p.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  // Each read is a process of its own: a loaded machine gets fewer of them
  // into the hold, but a blink (60 ms in every 300) still shows in a few.
  ASSERT_GE(alphas.size(), 6u);
  alphas.pop_back();  // the last read may meet the window closing
  for (size_t i = 1; i < alphas.size(); i++) EXPECT_GE(alphas[i], 200) << "read " << i;

  const std::string out = p.out;
  const std::string end = "[overlay] --hold-item 结束：粉噪爆裂（e0000002）保持了 3 秒，渲染 ";
  ASSERT_NE(out.find(end), std::string::npos) << out;
  EXPECT_GT(std::stoll(out.substr(out.find(end) + end.size())), 0);
  EXPECT_TRUE(out.ends_with(" 帧，库 " + path("library.cwz") + "\n")) << out;
  EXPECT_EQ(out.find("--demo"), std::string::npos) << out;
  EXPECT_EQ(out.find("selfcheck"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(path("hold.json")));

  auto none = RunProgram(overlayArgs({"--hold-item", "nope"}));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cobblewisp: 条目不存在: nope\n");
  EXPECT_NE(none.out.find("[overlay] 开始识别…（Ctrl+C 退出）\n"), std::string::npos) << none.out;
}

TEST_F(OverlayCommand, ReplayShowsACardForEveryHitAndLogsIt) {
  CW_REQUIRE_DISPLAY();
  // Cards that stay for 10 s are all still queued at the report, which
  // comes 1.4 s after the burst's hit is due and 1.1 s before the end; the
  // overlay switched off in the settings is shown anyway.
  const std::string cfg =
      writeConfig("cards.json", R"({"recall":{"enabled":false},"overlay":{"enabled":false,"durationMs":10000}})");
  const std::string csv = path("csv/sub/hits.csv");
  const std::string dump = path("replay.json");
  ASSERT_TRUE(MkdirAll(path("csv")));
  ASSERT_TRUE(WriteFile(path("csv/old.csv"), "x"));
  auto r = RunProgram(overlayArgs({"--wav", path("rec.wav"), "--realtime", "--csv", csv, "--selfcheck", "3400",
                                   "--dump-state", dump, "--x", "40", "--y", "30", "--size", "64", "--opacity", "0.5",
                                   "--device", "   "},
                                  cfg),
                      {"CW_OVERLAY_DUMP=" + path("replay-frame")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  for (const std::string& line : std::vector<std::string>{
           "[overlay] 悬浮窗位置 : 手动坐标 (40, 30)，锚点 bottom-right 不生效\n",
           "[overlay] 悬浮窗尺寸 : 格子 64 像素 × 最多 3 个（画布 204×76）\n",
           "[overlay] 不透明度   : 0.50，淡入 60 ms / 保持 10000 ms / 淡出 250 ms\n",
           "[overlay] 采集端点   : <系统默认渲染端点>\n",
           "[overlay] 窗口矩形: (40,30) 204x76  hwnd=0x",
           "[overlay] 命中「上扫, 啁啾」 分数 0.9",
           // The burst's best window can be passed over by a replay on a
           // loaded machine (0.76 under the sanitizers); its hit is what counts.
           "[overlay] 命中「粉噪爆裂」 分数 0.",
           "\n[overlay] 结束（音频源结束）：块 ",
           "[overlay] 命中 2 次，悬浮窗渲染 ",
           " 帧，队列丢弃 0 个\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  }
  EXPECT_EQ(count(r.out, "[overlay] 命中「"), 2u) << r.out;
  EXPECT_LT(r.out.find("命中「上扫, 啁啾」"), r.out.find("命中「粉噪爆裂」"));

  // One row per hit, in order.
  const auto rows = Split(ReadFile(csv).value_or(""), "\n");
  ASSERT_EQ(rows.size(), 4u) << ReadFile(csv).value_or("");
  EXPECT_EQ(rows[0] + "\n", kBOMAndHeader);
  EXPECT_NE(rows[1].find(",e0000001,\"上扫, 啁啾\",0.9"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",e0000002,粉噪爆裂,0.9"), std::string::npos) << rows[2];

  // The report, after both hits: both cards are up, where the options put them.
  auto v = parseJSON(ReadFile(dump).value_or(""));
  EXPECT_EQ(v.Find("hits")->AsDouble(), 2);
  EXPECT_EQ(v.Find("device")->AsString(), "");
  EXPECT_NE(v.Find("source")->AsString().find("rec.wav"), std::string::npos) << v.Find("source")->AsString();
  const json::Value* o = v.Find("overlay");
  EXPECT_EQ(o->Find("pending")->AsDouble(), 2);
  EXPECT_TRUE(o->Find("visible")->AsBool());
  EXPECT_EQ(o->Find("x")->AsDouble(), 40);
  EXPECT_EQ(o->Find("y")->AsDouble(), 30);
  EXPECT_EQ(o->Find("width")->AsDouble(), 204);
  EXPECT_EQ(o->Find("height")->AsDouble(), 76);
  EXPECT_EQ(o->Find("config")->Find("opacity")->AsDouble(), 0.5);
  const json::Value* rd = v.Find("rectDump");
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->Find("hwndHex")->AsString(), o->Find("hwndHex")->AsString());
  std::vector<double> rect;
  for (const auto& n : rd->Find("windowRect")->Items()) rect.push_back(n.AsDouble());
  EXPECT_EQ(rect, (std::vector<double>{40, 30, 244, 106}));

  // The last frame painted holds two 64-pixel cards centred as a pair
  // (cells at x 35 and 104): one card alone would sit at x 70, three would
  // reach the window's edges.
  const std::string frame = ReadFile(path("replay-frame.bgra")).value_or("");
  ASSERT_EQ(frame.size(), size_t(204 * 76 * 4));
  auto alpha = [&](int x, int y) { return int(uint8_t(frame[(size_t(y) * 204 + x) * 4 + 3])); };
  EXPECT_GT(alpha(67, 38), 0);
  EXPECT_GT(alpha(136, 38), 0);
  EXPECT_EQ(alpha(20, 38), 0);
  EXPECT_EQ(alpha(185, 38), 0);
}

TEST_F(OverlayCommand, QuietPrintsNothingAndStillLogs) {
  CW_REQUIRE_DISPLAY();
  const std::string cfg = writeConfig("quiet.json", R"({"recall":{"dir":")" + path("quiet-cand") + R"("}})");
  auto r = RunProgram(overlayArgs({"--wav", path("rec.wav"), "--csv", path("quiet.csv"), "--quiet"}, cfg));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Split(ReadFile(path("quiet.csv")).value_or(""), "\n").size(), 4u);
}

TEST_F(OverlayCommand, RecallSavesWhileTheOverlayRuns) {
  CW_REQUIRE_DISPLAY();
  CW_REQUIRE_TOOL("xdotool");
  const std::string cand = path("cand");
  const std::string cfg = writeConfig(
      "recall.json", R"({"recall":{"seconds":2,"dir":")" + cand + R"("},"hotkeys":{"recallLabel":"F8"}})");
  serving p(overlayArgs({"--wav", path("rec.wav"), "--realtime"}, cfg));
  // After the first hit the ring holds audio: the key saves it.
  ASSERT_TRUE(p.waitFor("[overlay] 命中「上扫, 啁啾」")) << p.out << p.err;
  ASSERT_EQ(cw::testing::Shell("xdotool key F8"), 0);
  ASSERT_TRUE(p.waitFor("[recall] 已保存候选项 ")) << p.out << p.err;
  ASSERT_EQ(p.finish(), 0) << p.err;
  const std::string out = p.out;
  EXPECT_NE(out.find("[overlay] 回溯保存   : F8（X11 XGrabKey 成功，保存最近 2.0 秒）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[overlay] 候选项目录 : " + cand + "（最近 2.0 秒，最多 200 个）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[overlay] 回溯保存 1 次，候选项目录 " + cand + "\n"), std::string::npos) << out;
  std::vector<std::string> wavs;
  for (const auto& e : fs::directory_iterator(cand))
    if (e.path().extension() == ".wav") wavs.push_back(e.path());
  ASSERT_EQ(wavs.size(), 1u);
  auto saved = wav::ReadFile(wavs[0]);
  ASSERT_TRUE(saved);
  EXPECT_GT(saved->Frames, 48000 / 2);
}

TEST_F(OverlayCommand, CtrlCEndsARunWithItsFixedReason) {
  CW_REQUIRE_DISPLAY();
  struct run {
    std::vector<std::string> extra;
    std::string reason;
  };
  for (const run& c : {run{{}, "音频源结束"}, run{{"--seconds", "30"}, "达到 --seconds 指定时长"}}) {
    std::vector<std::string> args{"--wav", path("rec.wav"), "--realtime"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    serving p(overlayArgs(args));
    ASSERT_TRUE(p.waitFor("[overlay] 命中「上扫, 啁啾」")) << p.out << p.err;
    EXPECT_EQ(p.stop(SIGINT), 0) << p.err;
    EXPECT_NE(p.out.find("\n[overlay] 结束（" + c.reason + "）："), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("[overlay] 命中「粉噪爆裂」"), std::string::npos) << p.out;  // it ended early
  }
}

// The self-check reports once and then ends the run, which reports its end
// and gives its status; scripts wait for the command to exit.
TEST_F(OverlayCommand, TheSelfCheckEndsTheRunAfterItsReport) {
  CW_REQUIRE_DISPLAY();
  const std::string dump = path("ends.json");
  auto r = RunProgram(overlayArgs({"--wav", path("rec.wav"), "--realtime", "--selfcheck", "300", "--dump-state", dump}));
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t report = r.out.find("--- overlay selfcheck ---\n");
  const size_t end = r.out.find("\n[overlay] 结束（音频源结束）：");
  ASSERT_NE(report, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_LT(report, end);
  EXPECT_EQ(count(r.out, "--- overlay selfcheck ---\n"), 1u) << r.out;
  EXPECT_TRUE(fs::exists(dump));
  // The 4.5 s replay was cut short: not even its first effect was reached.
  EXPECT_EQ(r.out.find("[overlay] 命中「"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[overlay] 命中 0 次，"), std::string::npos) << r.out;
}

// ---- loopback capture from the test runner's PulseAudio ----

TEST_F(OverlayCommand, CaptureFallsBackToTheDefaultEndpointAndHearsTheEffect) {
  CW_REQUIRE_DISPLAY();
  CW_REQUIRE_PULSE();
  // A silent player keeps the sink running, so its monitor delivers at once.
  cw::testing::Background keepAlive({"pacat", "--playback", "-d", cw::testing::TestSink(), "--raw", "--format=s16le",
                                     "--rate=48000", "--channels=2", "--latency-msec=20", "/dev/zero"});
  const std::string cfg = writeConfig(
      "fallback.json", R"({"recall":{"enabled":false},"capture":{"device":"nowhere-xyz","fallbackToDefault":true}})");
  // The chirp once a second, five times.
  ASSERT_EQ(cw::testing::Shell("sox " + path("chirp.wav") + " " + path("chirps.wav") + " pad 0 0.4 repeat 4"), 0);
  // Only a run whose engine dropped nothing shows what capture hears: one
  // that fell behind (a loaded machine, the sanitizer build) is made again.
  cw::testing::UntilACleanRun(cw::testing::kCleanRuns, [&](int, std::string* spoiled) {
    // The report after 7 s ends the run, before its 8 s are up; the effect
    // plays once a second meanwhile (capture may take a while to deliver
    // its first audio).
    serving p(overlayArgs({"--seconds", "8", "--selfcheck", "7000"}, cfg));
    ASSERT_TRUE(p.waitFor("[overlay] 开始识别…")) << p.out << p.err;
    cw::testing::Background chirps({"paplay", "-d", cw::testing::TestSink(), path("chirps.wav")});
    (void)p.waitFor("[overlay] 命中「上扫, 啁啾」");
    ASSERT_EQ(p.finish(), 0) << p.err;
    const std::string out = p.out, err = p.err;
    EXPECT_TRUE(err.starts_with("[overlay] 端点 \"nowhere-xyz\" 打不开（")) << err;
    EXPECT_NE(err.find("），回退到系统默认端点\n"), std::string::npos) << err;
    EXPECT_NE(out.find("[overlay] 采集端点   : nowhere-xyz\n"), std::string::npos) << out;
    const std::string end = "\n[overlay] 结束（达到 --seconds 指定时长）：";
    ASSERT_NE(out.find(end), std::string::npos) << out;
    const size_t at = out.find("--- overlay selfcheck ---\n") + 26;
    auto v = parseJSON(out.substr(at, out.find("\n}\n", at) + 2 - at));
    EXPECT_EQ(v.Find("device")->AsString(), "nowhere-xyz");
    EXPECT_NE(v.Find("source")->AsString(), "");
    const size_t drops = out.find(" / 丢帧 ", out.find(end));
    ASSERT_NE(drops, std::string::npos) << out;
    if (const long n = std::stol(out.substr(drops + std::string(" / 丢帧 ").size())); n > 0) {
      *spoiled = Sprintf("the engine dropped %d blocks", n);
      return;
    }
    EXPECT_NE(out.find("[overlay] 命中「上扫, 啁啾」"), std::string::npos) << out;
  });

  const std::string strict = writeConfig(
      "strict.json", R"({"recall":{"enabled":false},"capture":{"device":"nowhere-xyz","fallbackToDefault":false}})");
  auto r = RunProgram(overlayArgs({"--seconds", "1"}, strict));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cobblewisp: 打开采集端点失败: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("回退到系统默认端点"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cw::cmd
