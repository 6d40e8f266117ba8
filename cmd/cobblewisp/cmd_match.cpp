// The match command: which library items a recording contains. The search
// is the management server's offline match (live::Identify: the whole
// recording analysed at once, the feature window slid over every frame
// position, every item keeping its best score anywhere in it); what is
// the command's own is its header, table, verdict and JSON document.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cmd/cobblewisp/commands.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "internal/audio/audio.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dsp/analyzer.h"
#include "internal/index/index.h"
#include "internal/live/identify.h"
#include "internal/match/engine.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

namespace {

// Finds which library sounds occur in a recording and gives a verdict, as text or as one JSON
// document. runMatch gathers its results in a matchRun: it prepares the index, converts the
// recording to mono samples, searches them, copies the hits and words the verdict. The print
// functions only read what they are given, so the fields they use must be filled before they are
// called. The header is printed before the search and uses just the recording and index fields. An
// error in an earlier step ends the command without a verdict.
constexpr const char* kMatchUsage =
    "cobblewisp match - 拿一段录音去认音效\n"
    "\n"
    "用法:\n"
    "  cobblewisp match --wav <file.wav|file.mp3> [选项]\n"
    "\n"
    "选项:\n"
    "  --wav PATH      待识别的录音（必填，支持 wav / mp3）\n"
    "  --library PATH  音效库文件（默认 <exe 目录>/data/library.cwz）\n"
    "  --index PATH    指纹索引文件（默认与库文件同目录的 index.bin）\n"
    "  --top N         显示前 N 个条目（默认 5；--all 显示全部）\n"
    "  --all           显示库里所有条目\n"
    "  --json          以 JSON 输出（便于脚本/后续实时链路复用）\n"
    "  --min-score F   低于该分数时不给出结论（默认 0.75）\n"
    "  --quiet         只打印结论\n"
    "\n"
    "说明:\n"
    "  会在\"所有可能的窗口位置\"上滑窗匹配（窗长 186.7 ms，步进 5.333 ms），\n"
    "  每个条目取其最高分。索引不存在或特征参数变了会自动重建并提示。";

using dsp::kAlgorithm;
using dsp::kAlgorithmVersion;

// One ranked item, also the row of the table.
struct matchHitJSON {
  // Counted from 1, in the order the search returned the hits.
  int rank = 0;
  std::string id;
  std::string name;
  double score = 0;
  // Milliseconds, as in the JSON output; the table and the verdict divide by 1000 to show seconds.
  double atMs = 0;
  std::string sample;
  // Counted from 0, as in the JSON output; sampleLabel adds 1 for the reader.
  int sampleIndex = 0;
};

// Holds the index through loaded. runMatch and the printers work with references to that index, so
// loaded must not be replaced while they are in use.
struct matchRun {
  std::string wavPath;
  audio::Source src;
  int64_t frames = 0;  // converted samples
  // Both levels can be non-finite, in which case the JSON output writes null for them.
  double rmsDbfs = 0;
  double peakDbfs = 0;
  std::string indexPath;
  app::SessionIndex loaded;
  // Counts analysis frames, whereas frames above counts single samples.
  int64_t featureFrames = 0;
  int64_t windows = 0;
  double windowMs = 0;
  double hopMs = 0;
  double elapsedMs = 0;
  double minScore = 0;
  std::vector<matchHitJSON> shown;
  // Set only when the first hit reaches minScore. It implies that shown is not empty, and
  // printMatchJSON relies on this when it calls front().
  bool hasBest = false;
  std::string verdict;
};

// Shortens for display only: 16 code points and the ellipsis. The JSON document carries the whole
// fingerprint.
std::string shortFP(const std::string& fp) { return RuneCount(fp) > 16 ? CutRunes(fp, 16) + "…" : fp; }

std::string trimName(const std::string& name) {
  // 25 code points plus the ellipsis make 26, the width of the name column in the table.
  return RuneCount(name) > 26 ? CutRunes(name, 25) + "…" : name;
}

std::string sampleLabel(const matchHitJSON& h) {
  if (h.sample.empty()) return "-";
  return Sprintf("%s（第 %d 个样本）", h.sample, h.sampleIndex + 1);
}

double windowMsOf(const dsp::Params& p) {
  // Without this test 0 frames would not come out as 0: with a frame of 1024 and a hop of 256 the
  // formula gives 1024 - 256 = 768 samples, 16 ms at 48000 Hz.
  if (p.WindowFrames <= 0) return 0;
  return double((p.WindowFrames - 1) * p.HopSize + p.FrameSize) / double(p.SampleRate) * 1000;
}

void printMatchHeader(const matchRun& r, const std::string& libraryPath, const dsp::Params& p) {
  const auto& ix = *r.loaded.Index;
  const auto st = ix.Stats();
  std::string out;
  out += Sprintf("[match] 录音       : %s\n", r.wavPath);
  out += Sprintf("[match] 原始格式   : %s / %d Hz / %d 声道 / %s\n", ToUpper(r.src.Container), r.src.SampleRate,
                 r.src.Channels, r.src.FormatTag);
  // The length follows from the converted samples, so 96000 of them read as 2.000 seconds whatever
  // the rate of the file. A 44100 Hz stereo file gets both notes, resampled and downmixed.
  out += Sprintf("[match] 统一到     : 48000 Hz / 单声道 / %.3f 秒（%d 采样）%s%s\n", double(r.frames) / kCanonicalRate, r.frames,
                 r.src.SampleRate != kCanonicalRate ? "，已重采样" : "", r.src.Channels != 1 ? "，已降混" : "");
  out += Sprintf("[match] 电平       : RMS %s dBFS", wav::FormatDBFS(r.rmsDbfs));
  out += Sprintf("，峰值 %s dBFS\n", wav::FormatDBFS(r.peakDbfs));
  // After a rebuild that left a report, the path is taken from the index itself; otherwise it is
  // the one resolved from the flags.
  const std::string lib = r.loaded.Rebuilt && ix.BuildReport() ? ix.LibraryPath() : libraryPath;
  out += Sprintf("[match] 音效库     : %s\n", lib);
  out += Sprintf("[match] 索引       : %s", r.indexPath);
  out += r.loaded.Rebuilt ? Sprintf("（已自动重建：%s）", r.loaded.Reason) : std::string("（直接复用）");
  out += "\n";
  const int64_t bytes = int64_t(st.Templates) * st.Dim;
  out += Sprintf("[match] 索引规模   : %d 个条目 / %d 个模板 / %d 维 / 量化 %d 字节 (%.1f KiB)\n", st.Items, st.Templates,
                 st.Dim, bytes, double(bytes) / 1024);
  out += Sprintf("[match] 特征参数   : %s v%d，指纹 %s\n", kAlgorithm, kAlgorithmVersion, shortFP(ix.Fingerprint()));
  out += Sprintf("[match] 滑窗       : 窗长 %.1f ms（%d 帧），步进 %.3f ms（%d 采样）\n", windowMsOf(p), p.WindowFrames,
                 p.HopDurationS() * 1000, p.HopSize);
  (void)writeOut(out);
}

Status printMatchTable(const std::vector<matchHitJSON>& shown, size_t all) {
  std::string out = "\n[match] 排名（每个条目取其全部样本在所有窗口位置上的最高分）:\n";
  out += Sprintf("        %-4s %-6s %-26s %-16s %s\n", "名次", "分数", "音效名称", "出现位置", "命中的样本");
  for (const auto& h : shown)
    out += Sprintf("        %-4d %-6.4f %-26s %-16s %s\n", h.rank, h.score, trimName(h.name),
                   Sprintf("%.3f s", h.atMs / 1000), sampleLabel(h));
  // all counts the ranked items and not the rows printed: with 12 ranked and 5 shown, the line
  // speaks of 7 more.
  if (shown.size() < all) out += Sprintf("        …还有 %d 个条目（加 --all 显示全部）\n", all - shown.size());
  return writeOut(out);
}

void writeHit(json::Writer& w, const matchHitJSON& h) {
  w.BeginObject();
  w.Field("rank", h.rank).Field("id", h.id).Field("name", h.name).Field("score", h.score).Field("atMs", h.atMs);
  w.Field("sample", h.sample).Field("sampleIndex", h.sampleIndex);
  w.EndObject();
}

void level(json::Writer& w, std::string_view key, double v) {
  // JSON has no infinity or NaN, so such a level becomes null. After the key exactly one value
  // must follow, and both branches write one.
  w.Key(key);
  if (std::isfinite(v))
    w.Float(v);
  else
    w.Null();
}

Status printMatchJSON(const matchRun& r) {
  const auto& ix = *r.loaded.Index;
  const auto st = ix.Stats();
  json::Writer w(true);
  w.BeginObject();
  w.Key("input").BeginObject();
  w.Field("path", r.wavPath).Field("sampleRate", r.src.SampleRate).Field("channels", r.src.Channels);
  w.Field("frames", r.frames).Field("seconds", double(r.frames) / kCanonicalRate);
  level(w, "rmsDbfs", r.rmsDbfs);
  level(w, "peakDbfs", r.peakDbfs);
  w.Field("resampled", r.src.SampleRate != kCanonicalRate).Field("downmixed", r.src.Channels != 1);
  w.EndObject();
  w.Key("index").BeginObject();
  w.Field("path", r.indexPath).Field("rebuilt", r.loaded.Rebuilt);
  // The field is left out when no reason is recorded, so a reader of the document must not expect
  // it.
  if (!r.loaded.Reason.empty()) w.Field("rebuildWhy", r.loaded.Reason);
  w.Field("fingerprint", ix.Fingerprint()).Field("algorithm", kAlgorithm).Field("dim", st.Dim);
  w.Field("items", st.Items).Field("samples", st.Templates).Field("samplesBytes", int64_t(st.Templates) * st.Dim);
  w.EndObject();
  w.Key("search").BeginObject();
  w.Field("frames", r.featureFrames).Field("windows", r.windows).Field("windowMs", r.windowMs);
  w.Field("hopMs", r.hopMs).Field("elapsedMs", r.elapsedMs).Field("minScore", r.minScore);
  w.EndObject();
  w.Key("top").BeginArray();
  // Lists the hits below the threshold as well; only "best" and the verdict take minScore into
  // account.
  for (const auto& h : r.shown) writeHit(w, h);
  w.EndArray();
  w.Key("best");
  if (r.hasBest)
    writeHit(w, r.shown.front());
  else
    w.Null();
  w.Field("verdict", r.verdict);
  w.EndObject();
  // The text is complete before any of it is written, so a failure in the writer leaves no partial
  // document on the output.
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return writeOut(*text + "\n");
}

}  // namespace

Status runMatch(const Args& args) {
  FlagSet fs("match");
  std::string* wavPath = fs.String("wav", "", "recording to identify (wav or mp3)");
  std::string* libFlag = fs.String("library", "", "library file (default <exe dir>/data/library.cwz)");
  std::string* indexFlag = fs.String("index", "", "index file (default <library dir>/index.bin)");
  int* top = fs.Int("top", 5, "how many items to list");
  bool* all = fs.Bool("all", false, "list every item");
  bool* asJSON = fs.Bool("json", false, "machine readable output");
  // The default is the matcher's own default threshold, so the two change together.
  double* minScore =
      fs.Float64("min-score", match::DefaultOptions().DefaultThreshold, "score below which no verdict is given");
  bool* quiet = fs.Bool("quiet", false, "print only the verdict");
  std::string* configFlag = fs.String("config", "",
                                      "settings file (default <exe dir>/config.json); its noise section selects the "
                                      "pipeline the index must have been built with");
  CW_TRY(fs.Parse(args));

  // Tested by hand, because Parse does not know that the option is required; the error carries the
  // usage text.
  if (TrimSpace(*wavPath).empty()) return Fail(Sprintf("--wav 是必填项\n\n%s", kMatchUsage));
  auto libraryPath = app::resolveLibraryPath(*libFlag);
  if (!libraryPath) return Fail(libraryPath.error());
  CW_TRY(app::RequireLibraryFile(*libraryPath));

  matchRun r;
  r.wavPath = *wavPath;
  r.minScore = *minScore;
  // A blank --index counts as not given and falls back to the default path for the library.
  std::string ixPath(TrimSpace(*indexFlag));
  if (ixPath.empty()) ixPath = index::DefaultPathFor(*libraryPath);
  if (auto ok = CheckPath(ixPath); !ok) return Fail(Errorf("索引路径无效: %w", ok.error()));
  std::error_code ec;
  auto abs = std::filesystem::absolute(ixPath, ec);
  if (ec) return Fail(Errorf("索引路径无效: %w", Error(ec.message())));
  // The absolute form is what PrepareIndex receives and what the header and the JSON document
  // show.
  r.indexPath = abs.string();

  // Without --config no settings file is read: the built-in parameters.
  dsp::Params params = dsp::DefaultParams();
  if (!TrimSpace(*configFlag).empty()) params = app::dspParamsFor(app::loadNoiseConfig(*configFlag));

  auto prepared = app::PrepareIndex(*libraryPath, r.indexPath, params, "[match] ");
  if (!prepared) return Fail(prepared.error());
  r.loaded = std::move(*prepared);
  // Taken after the move above, so it refers to the index that r now holds.
  const index::Index& ix = *r.loaded.Index;

  auto bytes = ReadFile(*wavPath);
  if (!bytes) return Fail(Errorf("读取录音失败: %w", bytes.error()));
  // Only the last part of the path goes along with the bytes: rec/a.mp3 is passed as a.mp3.
  auto conv = audio::ConvertMono32(*bytes, std::filesystem::path(*wavPath).filename().string());
  if (!conv) return Fail(conv.error());
  *bytes = std::string();
  r.src = conv->Source;
  // A reference and not a copy, so conv has to live through the search. The encoded bytes have
  // already been replaced by an empty string, as nothing below needs them.
  const std::vector<float>& samples = conv->Samples;
  r.frames = int64_t(samples.size());
  r.rmsDbfs = dsp::LevelDBFSOf(samples);
  // The largest magnitude counts, whatever its sign: samples 0.25 and -0.5 give 0.5. Without
  // samples it stays 0.
  double peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(double(s)));
  r.peakDbfs = wav::DBFS(peak);

  if (!*asJSON && !*quiet) printMatchHeader(r, *libraryPath, params);

  // 0 stands for no limit on the number of hits, so --all overrides any --top.
  auto found = live::Identify(r.loaded.Index, samples, *all ? 0 : *top);
  if (!found) {
    // Only a recording that is too short gets its own message; other errors are passed on
    // unchanged.
    if (!Is(found.error(), live::ErrRecordingTooShort())) return Fail(found.error());
    // The shortfall is worked out with the parameters of the index, since its templates set the
    // window a recording must fill.
    const dsp::Params& ip = ix.Params();
    return Fail(Sprintf("录音太短：只有 %d 帧（需要至少 %d 帧 = %.3f 秒）", ip.FrameCount(int64_t(samples.size())),
                        ip.WindowFrames, windowMsOf(ip) / 1000));
  }
  r.elapsedMs = found->ElapsedMs;
  r.featureFrames = found->Frames;
  r.windows = found->Windows;
  r.windowMs = windowMsOf(params);
  r.hopMs = params.HopDurationS() * 1000;
  for (size_t i = 0; i < found->Top.size(); ++i) {
    // Not const, so that the strings can be moved out. The hits in found are not read again; only
    // its Ranked count is used later.
    live::Hit& h = found->Top[i];
    r.shown.push_back({int(i + 1), std::move(h.ID), std::move(h.Name), h.Score, h.AtMs, std::move(h.Sample),
                       h.SampleIndex});
  }

  // The empty case has to come first, because front() on an empty vector is undefined.
  if (r.shown.empty()) {
    r.verdict = Sprintf("没有匹配到任何已注册音效（门槛 %.2f）", *minScore);
  } else if (const auto& first = r.shown.front(); first.score >= *minScore) {
    r.verdict = Sprintf("最像的是「%s」，相似度 %.4f（出现在 %.2f 秒处）", first.name, first.score, first.atMs / 1000);
    r.hasBest = true;
  } else {
    // Names the best item without accepting it. With a threshold of 0.75, a score of 0.74 ends
    // here and leaves hasBest false, while exactly 0.75 is accepted above.
    r.verdict = Sprintf("没有可靠命中：最高分是「%s」%.4f，低于门槛 %.2f", first.name, first.score, *minScore);
  }

  // JSON takes precedence over --quiet and already contains the verdict, so the text output below
  // is skipped.
  if (*asJSON) return printMatchJSON(r);
  if (!*quiet) CW_TRY(printMatchTable(r.shown, size_t(found->Ranked)));
  // Printed with --quiet too. Finding nothing is a normal outcome, so the status depends only on
  // whether the text could be written.
  return writeOut(Sprintf("\n结论: %s\n", r.verdict));
}

}  // namespace cw::cmd
