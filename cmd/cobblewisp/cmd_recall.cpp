// The recall command: fills a recall ring of its own from loopback capture
// (or a replayed file) for a set time, saves it once as a candidate the way
// the hotkey would, optionally copies and verifies the WAV, and reports the
// result as text or as one JSON line. No hotkey is registered and
// recall.enabled is not consulted.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/run_limit.h"
#include "internal/app/capture_open.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/chan.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/path.h"
#include "internal/deskapp/recall_wiring.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/recall/recaller.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

// The result record of one run, in the order of its JSON keys.
struct recallJSON {
  bool OK = false;
  bool Saved = false;
  std::string Path;
  std::string CandidateID;
  bool HasSavedFile = false;
  double Seconds = 0;
  std::optional<double> PeakDBFS;
  bool Silent = false;
  int64_t Frames = 0;
  std::string GuessID;
  std::string GuessName;
  std::optional<double> GuessScore;
  std::string Dir;
  std::string Library;
  std::string Device;
  std::string Source;
  std::string Hotkey;
  double TriggerAt = 0;
  double ElapsedSeconds = 0;
  int64_t AudioBlocks = 0;
  double AudioSeconds = 0;
  int64_t DroppedBlocks = 0;
  std::string Error;
};

Status printRecallJSON(const recallJSON& r);
Status copySnapshot(const std::string& src, const std::string& target);

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr const char* kHelp =
    "cobblewisp recall - 回溯保存：把\"刚才那几秒\"存成候选项（不需要按键）\n"
    "\n"
    "用法:\n"
    "  cobblewisp recall [选项]\n"
    "\n"
    "选项:\n"
    "  --seconds N      总共采集多少秒（默认 10）\n"
    "  --at N           在第 N 秒触发一次回溯保存（默认 2，0 = 采集结束再保存）\n"
    "  --device SUBSTR  采集端点（渲染设备名的子串；留空 = 配置文件里的端点，再留空 = 系统默认）\n"
    "  --library PATH   音效库文件（默认 <exe 目录>/data/library.cwz）\n"
    "  --index PATH     指纹索引文件（默认与库文件同目录的 index.bin）\n"
    "  --out PATH       额外把这次快照写到这个 WAV（可选；候选项本身总是写进收件箱）\n"
    "  --wav PATH       用音频文件当音源（离线再验一次，不需要声卡）\n"
    "  --realtime       回放 --wav 时按真实速度播放\n"
    "  --dir PATH       候选项目录（默认取配置里的 recall.dir，再默认 data/candidates）\n"
    "  --ring N         环形缓冲秒数（默认取配置里的 recall.seconds，再默认 3）\n"
    "  --config PATH    配置文件路径（默认 <exe 目录>/config.json）\n"
    "  --json           只输出一行 JSON（脚本断言用）\n"
    "  --quiet          只打印保存结果\n"
    "\n"
    "说明:\n"
    "  存下来的 WAV 恒为 48000 Hz / 16-bit / 单声道，长度 = 环形缓冲秒数（可用 --ring 覆盖）。\n"
    "  \"猜测\"来自保存瞬间索引里的 top-1，和悬浮窗/实时面板看到的是同一条链路。\n"
    "  本子命令同样不会模拟按键：它直接调用回溯保存函数。";

// Seconds as whole nanoseconds, held at the type's limit.
clock::duration toDuration(double s) {
  if (!(s > 0)) return clock::duration::zero();
  const double ns = s * 1e9;
  if (ns >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() / 2);
  return std::chrono::nanoseconds(int64_t(ns));
}

double secondsSince(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

// A task's one result: its error, or none.
struct taskResult {
  bool failed = false;
  Error err;
  explicit operator bool() const { return failed; }
  const Error& operator*() const { return err; }
  const Error* operator->() const { return &err; }
};
using resultQueue = Channel<taskResult>;

taskResult resultOf(const Status& st) { return st ? taskResult{} : taskResult{true, st.error()}; }

// Waits on a result queue for at most d; true with the value kept in out.
bool waitResult(resultQueue& ch, clock::duration d, std::optional<taskResult>& out) {
  if (out) return true;
  taskResult v;
  if (d < clock::duration::zero()) d = clock::duration::zero();
  if (ch.RecvFor(d, v) == resultQueue::RecvStatus::Value) {
    out = std::move(v);
    return true;
  }
  return false;
}

}  // namespace

Status printRecallJSON(const recallJSON& r) {
  json::Writer w;
  w.BeginObject();
  w.Field("ok", r.OK).Field("saved", r.Saved);
  if (!r.Path.empty()) w.Field("path", r.Path);
  if (!r.CandidateID.empty()) w.Field("candidateId", r.CandidateID);
  w.Field("hasSavedFile", r.HasSavedFile).Field("seconds", r.Seconds);
  w.Key("peakDbfs");
  if (r.PeakDBFS) w.Float(*r.PeakDBFS);
  else w.Null();
  w.Field("silent", r.Silent).Field("frames", r.Frames);
  if (!r.GuessID.empty()) w.Field("guessId", r.GuessID);
  if (!r.GuessName.empty()) w.Field("guessName", r.GuessName);
  if (r.GuessScore) w.Field("guessScore", *r.GuessScore);
  w.Field("dir", r.Dir).Field("library", r.Library).Field("device", r.Device).Field("source", r.Source);
  if (!r.Hotkey.empty()) w.Field("hotkey", r.Hotkey);
  w.Field("triggerAt", r.TriggerAt).Field("elapsedSeconds", r.ElapsedSeconds).Field("audioBlocks", r.AudioBlocks);
  w.Field("audioSeconds", r.AudioSeconds).Field("droppedBlocks", r.DroppedBlocks);
  if (!r.Error.empty()) w.Field("error", r.Error);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Errorf("序列化 JSON 失败: %w", text.error()));
  std::string line = *text + "\n";
  std::cout.write(line.data(), std::streamsize(line.size()));
  std::cout.flush();
  return {};
}

Status copySnapshot(const std::string& src, const std::string& target) {
  auto data = ReadFile(src);
  if (!data) return Fail(Errorf("读取候选项音频失败: %w", data.error()));
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto mk = MkdirAll(dir); !mk) return Fail(Errorf("创建输出目录 %s 失败: %w", dir, mk.error()));
  }
  if (auto st = WriteFile(target, *data, 0644); !st) return Fail(Errorf("写出 %s 失败: %w", target, st.error()));
  auto back = wav::ReadFile(target);
  if (!back) return Fail(Errorf("刚写出的 %s 读不回来: %w", target, back.error()));
  if (back->SampleRate != kCanonicalRate || back->Channels != 1 || back->BitsPerSample != 16) {
    return Fail(Errorf("刚写出的 %s 格式不对: %s（期望 48000 Hz / 1 ch / 16-bit）", target, back->Layout()));
  }
  return {};
}

namespace {

// The options as given.
struct recallFlags {
  double seconds = 10, at = 2;
  std::string device, library, index, out, wav, dir, config;
  bool realtime = false, asJSON = false, quiet = false;
  int64_t ring = 0;
};

// The options and their checks. No flags (and no error) after -h.
Result<std::optional<recallFlags>> parseRecallFlags(const Args& args) {
  FlagSet fs("recall");
  double* seconds = fs.Float64("seconds", 10, "total capture seconds");
  double* at = fs.Float64("at", 2, "trigger the save at N seconds (0 = at the end)");
  std::string* device = fs.String("device", "", "case-insensitive substring of the render endpoint name");
  std::string* libFlag = fs.String("library", "", "library file (default <exe dir>/data/library.cwz)");
  std::string* indexFlag = fs.String("index", "", "index file (default <library dir>/index.bin)");
  std::string* out = fs.String("out", "", "also write this snapshot to this WAV path");
  std::string* wavFlag = fs.String("wav", "", "replay this file instead of capturing (offline)");
  bool* realtime = fs.Bool("realtime", false, "pace a --wav replay at real speed");
  std::string* dirFlag = fs.String("dir", "", "candidate directory (default: config recall.dir)");
  int64_t* ringFlag = fs.Int64("ring", 0, "ring seconds (default: config recall.seconds)");
  std::string* configFlag = fs.String("config", "", "config file (default <exe dir>/config.json)");
  bool* asJSON = fs.Bool("json", false, "print one JSON object");
  bool* quiet = fs.Bool("quiet", false, "print only the saved candidate");
  fs.SetUsage([] {
    std::cout << kHelp;
    std::cout.flush();
  });
  if (auto st = fs.Parse(args); !st) {
    if (Is(st.error(), ErrHelp())) return std::optional<recallFlags>();
    return Fail(st.error());
  }
  if (!secondsInRange(*seconds, secondsRule::positive)) return Fail(Errorf("--seconds 必须 > 0，当前 %v", *seconds));
  if (!(*at >= 0)) return Fail(Errorf("--at 不能为负，当前 %v", *at));
  if (*ringFlag < 0) return Fail(Errorf("--ring 不能为负，当前 %d", *ringFlag));
  recallFlags f;
  f.seconds = *seconds;
  f.at = *at;
  f.device = *device;
  f.library = *libFlag;
  f.index = *indexFlag;
  f.out = *out;
  f.wav = *wavFlag;
  f.realtime = *realtime;
  f.dir = *dirFlag;
  f.ring = *ringFlag;
  f.config = *configFlag;
  f.asJSON = *asJSON;
  f.quiet = *quiet;
  return std::optional<recallFlags>(std::move(f));
}

// The settings and the path they came from; --device overrides the
// settings' endpoint.
Result<std::pair<config::Config, std::string>> loadRecallSettings(const recallFlags& f) {
  std::string cfgPath(TrimSpace(f.config));
  {
    auto info = config::ResolvePath();
    if (cfgPath.empty()) {
      if (!info) return Fail(info.error());
      cfgPath = info->Path;
    }
  }
  auto loaded = config::Load(cfgPath);
  if (!loaded) return Fail(loaded.error());
  if (!TrimSpace(f.device).empty()) loaded->Capture.Device = f.device;
  return std::pair{std::move(*loaded), cfgPath};
}

// The ring, the candidate store and the recaller over both.
struct recallParts {
  int64_t ringSec = 0;
  std::shared_ptr<recall::Store> store;
  std::shared_ptr<recall::Recaller> rec;
};

// Ring length, candidate directory, store and recaller. A --dir
// typed on the command line is relative to the working directory, as every
// path typed there is; the settings' recall.dir keeps its own rule.
Result<recallParts> makeRecallParts(const recallFlags& f, const config::Config& settings, const std::string& cfgPath) {
  recallParts p;
  p.ringSec = f.ring > 0 ? f.ring : settings.Recall.Seconds;
  if (p.ringSec < 1 || p.ringSec > 30) {
    return Fail(Errorf("环形缓冲秒数必须在 1..30 之间，当前 %d（配置文件 %s 的 recall.seconds=%d）", p.ringSec, cfgPath,
                       settings.Recall.Seconds));
  }
  std::string dirText(TrimSpace(f.dir));
  if (dirText.empty()) {
    dirText = settings.Recall.Dir;
  } else if (CheckPath(dirText)) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dirText, ec);
    if (ec) return Fail(Errorf("无法确定候选项目录（拿不到当前目录）: %w", Error(ec.message())));
    dirText = abs.string();
  }
  auto dir = config::ResolveRecallDir(dirText);
  if (!dir) return Fail(dir.error());
  const int maxFiles = settings.Recall.MaxFiles < 1 ? 200 : int(std::min<int64_t>(settings.Recall.MaxFiles, 1 << 30));
  auto store = recall::NewStore(*dir, maxFiles);
  if (!store) return Fail(store.error());
  p.store = *store;
  p.rec = recall::NewRecaller(int(p.ringSec), p.store);
  return p;
}

// The library, the index for the guess and what to say when there is none.
struct recallIndex {
  std::string library, indexPath;
  dsp::Params params;
  app::SessionIndex loaded;
  index::IndexPtr ix;  // none: no guess
  std::string note;
};

// The guess is best effort: a library that is missing (nothing
// is created for it), an index that cannot be had or one without templates
// only leave a note.
Result<recallIndex> prepareRecallIndex(const recallFlags& f, const config::Config& settings) {
  recallIndex r;
  auto lib = app::resolveLibraryPath(f.library);
  if (!lib) return Fail(lib.error());
  r.library = *lib;
  auto ixPath = app::ResolveIndexPath(f.index, r.library);
  if (!ixPath) return Fail(ixPath.error());
  r.indexPath = *ixPath;
  r.params = app::dspParamsFor(settings.Noise);
  if (!app::RequireLibraryFile(r.library)) {
    r.note = Sprintf("索引不可用（音效库文件不存在: %s），本次不填猜测", r.library);
    return r;
  }
  r.loaded = app::LoadIndex(r.library, r.indexPath, r.params);
  app::WarnIndexNotSaved(r.loaded, "[recall] ");
  if (r.loaded.Err) {
    r.note = "索引不可用（" + r.loaded.Err->Text() + "），本次不填猜测";
  } else if (!r.loaded.HasTemplates()) {
    r.note = Sprintf("索引为空（库 %s 里没有可用样本），本次不填猜测", r.library);
  } else {
    r.ix = r.loaded.Index;
  }
  return r;
}

// The start-up report.
void printRecallStart(const recallFlags& f, const live::SourceInfo& si, const recallIndex& ri, const recallParts& p) {
  auto& o = std::cout;
  o << Sprintf("[recall] 音源       : %s\n", si.Detail);
  if (!si.Device.empty()) o << Sprintf("[recall] 采集端点   : %s\n", si.Device);
  o << Sprintf("[recall] 音效库     : %s\n", ri.library);
  o << Sprintf("[recall] 索引       : %s", ri.indexPath);
  if (ri.loaded.Rebuilt && !ri.loaded.Err) o << Sprintf("（已自动重建：%s）", ri.loaded.Reason);
  else if (ri.ix) o << "（直接复用）";
  else o << "（不可用）";
  o << "\n";
  if (!ri.note.empty()) o << Sprintf("[recall] 提示       : %s\n", ri.note);
  o << Sprintf("[recall] 候选项目录 : %s（最多保留 %d 个，Prune 后）\n", p.store->Dir(), p.store->MaxFiles());
  const double capSamples = double(p.rec->Ring()->Cap());
  o << Sprintf("[recall] 环形缓冲   : %.1f 秒（%.0f KiB）\n", capSamples / kCanonicalRate, capSamples * 2 / 1024);
  o << Sprintf("[recall] 计划       : 采集 %.1f 秒，在第 %.1f 秒触发一次回溯保存\n", f.seconds, f.at);
  o.flush();
}

// What a run saved, and when.
struct recallSave {
  Result<recall::Candidate> saved = Fail("回溯保存未执行");
  SysTime at{};
};

// The file feed fills the ring until the trigger time, the end of
// the file or a full ring, then the ring is saved. The engine does not run.
Result<recallSave> replayAndSave(const recallFlags& f, const recallParts& p, const index::IndexPtr& ix,
                                 const Context& runCtx, const std::function<void()>& cancelRun,
                                 clock::duration trigger, recallJSON& rj) {
  auto feedCh = std::make_shared<resultQueue>(1);
  const std::string path = f.wav;
  const bool rt = f.realtime;
  const auto feedStart = clock::now();
  // The feed ends by itself at the end of the file or when the run context
  // is cancelled on the way out; it holds what it uses.
  std::thread([feedCh, path, rt, rec = p.rec, ix, runCtx] {
    feedCh->TrySend(resultOf(deskapp::feedFileRecaller(path, rt, *rec, ix, runCtx)));
  }).detach();
  std::optional<taskResult> fed;
  while (clock::now() - feedStart < trigger && p.rec->Seconds() < double(p.ringSec)) {
    if (waitResult(*feedCh, 10ms, fed)) break;
  }
  if (fed && *fed) return Fail(Errorf("回放 %s 失败: %w", f.wav, **fed));
  recallSave out;
  out.at = Now();
  out.saved = p.rec->Save("cli");
  rj.AudioSeconds = double(p.rec->Ring()->Len()) / kCanonicalRate;
  rj.AudioBlocks = int64_t(50 * rj.AudioSeconds);
  rj.DroppedBlocks = 0;
  cancelRun();
  // A replay still reading stops at its next block; the wait is bounded.
  (void)waitResult(*feedCh, 3s, fed);
  return out;
}

// Why a save is refused once the capture has ended.
std::string capturedEnded(const taskResult& ran) {
  const std::string how = ran ? Sprintf("采集在保存前已经结束（%v）", *ran) : std::string("采集在保存前已经结束");
  return how + "，环形缓冲里只有结束之前的旧音频，不保存";
}

// The engine captures into the ring; at the trigger time (once the
// ring is full, within --seconds + 5 s of the start) the ring is saved, then
// the run gets until --seconds to end by itself and 3 s after cancelling.
// A run that ends before the save leaves nothing to save.
recallSave captureAndSave(const recallFlags& f, const recallParts& p, const std::shared_ptr<live::Engine>& engine,
                          const Context& runCtx, const std::function<void()>& cancelRun, clock::time_point start,
                          clock::duration trigger, recallJSON& rj) {
  auto runCh = std::make_shared<resultQueue>(1);
  std::thread([runCh, engine, runCtx] { runCh->TrySend(resultOf(engine->Run(runCtx))); }).detach();
  std::optional<taskResult> ran;
  if (!waitResult(*runCh, trigger, ran)) {
    const auto giveUp = start + toDuration(f.seconds + 5);
    while (p.rec->Seconds() < double(p.ringSec) - 0.02 && clock::now() <= giveUp)
      if (waitResult(*runCh, 20ms, ran)) break;
  }
  recallSave out;
  out.at = Now();
  // A capture that ended first left only the audio from before its end:
  // not the last seconds of what plays now.
  if (ran) out.saved = Fail(capturedEnded(*ran));
  else out.saved = p.rec->Save("cli");
  if (!ran) {
    const auto end = start + toDuration(f.seconds);
    (void)waitResult(*runCh, end - clock::now(), ran);
  }
  cancelRun();
  if (!ran && !waitResult(*runCh, 3s, ran) && rj.Error.empty()) {
    const live::Stats s = engine->Stats();
    rj.Error = Sprintf("识别链路没有在 3 秒内退出（候选项已经保存，不受影响）：块 %d / 音频 %.2f s / 窗口 %d / tick %d",
                       s.Blocks, s.AudioSeconds, s.Windows, s.Ticks);
  }
  if (ran && *ran && !Is(**ran, Context::Canceled()) && out.saved) rj.Error = (*ran)->Text();
  const live::Stats s = engine->Stats();
  rj.AudioBlocks = s.Blocks;
  rj.AudioSeconds = s.AudioSeconds;
  rj.DroppedBlocks = s.Dropped;
  return out;
}

// The record, the --out copy and the report.
Status reportRecall(const recallFlags& f, const recallSave& save, const recall::Store& store, recallJSON& rj) {
  if (!save.saved) {
    rj.Error = save.saved.error().Text();
    if (f.asJSON) return printRecallJSON(rj);
    return Fail(Errorf("回溯保存失败: %w", save.saved.error()));
  }
  const recall::Candidate& c = *save.saved;
  rj.OK = rj.Saved = true;
  rj.Path = c.File;
  rj.CandidateID = c.ID;
  rj.Seconds = c.Seconds;
  rj.Frames = c.Frames;
  rj.Silent = c.Silent;
  rj.GuessID = c.GuessID;
  rj.GuessName = c.GuessName;
  if (!c.Silent) rj.PeakDBFS = c.PeakDBFS;
  if (!c.GuessID.empty()) rj.GuessScore = c.GuessScore;
  rj.Hotkey = "无（本子命令不注册热键）";

  if (!TrimSpace(f.out).empty()) {
    if (auto cp = copySnapshot(c.File, f.out); !cp) {
      if (!f.asJSON) return cp;
      rj.OK = false;
      rj.Error = cp.error().Text();
      return printRecallJSON(rj);
    }
    rj.HasSavedFile = true;
  }
  if (f.asJSON) return printRecallJSON(rj);

  auto& o = std::cout;
  if (!f.quiet) {
    o << Sprintf("\n[recall] 采集 %.2f 秒（音频 %d 块 = %.2f 秒音频，丢帧 %d），保存时刻 %s\n", rj.ElapsedSeconds,
                 rj.AudioBlocks, rj.AudioSeconds, rj.DroppedBlocks, FormatClockMillis(save.at));
  }
  o << Sprintf("[recall] 已保存候选项 %s\n", recall::Describe(c));
  o << Sprintf("[recall] WAV        : %s\n", c.File);
  if (rj.HasSavedFile) o << Sprintf("[recall] 另外写出   : %s\n", f.out);
  if (c.Silent) o << "[recall] 峰值       : -inf dBFS（数字静音：确认一下采集端点选对了没）\n";
  else o << Sprintf("[recall] 峰值       : %s dBFS\n", wav::FormatDBFS(c.PeakDBFS));
  o << Sprintf("[recall] 时长       : %.3f 秒 / %d 个样本（48000 Hz 单声道 16-bit）\n", c.Seconds, c.Frames);
  if (!c.GuessID.empty()) o << Sprintf("[recall] 猜测       : %s（%s）分数 %.4f\n", c.GuessName, c.GuessID, c.GuessScore);
  else o << "[recall] 猜测       : 无（索引不可用或保存瞬间没有排名）\n";
  o << Sprintf("[recall] 收件箱     : %s（用 `cobblewisp serve` 的「候选项」页签录入）\n", store.Dir());
  o.flush();
  return {};
}

}  // namespace

Status runRecall(const Args& args) {
  auto parsed = parseRecallFlags(args);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return {};
  const recallFlags& f = **parsed;

  recallJSON rj;
  rj.TriggerAt = f.at;
  const auto start = clock::now();

  auto settings = loadRecallSettings(f);
  if (!settings) return Fail(settings.error());
  const auto& [cfg, cfgPath] = *settings;
  auto parts = makeRecallParts(f, cfg, cfgPath);
  if (!parts) return Fail(parts.error());
  rj.Dir = parts->store->Dir();
  auto ri = prepareRecallIndex(f, cfg);
  if (!ri) return Fail(ri.error());
  rj.Library = ri->library;

  // The replayed file, or loopback capture of the settings' endpoint with
  // the fallback to the default endpoint.
  auto src = app::OpenSource({f.wav, f.realtime, cfg.Capture, app::CaptureFailure::Report, "[recall] "});
  if (!src) return Fail(src.error());
  ScopeExit stopSource([s = *src] { (void)s->Stop(); });
  app::printSourceNote("[recall] ", src->get(), f.quiet);

  // The engine, made in both modes and run only when capturing: every block
  // goes into the ring and each tick's ranking becomes the guess.
  app::EngineSetup setup;
  setup.Params = ri->params;
  setup.TopN = 1;
  setup.Ring = parts->rec;
  if (ri->ix) setup.Thresholds = app::LibraryThresholds(ri->library, ri->ix);
  auto made = app::NewEngine(*src, ri->ix, setup);
  if (!made) return Fail(made.error());
  std::shared_ptr<live::Engine> engine = std::move(*made);
  const live::SourceInfo si = engine->SourceInfo();
  rj.Source = si.Detail;
  rj.Device = si.Device;

  if (!f.asJSON && !f.quiet) printRecallStart(f, si, *ri, *parts);

  // The run context and the trigger time.
  auto [runCtx, cancelRun] = Context::WithCancel(Context::Background());
  ScopeExit cancelOnExit(cancelRun);
  const auto trigger = toDuration(std::min(f.at > 0 ? f.at : f.seconds, f.seconds));

  recallSave save;
  if (!TrimSpace(f.wav).empty()) {
    auto replayed = replayAndSave(f, *parts, ri->ix, runCtx, cancelRun, trigger, rj);
    if (!replayed) return Fail(replayed.error());
    save = std::move(*replayed);
  } else {
    save = captureAndSave(f, *parts, engine, runCtx, cancelRun, start, trigger, rj);
  }
  rj.ElapsedSeconds = secondsSince(start);
  return reportRecall(f, save, *parts->store, rj);
}

}  // namespace cw::cmd
