// The overlay command: live recognition in its own process, without the
// management server, with every hit shown as an overlay card, printed on
// the console and optionally logged to a hit CSV; the recall hotkey saves
// candidates meanwhile when the settings enable recall. It also enters the
// demo and hold modes and starts the self-check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/live_render.h"
#include "cmd/cobblewisp/overlay_cmd.h"
#include "cmd/cobblewisp/overlay_modes.h"
#include "cmd/cobblewisp/overlay_selfcheck.h"
#include "cmd/cobblewisp/run_limit.h"
#include "internal/app/capture_open.h"
#include "internal/app/hit_csv.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/config/geometry.h"
#include "internal/deskapp/recall_wiring.h"
#include "internal/deskapp/store_icons.h"
#include "internal/library/library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/match/engine.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

namespace {

// parseOverlayFlags prints this text through its usage callback. The defaults quoted here are
// typed by hand, and the same values stand again in the flag declarations and in overlayFlags, so
// a changed default has to be changed in all three places.
constexpr const char* kHelp =
    "cobblewisp overlay - 命中时弹出原生悬浮窗（图标 + 名称）\n"
    "\n"
    "用法:\n"
    "  cobblewisp overlay [选项]\n"
    "\n"
    "选项:\n"
    "  --library PATH   音效库文件（默认：配置文件里的库路径，否则 <exe 目录>/data/library.cwz）\n"
    "  --index PATH     指纹索引文件（默认与库文件同目录的 index.bin）\n"
    "  --device SUBSTR  采集端点（渲染设备名的子串；留空 = 配置文件里的端点，再留空 = 系统默认）\n"
    "  --wav PATH       用音频文件当音源（离线回放，不需要声卡）\n"
    "  --realtime       回放 --wav 时按真实速度播放\n"
    "  --x N --y N      悬浮窗左上角物理像素坐标（给了就覆盖配置文件里的锚点）\n"
    "  --size N         单个事件格子的像素尺寸（覆盖配置文件）\n"
    "  --opacity F      全局不透明度 0..1（覆盖配置文件）\n"
    "  --seconds N      运行 N 秒后自动退出（自动化验证用；默认 0 = 直到 Ctrl+C）\n"
    "  --csv PATH       把命中事件写成 CSV：时间,条目ID,名称,分数,margin,电平dBFS\n"
    "  --demo           不进采集：循环展示库里每个条目（每个 1.5 秒）后自动退出\n"
    "  --hold-item ID   只把这一个条目一直显示（不淡出），配合 --hold-seconds 用于截图取证\n"
    "  --hold-seconds N --hold-item 保持多少秒（默认 20）\n"
    "  --config PATH    配置文件路径（默认 <exe 目录>/config.json）\n"
    "  --selfcheck MS   启动后 MS 毫秒打印一次自检 JSON 并退出（验收脚本用）\n"
    "  --dump-state PATH  把自检 JSON 也写到这个文件（验收脚本用）\n"
    "  --quiet          不打印启动横幅\n"
    "\n"
    "说明:\n"
    "  窗口固定为 override-redirect 的 32 位 ARGB 窗口，输入区域为空（XFixes），\n"
    "  被别的窗口盖住时重新置顶：逐像素透明、鼠标穿透、置顶、不抢焦点、\n"
    "  不出现在任务栏/Alt-Tab。热键（默认 F9）用 X11 的 XGrabKey 注册，工具本身\n"
    "  绝不模拟或钩取键盘。\n";

// The settings path and its record: a --config text replaces only the path
// of the default record (whose failure is then ignored).
Result<config::PathInfo> overlaySettingsPath(const std::string& flag) {
  // A --config made only of spaces counts as not given, because the text is trimmed before the
  // test.
  const std::string given(TrimSpace(flag));
  auto def = config::ResolvePath();
  if (given.empty()) {
    if (!def) return Fail(def.error());
    return *def;
  }
  // When the default path cannot be resolved, the record starts out empty and only Path is filled
  // in. A path typed by the user therefore still works on a system where the default lookup fails.
  config::PathInfo info = def ? *def : config::PathInfo{};
  info.Path = given;
  return info;
}

// The window thread builds its renderer (and loads the font) just after
// New returns; the banner names the font, so it waits for the first
// renderer. A renderer that cannot be built leaves the wait at its limit and
// the banner shows the error instead.
void waitForRenderer(const overlay::Overlay& ov) {
  using namespace std::chrono_literals;
  // The steady clock keeps the two-second limit correct when the wall clock is changed meanwhile.
  // An empty font name is the sign that no renderer exists yet, and it is polled every 5 ms, so
  // the usual delay is short.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (ov.FontName().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

}  // namespace

// Flushes after each call because stdout is fully buffered when it is a pipe or a file, and hits
// would otherwise reach the reader late. A failed write is ignored, so losing the console does not
// end recognition.
void printOut(const std::string& s) {
  (void)std::fwrite(s.data(), 1, s.size(), stdout);
  (void)std::fflush(stdout);
}

// Takes the trimmed flag or, when that is empty, the library's default path, and returns it
// absolute and normalised. The normalising works on the text alone: with the working directory
// /home/u, "./a/../lib.cwz" becomes "/home/u/lib.cwz", and symbolic links are not resolved.
// Existence is not tested here; openOverlayLibrary does that.
Result<std::string> resolveOverlayLibrary(const config::Config&, const std::string& flag) {
  std::string p(TrimSpace(flag));
  if (p.empty()) {
    auto def = library::DefaultPath();
    if (!def) return Fail(def.error());
    p = *def;
  }
  // The check sees the path as typed, before the working directory is put in front of it.
  CW_TRY(CheckPath(p));
  std::error_code ec;
  // The error_code overload reports a failure, such as an unreadable working directory, as a
  // value, which is then returned as this function's error.
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return Fail(Error(ec.message()));
  return abs.lexically_normal().string();
}

// Builds the text without printing it, so that the banner can append it to its own. Sizes are
// computed as the far edge minus the near edge: a monitor with X0 = 1920 and X1 = 3840 is shown as
// 1920 wide. Scale is a factor, so 1.25 appears as 125%.
std::string formatMonitorReport(const overlay::Overlay& ov) {
  std::string s = "[overlay] 显示器（物理像素）：\n";
  for (const auto& m : ov.State().Monitors) {
    s += Sprintf("[overlay]   #%d %-14s 整屏 (%d,%d) %dx%d  工作区 (%d,%d) %dx%d  DPI %d (%.0f%%)%s\n", m.Index, m.Device,
                 m.X0, m.Y0, m.X1 - m.X0, m.Y1 - m.Y0, m.WX0, m.WY0, m.WX1 - m.WX0, m.WY1 - m.WY0, m.DPI, m.Scale * 100,
                 m.Primary ? "  主显示器" : "");
  }
  if (auto r = ov.Rect()) {
    s += Sprintf("[overlay] 窗口矩形: (%d,%d) %dx%d  hwnd=0x%X 类名=%s 线程=%d\n", r->X, r->Y, r->Width, r->Height, ov.HWND(),
                 ov.ClassName(), ov.ThreadID());
  } else {
    // An unreadable window rectangle becomes a line of the report rather than an error, since the
    // banner is only informative and the run can go on.
    s += Sprintf("[overlay] 窗口矩形: 读取失败 %v（hwnd=0x%X）\n", r.error(), ov.HWND());
  }
  return s;
}

// An empty error text from the overlay means that the grab succeeded. The banner calls this only
// for a registered key, so any text found here is shown as a remark beside a working hotkey.
std::string activeHotkeyNote(const overlay::Overlay& ov) {
  std::string note = ov.HotkeyError();
  return note.empty() ? std::string("X11 XGrabKey 成功") : note;
}

// Needs an overlay that has already been created, since font, hotkey, monitors and window
// rectangle are read from it. It can hold up the start by as much as two seconds while it waits
// for the renderer.
void printOverlayBanner(const config::Config& settings, const std::string& libraryPath, const std::string& indexPath,
                        bool rebuilt, const std::string& reason, const index::IndexPtr& ix,
                        const config::PathInfo& settingsPath, const overlay::Overlay& ov) {
  waitForRenderer(ov);
  const config::OverlayConfig& oc = settings.Overlay;
  // Without an index the statistics stay at their default values instead of a null pointer being
  // followed.
  const auto ist = ix ? ix->Stats() : index::IndexStats{};
  const config::Extent canvas = config::CanvasSize(oc);
  std::string b = "[overlay] cobblewisp P3 悬浮窗模式\n";
  b += Sprintf("[overlay] 配置文件   : %s（来源 %s）\n", settingsPath.Path, settingsPath.Source);
  b += Sprintf("[overlay] 音效库     : %s\n", libraryPath);
  b += Sprintf("[overlay] 索引       : %s%s\n", indexPath,
               rebuilt ? "（已自动重建：" + reason + "）" : std::string("（直接复用）"));
  // The size is counted as one byte for each dimension of each template, so 1000 templates of 64
  // dimensions give 64000 bytes. The cast comes before the multiplication so that the product is
  // formed in 64 bits.
  b += Sprintf("[overlay] 索引规模   : %d 个条目 / %d 个模板 / %d 维 / 量化 %d 字节\n", ist.Items, ist.Templates, ist.Dim,
               int64_t(ist.Templates) * ist.Dim);
  // Trimming serves only the test for emptiness; a device name that is set is printed exactly as
  // the settings hold it.
  const std::string device =
      TrimSpace(settings.Capture.Device).empty() ? std::string("<系统默认渲染端点>") : settings.Capture.Device;
  b += Sprintf("[overlay] 采集端点   : %s\n", device);
  b += Sprintf("[overlay] 悬浮窗位置 : %s\n", config::DescribeAnchor(oc));
  b += Sprintf("[overlay] 悬浮窗尺寸 : 格子 %d 像素 × 最多 %d 个（画布 %d×%d）\n", oc.Size, oc.MaxSimultaneous, canvas.Width,
               canvas.Height);
  b += Sprintf("[overlay] 不透明度   : %.2f，淡入 %d ms / 保持 %d ms / 淡出 %d ms\n", oc.Opacity, oc.FadeInMs, oc.DurationMs,
               oc.FadeOutMs);
  // The key name comes back whether or not the registration worked, so both branches can name it.
  // A failed hotkey is reported here and does not stop the command.
  if (auto [key, ok] = ov.HotkeyRegistered(); ok) {
    b += Sprintf("[overlay] 热键       : %s（%s，显示/隐藏切换）\n", key, activeHotkeyNote(ov));
  } else {
    b += Sprintf("[overlay] 热键       : %s 注册失败（%s）；可用设置页或 /api/overlay/visible 切换\n", key, ov.HotkeyError());
  }
  const overlay::State st = ov.State();
  // The condition picks the format string, and both strings take the font name as their single
  // argument. A placeholder added to one has to be added to the other.
  b += Sprintf(st.FontASCIIOnly ? "[overlay] 字体       : %s（降级：只能用 ASCII）\n" : "[overlay] 字体       : %s（中文字形正常）\n",
               st.Font);
  // The state is fetched a second time so that an error recorded since the first fetch is still
  // shown.
  if (const overlay::State again = ov.State(); !again.LastError.empty())
    b += Sprintf("[overlay] 警告       : %s\n", again.LastError);
  b += "[overlay] 开始识别…（Ctrl+C 退出）\n\n";
  b += formatMonitorReport(ov);
  printOut(b);
}

namespace {

// The options as given.
struct overlayFlags {
  // The numeric defaults double as "not given" marks: -1 for x, y and opacity, where 0 is a real
  // value, and 0 for size, where it is not. loadOverlaySettings relies on these marks to decide
  // which settings to replace.
  std::string library, index, device, wav, csv, holdItem, config, dumpState;
  bool realtime = false, demo = false, quiet = false;
  int64_t x = -1, y = -1, size = 0, holdSeconds = 20, selfCheckMs = 0;
  double opacity = -1, seconds = 0;
};

// The options and the check of --seconds. No flags (and no error) after -h.
Result<std::optional<overlayFlags>> parseOverlayFlags(const Args& args) {
  // The result has three forms: an error, an empty optional after -h, and the filled options. The
  // flag pointers hold the user's values only once Parse has succeeded, so the copying into f
  // comes last.
  FlagSet fs("overlay");
  overlayFlags f;
  std::string* libFlag = fs.String("library", "", "library file (default <exe dir>/data/library.cwz)");
  std::string* indexFlag = fs.String("index", "", "index file (default <library dir>/index.bin)");
  std::string* device = fs.String("device", "", "case-insensitive substring of the render endpoint name");
  std::string* wavFlag = fs.String("wav", "", "replay this file instead of capturing (offline)");
  bool* realtime = fs.Bool("realtime", false, "pace a --wav replay at real speed");
  int64_t* x = fs.Int64("x", -1, "overlay X in physical pixels (-1 = use the config)");
  int64_t* y = fs.Int64("y", -1, "overlay Y in physical pixels (-1 = use the config)");
  int64_t* size = fs.Int64("size", 0, "overlay cell size in pixels (0 = use the config)");
  double* opacity = fs.Float64("opacity", -1, "overlay opacity 0..1 (-1 = use the config)");
  double* seconds = fs.Float64("seconds", 0, "stop after N seconds (0 = until Ctrl+C)");
  std::string* csvFlag = fs.String("csv", "", "append recognised events to this CSV file");
  bool* demo = fs.Bool("demo", false, "cycle through every library item (1.5 s each) and exit");
  std::string* holdItem = fs.String("hold-item", "", "keep this library item id on screen (acceptance evidence)");
  int64_t* holdSeconds = fs.Int64("hold-seconds", 20, "how long --hold-item keeps the item up");
  std::string* configFlag = fs.String("config", "", "config file (default <exe dir>/config.json)");
  int64_t* selfCheckMs = fs.Int64("selfcheck", 0, "print a self-check JSON after N ms and exit");
  std::string* dumpState = fs.String("dump-state", "", "also write the self-check JSON to this file");
  bool* quiet = fs.Bool("quiet", false, "suppress the startup banner");
  fs.SetUsage([] { printOut(kHelp); });
  if (auto st = fs.Parse(args); !st) {
    // Asking for help arrives as an error from Parse. Turning it into an empty optional lets
    // runOverlay finish with success and without opening anything.
    if (Is(st.error(), ErrHelp())) return std::optional<overlayFlags>();
    return Fail(st.error());
  }
  // Zero passes under this rule and means a run without a time limit.
  if (!secondsInRange(*seconds, secondsRule::zeroMeansNoLimit))
    return Fail(Sprintf("--seconds 必须 >= 0，当前 %v", *seconds));
  f.library = *libFlag;
  f.index = *indexFlag;
  f.device = *device;
  f.wav = *wavFlag;
  f.realtime = *realtime;
  f.x = *x;
  f.y = *y;
  f.size = *size;
  f.opacity = *opacity;
  f.seconds = *seconds;
  f.csv = *csvFlag;
  f.demo = *demo;
  f.holdItem = *holdItem;
  f.holdSeconds = *holdSeconds;
  f.config = *configFlag;
  f.selfCheckMs = *selfCheckMs;
  f.dumpState = *dumpState;
  f.quiet = *quiet;
  return std::optional<overlayFlags>(std::move(f));
}

// The settings with the command line's overrides, validated.
Result<config::Config> loadOverlaySettings(const overlayFlags& f, const config::PathInfo& path) {
  // Overrides are written into the loaded settings before Validate runs, so values from the
  // command line meet the same checks as those from the file.
  auto loaded = config::Load(path.Path);
  if (!loaded) return Fail(loaded.error());
  config::Config settings = std::move(*loaded);
  // Any negative coordinate counts as not given: --x 0 moves the window to the left edge, while
  // --x -1 or --x -200 leaves the configured position in force.
  if (f.x >= 0) settings.Overlay.X = f.x;
  if (f.y >= 0) settings.Overlay.Y = f.y;
  if (f.size >= 1) settings.Overlay.Size = f.size;
  if (f.opacity >= 0) settings.Overlay.Opacity = f.opacity;
  if (!TrimSpace(f.device).empty()) settings.Capture.Device = f.device;
  if (auto st = settings.Validate(); !st) return Fail(Errorf("配置不合法: %w", st.error()));
  // This command exists to show cards: an overlay switched off in the
  // settings would stay visible but take none.
  settings.Overlay.Enabled = true;
  return settings;
}

// The library store and its index, which must hold templates.
struct overlayLibrary {
  // Shared, because the window's icon source receives this same store while the run goes on
  // reading thresholds or items from it.
  std::shared_ptr<library::Store> store;
  app::SessionIndex index;
};

// The steps depend on each other: the index path may be derived from the library path, and the
// index is prepared with signal parameters taken from the noise settings. Those parameters travel
// on in the prepared index, and the live engine is later set up with them, so live audio and
// templates are processed alike.
Result<overlayLibrary> openOverlayLibrary(const overlayFlags& f, const config::Config& settings) {
  auto libraryPath = resolveOverlayLibrary(settings, f.library);
  if (!libraryPath) return Fail(libraryPath.error());
  // A mistyped --library must not create an empty library there.
  CW_TRY(app::RequireLibraryFile(*libraryPath));
  auto store = library::Open(*libraryPath);
  if (!store) return Fail(Errorf("打开音效库失败: %w", store.error()));
  auto indexPath = app::ResolveIndexPath(f.index, *libraryPath);
  if (!indexPath) return Fail(indexPath.error());
  auto prepared = app::PrepareIndex(*libraryPath, *indexPath, app::dspParamsFor(settings.Noise), "[overlay] ");
  if (!prepared) return Fail(prepared.error());
  return overlayLibrary{*store, std::move(*prepared)};
}

// The overlay window over the library's icons, made visible.
Result<overlay::Overlay> openOverlayWindow(const config::Config& settings, std::shared_ptr<library::Store> store) {
  // The icon source is given its own share of the store, so looking up pictures does not depend on
  // the caller's copy.
  auto made = overlay::New(settings.Hotkeys.ToggleOverlay, std::make_shared<deskapp::storeIcons>(std::move(store)),
                           settings.Overlay);
  if (!made) return Fail(Errorf("创建悬浮窗失败: %w", made.error()));
  // A failure to show the window is ignored; the command continues, and hits still reach the
  // console and the CSV.
  if (!made->Visible()) (void)made->SetVisible(true);
  return std::move(*made);
}

// The recall recorder of the settings, with its banner lines.
Result<deskapp::recallRecorder> startOverlayRecall(const config::Config& settings, bool quiet) {
  // A recorder that tests false is a valid result, not a failure: it means that no recall runs, so
  // its banner is left out here and its lines are left out of the end report.
  auto rec = deskapp::startRecaller(&settings, quiet);
  if (!rec) return Fail(Errorf("初始化回溯保存失败: %w", rec.error()));
  if (*rec && !quiet) printOut(deskapp::RecallBanner("[overlay] ", *rec));
  return rec;
}

// The end report of a live run.
void printOverlayEnd(const consoleRun& end, const overlay::Overlay& ov, const deskapp::recallRecorder& recorder) {
  // The number of hits comes from the engine's own statistics, not from the hitCounter that feeds
  // the self-check.
  std::string text = Sprintf("\n[overlay] 结束（%s）：%s\n", reasonText(end.reason), end.stats.Summary());
  text += Sprintf("[overlay] 命中 %d 次，悬浮窗渲染 %d 帧，队列丢弃 %d 个\n", end.stats.Events, ov.Frames(),
                  ov.State().Dropped);
  if (recorder) {
    // The recorder may have no candidate store; the directory is then printed as empty text.
    auto cands = recorder.Store();
    text += Sprintf("[overlay] 回溯保存 %d 次，候选项目录 %s\n", recorder.Saves(), cands ? cands->Dir() : std::string());
  }
  printOut(text);
}

// Live recognition with every hit shown on the overlay: the source, the
// hit CSV and the recall recorder, released in reverse order.
Status runOverlayLive(const overlayFlags& f, const config::Config& settings, const config::PathInfo& pathInfo,
                      const overlayLibrary& lib, overlay::Overlay& ov, hitCounter& hits) {
  // The order of the locals in this function matters. The engine's callback refers to the CSV, the
  // overlay and the counter, so these are created before the engine and outlive it. On the way out
  // the engine is released first, then the recorder is closed, and the source is stopped after
  // that.
  auto src = app::OpenSource({f.wav, f.realtime, settings.Capture, app::CaptureFailure::Report, "[overlay] "});
  if (!src) return Fail(src.error());
  ScopeExit stopSource([&] { (void)(*src)->Stop(); });
  app::printSourceNote("[overlay] ", src->get(), f.quiet);

  // Called even when --csv is empty, which lets the hit callback write without testing for a log.
  auto csv = app::newHitCSV(f.csv);
  if (!csv) return Fail(csv.error());

  auto recorder = startOverlayRecall(settings, f.quiet);
  if (!recorder) return Fail(recorder.error());
  ScopeExit closeRecorder([&] { recorder->Close(); });

  app::EngineSetup setup;
  setup.Params = lib.index.Params;
  setup.TopN = 5;
  // The engine feeds live audio to the recorder's recaller, so a recall save draws on the same
  // sound that is being recognised.
  setup.Ring = recorder->Recaller();
  // Counts, shows, logs and prints each hit in that order. The result of Show is dropped, so a
  // card that cannot be displayed does not keep the hit out of the CSV or off the console.
  setup.OnEvent = [&, quiet = f.quiet](const match::Event& e) {
    hits.add();
    overlay::DisplayItem card;
    card.Name = e.Name;
    card.Score = e.Score;
    card.ID = e.ID;
    (void)ov.Show(std::move(card));
    csv->Write(e);
    if (!quiet)
      printOut(Sprintf("[overlay] 命中「%s」 分数 %.4f  电平 %s dBFS\n", e.Name, e.Score, wav::FormatDBFS(e.LevelDBFS)));
  };
  setup.Thresholds = app::ItemThresholds(lib.store.get(), lib.index.Index, lib.index.Library);
  auto engine = app::NewEngine(*src, lib.index.Index, setup);
  if (!engine) return Fail(engine.error());
  live::Engine& eng = **engine;

  // Captures by reference and runs only when the self-check is due, so hits and overlay state are
  // those of that moment and not of the start. The locals it refers to must outlive the task.
  // Seconds is the requested delay, not a measured time: 2500 ms gives 2.5.
  auto build = [&] {
    overlaySelfCheck doc;
    doc.Version = kVersion;
    doc.Library = lib.index.Library;
    doc.Device = settings.Capture.Device;
    doc.Source = eng.SourceInfo().Detail;
    doc.Hits = hits.get();
    doc.Seconds = double(f.selfCheckMs) / 1000;
    doc.Overlay = ov.State();
    doc.RectDump = ov.RectDump();
    doc.ConfigPath = pathInfo.Path;
    doc.DumpPath = f.dumpState;
    return doc;
  };
  // The self-check ends the run once it has reported; the run's own end
  // report and status follow.
  auto [checked, endRun] = Context::WithCancel(Context::Background());
  // Stays empty without --selfcheck, so no task is created and only the console run's own
  // conditions end it.
  std::optional<selfCheckTask> check;
  if (f.selfCheckMs > 0) check.emplace(f.selfCheckMs, build, f.dumpState, endRun);
  // Blocks until the run is over, whether through the --seconds limit or because the self-check
  // cancelled the context.
  const consoleRun end = runOnConsole(eng, f.seconds, checked);
  // Cancelling again after a run that the self-check ended changes nothing. For a run that ended
  // otherwise it releases the context before the task is destroyed.
  endRun();
  // Destroys the task here rather than at the end of the scope, while everything its builder
  // refers to still exists and before the end report is printed.
  check.reset();
  // A failed run returns its error without an end report. --quiet suppresses only the report, not
  // the error.
  if (!end.run) return end.run;
  if (!f.quiet) printOverlayEnd(end, ov, *recorder);
  return {};
}

}  // namespace

// Each stage needs the one before it: the index needs the noise settings, the window needs the
// store for its icons, and the banner describes the finished window. The first failure ends the
// command, and the audio source is not opened until the live mode is reached.
Status runOverlay(const Args& args) {
  auto parsed = parseOverlayFlags(args);
  if (!parsed) return Fail(parsed.error());
  // Help was asked for and already printed, so this counts as success.
  if (!*parsed) return {};
  const overlayFlags& f = **parsed;

  auto pathInfo = overlaySettingsPath(f.config);
  if (!pathInfo) return Fail(pathInfo.error());
  auto settings = loadOverlaySettings(f, *pathInfo);
  if (!settings) return Fail(settings.error());
  auto lib = openOverlayLibrary(f, *settings);
  if (!lib) return Fail(lib.error());

  // The overlay, closed on every way out from here.
  auto ov = openOverlayWindow(*settings, lib->store);
  if (!ov) return Fail(ov.error());
  ScopeExit closeOverlay([&] { (void)ov->Close(); });

  hitCounter hits;
  const app::SessionIndex& si = lib->index;
  // Printed before the mode is chosen, so the hold and demo modes show the same banner as a live
  // run.
  if (!f.quiet) printOverlayBanner(*settings, si.Library, si.Path, si.Rebuilt, si.Reason, si.Index, *pathInfo, *ov);

  // Holding an item takes precedence when --demo is given as well. Both modes return before any
  // capture starts, so they work without a sound device.
  if (!f.holdItem.empty()) return runOverlayHold(*lib->store, *ov, f.holdItem, f.holdSeconds, si.Library);
  if (f.demo)
    return runOverlayDemo(*lib->store, *ov, f.selfCheckMs, f.dumpState, pathInfo->Path, si.Library, *settings);
  return runOverlayLive(f, *settings, *pathInfo, *lib, *ov, hits);
}

}  // namespace cw::cmd
