// The live command: real-time recognition on the console from loopback
// capture or a replayed file, with the panel, plain or JSON-lines output
// and the optional hit CSV.
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/live_render.h"
#include "cmd/cobblewisp/run_limit.h"
#include "internal/app/capture_open.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/deskapp/recall_wiring.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"

namespace cw::cmd {

namespace {

// Joins an audio source, the recognition engine and the console renderer for real-time
// recognition. runLive parses the flags and prepares an index, then opens the source, creates the
// renderer, starts the recall recorder and builds the engine from these parts. The recorder has to
// start before the engine is made, because it supplies both the noise settings and the ring the
// engine is given. Ticks and events reach the renderer through callbacks that refer to a local of
// runLive, so the engine must not call them after that function has returned.
constexpr const char* kLiveUsage =
    "cobblewisp live - 实时识别\n"
    "\n"
    "用法:\n"
    "  cobblewisp live [选项]\n"
    "\n"
    "选项:\n"
    "  --device SUBSTR  采集端点（渲染设备名的子串，不区分大小写；留空 = 系统默认端点）\n"
    "  --wav PATH       用音频文件当音源（离线回放，不需要声卡；wav / mp3）\n"
    "  --realtime       回放 --wav 时按真实速度播放（默认尽快播完）\n"
    "  --library PATH   音效库文件（默认 <exe 目录>/data/library.cwz）\n"
    "  --index PATH     指纹索引文件（默认与库文件同目录的 index.bin）\n"
    "  --seconds N      采满 N 秒后自动退出（默认 0 = 一直跑到 Ctrl+C）\n"
    "  --top N          面板显示前 N 名（默认 8）\n"
    "  --json           每个 tick 输出一行 JSON（JSONL，便于脚本处理）\n"
    "  --csv PATH       把命中事件写成 CSV：时间,条目ID,名称,分数,margin,电平dBFS\n"
    "  --recall         同时启用回溯保存热键（P4；配置 recall.enabled / hotkeys.recallLabel）\n"
    "  --config PATH    配置文件路径（默认 <exe 目录>/config.json）\n"
    "  --quiet          只输出命中事件（不打印横幅与结束统计）\n"
    "\n"
    "说明:\n"
    "  特征窗口 186.7 ms、步进 5.333 ms；每个 tick 对应当前窗口的相似度排行。\n"
    "  静音（低于 -60 dBFS）不打分；命中需要同时通过阈值、margin、冷却三道门。\n"
    "  采集链路从不阻塞声卡：处理不过来时丢块会被计数并在统计里报告。\n"
    "  实时面板自带电平条：如果在听却一直没反应，先看那条电平动不动。\n";

using dsp::kAlgorithm;
using dsp::kAlgorithmVersion;

double windowMsOf(const dsp::Params& p) {
  // Without frames there is no window, and the formula below would give a meaningless length.
  if (p.WindowFrames <= 0) return 0;
  // Frames overlap: the first one brings its full length and each later one adds a hop. For
  // example, 32 frames of 1024 samples with a hop of 256 cover 31 * 256 + 1024 = 8960 samples,
  // 186.7 ms at 48000 Hz.
  return double((p.WindowFrames - 1) * p.HopSize + p.FrameSize) / double(p.SampleRate) * 1000;
}

// The options as given.
struct liveFlags {
  std::string device, wavPath, library, index, csvPath, config;
  bool realtime = false, asJSON = false, quiet = false, recall = false;
  // 0 means no time limit; the banner then says that the run lasts until Ctrl+C.
  double seconds = 0;
  int top = 8;
};

// The options and their checks. No flags (and no error) after -h.
Result<std::optional<liveFlags>> parseLiveFlags(const Args& args) {
  FlagSet fs("live");
  std::string* device = fs.String("device", "", "render endpoint name substring");
  std::string* wavPath = fs.String("wav", "", "replay this WAV or MP3 file");
  bool* realtime = fs.Bool("realtime", false, "pace the replay at real speed");
  std::string* libFlag = fs.String("library", "", "library file");
  std::string* indexFlag = fs.String("index", "", "index file");
  double* seconds = fs.Float64("seconds", 0, "stop after N seconds");
  int* top = fs.Int("top", 8, "ranked items per tick");
  bool* asJSON = fs.Bool("json", false, "JSON lines");
  std::string* csvPath = fs.String("csv", "", "hit CSV file");
  bool* quiet = fs.Bool("quiet", false, "print hits only");
  bool* recallFlag = fs.Bool("recall", false, "enable the recall recorder even when the settings file has recall disabled");
  std::string* configFlag = fs.String("config", "", "settings file");
  // Output and usage text have to be set before Parse, which may already need them for -h.
  fs.SetOutput(&std::cout);
  fs.SetUsage([] { std::cout << kLiveUsage << std::flush; });
  if (auto st = fs.Parse(args); !st) {
    // Help is not a failure: the result is good but holds no flags, and runLive turns that into a
    // successful end.
    if (Is(st.error(), ErrHelp())) return std::optional<liveFlags>();
    return Fail(st.error());
  }
  // Zero is accepted here, unlike in the capture command, because a live run may go on without a
  // limit.
  if (!secondsInRange(*seconds, secondsRule::zeroMeansNoLimit))
    return Fail(Sprintf("--seconds 必须 >= 0，当前 %v", *seconds));
  if (*top < 1) return Fail(Sprintf("--top 必须 >= 1，当前 %d", *top));
  // The values are copied out of the flag set, so the returned options do not depend on fs, which
  // ends with this function.
  liveFlags f;
  f.device = *device;
  f.wavPath = *wavPath;
  f.realtime = *realtime;
  f.library = *libFlag;
  f.index = *indexFlag;
  f.seconds = *seconds;
  f.top = *top;
  f.asJSON = *asJSON;
  f.csvPath = *csvPath;
  f.quiet = *quiet;
  f.recall = *recallFlag;
  f.config = *configFlag;
  return std::optional<liveFlags>(std::move(f));
}

// Library path, index path and the index made for the feature parameters
// of the default settings file (loaded, or rebuilt and saved), which must
// hold templates.
Result<app::SessionIndex> prepareLiveIndex(const liveFlags& f) {
  auto libraryPath = app::resolveLibraryPath(f.library);
  if (!libraryPath) return Fail(libraryPath.error());
  CW_TRY(app::RequireLibraryFile(*libraryPath));
  auto indexPath = app::ResolveIndexPath(f.index, *libraryPath);
  if (!indexPath) return Fail(indexPath.error());
  // The --config option plays no part here. runLive later asks IndexForParams for the index that
  // goes with the settings the recorder loaded.
  return app::PrepareIndex(*libraryPath, *indexPath, app::dspParamsFor(app::loadNoiseConfig("")), "[live] ");
}

// Where the recorder writes about a save: JSON lines keep standard
// output to themselves, and the panel would erase a line printed between
// two redraws, so it shows the line itself for a while.
std::function<void(const std::string&)> recallLines(const liveFlags& f, const liveRenderer& renderer) {
  if (f.asJSON) {
    return [](const std::string& line) {
      // Written by length and without adding a line end, so the line must bring its own. The flush
      // makes it visible at once.
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  if (renderer.panel()) {
    // The callback keeps the notice handle by value and holds no reference to the renderer.
    return [notice = renderer.Notices()](const std::string& line) {
      std::string_view text = TrimSpace(line);
      // The tag with its blank is 9 characters long, so "[recall] saved" is posted as "saved";
      // text without the tag is posted whole.
      if (text.starts_with("[recall] ")) text.remove_prefix(9);
      notice->Post(std::string(text));
    };
  }
  // An empty function for plain output, where neither standard output nor a panel needs
  // protection.
  return {};
}

// The start-up banner.
std::string liveBanner(const liveFlags& f, const app::SessionIndex& li, const index::Index& ix, live::Engine& eng,
                       const deskapp::recallRecorder& rec) {
  const auto info = eng.SourceInfo();
  const auto ist = ix.Stats();
  const auto mo = eng.Matcher()->Options();
  // The sizes and the window shown come from ix, the index the engine works with; the paths and
  // the reason for a rebuild come from li, which may hold a different index.
  const dsp::Params& ep = ix.Params();
  std::string b;
  b += Sprintf("[live] 音源       : %s\n", info.Detail);
  if (info.Kind == "capture") b += Sprintf("[live] 采集格式   : %s\n", info.Format);
  b += Sprintf("[live] 音效库     : %s\n", li.Library);
  b += Sprintf("[live] 索引       : %s", li.Path);
  b += li.Rebuilt ? Sprintf("（已自动重建：%s）", li.Reason) : std::string("（直接复用）");
  b += "\n";
  // The template count is widened before the multiplication, so the byte count is computed in 64
  // bits.
  b += Sprintf("[live] 索引规模   : %d 个条目 / %d 个模板 / %d 维 / 量化 %d 字节\n", ist.Items, ist.Templates, ist.Dim,
               int64_t(ist.Templates) * ist.Dim);
  b += Sprintf("[live] 特征参数   : %s v%d，指纹 %s\n", kAlgorithm, kAlgorithmVersion,
               li.Params.Fingerprint().value_or(""));
  // The tick interval is held in nanoseconds, so dividing by 1e6 gives milliseconds.
  b += Sprintf("[live] 时间窗     : 窗长 %.1f ms（%d 帧），步进 %.3f ms（%d 采样），每 tick %.0f ms\n", windowMsOf(ep),
               ep.WindowFrames, double(ep.HopSize) / double(ep.SampleRate) * 1000, ep.HopSize,
               double(eng.Options().TickEvery.ns) / 1e6);
  b += Sprintf("[live] 判定门槛   : 默认阈值 %.2f（按条目可调）、margin %.2f、静音门限 %.0f dBFS、冷却 %d ms\n",
               mo.DefaultThreshold, mo.MinMargin, mo.SilenceDBFS, mo.CooldownMs);
  if (rec)
    b += deskapp::RecallBanner("[live] ", rec);
  else
    b += "[live] 回溯保存   : 未启用（加 --recall 或把配置里 recall.enabled 设为 true）\n";
  if (f.seconds > 0)
    b += Sprintf("[live] 运行时长   : %.1f 秒后自动退出\n", f.seconds);
  else
    b += "[live] 运行时长   : 直到 Ctrl+C\n";
  b += "[live] 开始实时识别…\n\n";
  return b;
}

}  // namespace

Status runLive(const Args& args) {
  auto parsed = parseLiveFlags(args);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return {};
  // Refers into parsed, which therefore has to live until the run is over.
  const liveFlags& f = **parsed;

  // Done before the source is opened, so a missing library or an unusable index is reported
  // without touching an audio device.
  auto li = prepareLiveIndex(f);
  if (!li) return Fail(li.error());

  // Released in reverse order of creation: the recorder's hotkey, the
  // renderer, then the source.
  // Capture of the endpoint as given, without the fallback.
  auto src = app::OpenSource({f.wavPath, f.realtime, {f.device, false}, app::CaptureFailure::Report, "[live] "});
  if (!src) return Fail(src.error());
  // Stops the source on every later return, including a failure to build the engine.
  ScopeExit stopGuard([&] { (void)(*src)->Stop(); });
  app::printSourceNote("[live] ", src->get(), f.quiet);

  liveRenderer renderer(stdout, f.top, f.asJSON, f.quiet, f.csvPath);
  ScopeExit closeGuard([&] { renderer.Close(); });

  // recallLines asks the renderer whether it draws a panel, so the renderer must exist by now.
  deskapp::LiveRecall lr = deskapp::StartLiveRecall(f.config, f.recall, f.quiet, recallLines(f, renderer));
  ScopeExit closeRecallGuard([&] { lr.Recorder.Close(); });

  app::EngineSetup setup;
  // Takes the noise settings loaded together with the recorder, so the analysis follows the file
  // named by --config.
  setup.Params = app::dspParamsFor(lr.Settings.Noise);
  setup.TopN = f.top;
  setup.Ring = lr.Recorder.Recaller();
  setup.OnTick = [&](const live::Tick& t) { renderer.OnTick(t); };
  setup.OnEvent = [&](const match::Event& e) { renderer.OnEvent(e); };
  // Must follow the choice of parameters above, as templates made with other noise settings would
  // not be comparable with the live features.
  const index::IndexPtr ix = app::IndexForParams(*li, setup.Params);
  // The thresholds are looked up for the index the engine will use, so ix has to be settled first.
  setup.Thresholds = app::LibraryThresholds(li->Library, ix);
  auto engine = app::NewEngine(*src, ix, setup);
  if (!engine) return Fail(engine.error());

  // The banner would break a stream of JSON lines, and --quiet asks for hits only. It is flushed
  // before the engine runs, so it comes ahead of the first tick.
  if (!f.asJSON && !f.quiet) {
    const std::string b = liveBanner(f, *li, *ix, **engine, lr.Recorder);
    std::fwrite(b.data(), 1, b.size(), stdout);
    std::fflush(stdout);
  }

  consoleRun end = runOnConsole(**engine, f.seconds);
  // A failed run still prints its statistics, under the reason "error", and then returns the error
  // of the run itself.
  if (!end.run) {
    renderer.Summary("error", end.stats);
    return end.run;
  }
  // After a run without error, the renderer's own closing status becomes that of the command.
  return renderer.Finish(end.reason, end.stats);
}

}  // namespace cw::cmd
