// The index command: rebuilds the fingerprint index from the library file,
// saves it and prints a build report.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "cmd/cobblewisp/commands.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"

namespace cw::cmd {
namespace {

// Rebuilds the fingerprint index of a sound library and reports what went into it. runIndex picks
// the subcommand and passes the remaining arguments to runIndexRebuild, which settles paths and
// parameters, prints them, then builds and saves the index. The noise settings become part of the
// feature parameters, so an index belongs to the settings it was built with. The results are
// gathered in one string and written at the end. An index without templates is still saved, but
// the command then fails.
constexpr const char* kIndexHelp =
    "cobblewisp index - 指纹索引维护\n"
    "\n"
    "用法:\n"
    "  cobblewisp index rebuild [--library <library.cwz>] [--out <index.bin>]\n"
    "\n"
    "选项:\n"
    "  --library PATH  音效库文件（默认 <exe 目录>/data/library.cwz）\n"
    "  --out PATH      索引输出路径（默认与库文件同目录的 index.bin）\n"
    "  --config PATH   配置文件（默认 <exe 目录>/config.json；噪声段决定指纹）\n"
    "\n"
    "说明:\n"
    "  对库里每个条目的每个样本计算 2048 维 log-mel 指纹，取能量最高的窗口做模板，\n"
    "  做对称 int8 量化后写入 index.bin。样本太短的会被跳过并给出警告（不会中断）。\n"
    "  指纹包含 config.json 的 noise 段：改过高通/强度后必须重建索引。";

using dsp::kAlgorithm;
using dsp::kAlgorithmVersion;

// The name column of the per-item list: 28 code points, longer names cut.
std::string nameColumn(const std::string& name) {
  // A cut name has 27 code points plus the ellipsis, 28 in all; a name of exactly 28 stays whole.
  if (RuneCount(name) > 28) return CutRunes(name, 27) + "…";
  return name;
}

Duration roundToMillis(Duration d) {
  // Integer division truncates towards zero, so half a millisecond is added with the sign of the
  // value first. 1500000 ns becomes 2000000 / 1000000 = 2 ms, and -1500000 ns becomes -2 ms.
  int64_t ms = (d.ns + (d.ns >= 0 ? 500000 : -500000)) / 1000000;
  return Duration(ms * 1000000);
}

Status runIndexRebuild(const Args& args) {
  FlagSet fs("index rebuild");
  auto* libFlag = fs.String("library", "", "library file path (default <exe dir>/data/library.cwz)");
  auto* outFlag = fs.String("out", "", "index output path (default <library dir>/index.bin)");
  auto* configFlag = fs.String("config", "",
                               "settings file (default <exe dir>/config.json); noise section selects the fingerprint");
  CW_TRY(fs.Parse(args));

  auto lib = app::resolveLibraryPath(*libFlag);
  if (!lib) return Fail(lib.error());
  CW_TRY(app::RequireLibraryFile(*lib));

  std::string out(TrimSpace(*outFlag));
  // A blank --out counts as not given, and the default is derived from the resolved library path.
  if (out.empty()) out = index::DefaultPathFor(*lib);
  if (auto s = CheckPath(out); !s) return Fail(Errorf("索引输出路径无效: %w", s.error()));
  std::error_code ec;
  // Normalising works on the text alone: /a/../b becomes /b without following links, and the file
  // need not exist yet. A failure of absolute shows in ec, which is tested next.
  std::string outAbs = std::filesystem::absolute(out, ec).lexically_normal().string();
  if (ec) return Fail(Errorf("索引输出路径无效: %w", Error(ec.message())));

  // These parameters are used for the printed fingerprint and for the build alike, so the lines
  // printed below describe the index that is made.
  dsp::Params params = app::dspParamsFor(app::loadNoiseConfig(*configFlag));
  dsp::NoiseParams noise = params.EffectiveNoise();
  auto fp = params.Fingerprint();
  if (!fp) return Fail(fp.error());

  std::string pre;
  pre += Sprintf("[index] 音效库     : %s\n", *lib);
  pre += Sprintf("[index] 输出索引   : %s\n", outAbs);
  pre += Sprintf("[index] 特征算法   : %s v%d（%d 维 = %d Mel 带 x %d 帧）\n", kAlgorithm, kAlgorithmVersion,
                 params.MelBands * params.WindowFrames, params.MelBands, params.WindowFrames);
  // The step in milliseconds is hop / rate * 1000; a hop of 256 samples at 48000 Hz gives 5.333.
  pre += Sprintf("[index] 帧参数     : %d Hz / 帧长 %d / 跳步 %d (%.3f ms) / Hann / 去直流\n", params.SampleRate,
                 params.FrameSize, params.HopSize, double(params.HopSize) / double(params.SampleRate) * 1000);
  pre += Sprintf("[index] 环境音过滤 : %s / 高通 %.0f Hz / 强度 %.1f / 自适应门限 %v\n", noise.Method,
                 noise.HighPassHz, noise.OverSubtract, noise.AdaptiveGate);
  pre += Sprintf("[index] 归一化     : %s（余弦相似度 = 点积）\n", "mean-subtract+l2");
  pre += Sprintf("[index] 参数指纹   : %s\n", *fp);
  pre += "[index] 开始建索引…\n";
  // Written before the build so that the settings can be read while it runs. If the output fails,
  // nothing is built or saved.
  CW_TRY(writeOut(pre));

  auto started = std::chrono::steady_clock::now();
  auto idx = index::BuildWithParams(*lib, params);
  if (!idx) return Fail(idx.error());
  CW_TRY((*idx)->Save(outAbs));
  // Covers the build and the save together, and the average per sample below is derived from this
  // rounded value.
  Duration elapsed = roundToMillis(Duration(std::chrono::steady_clock::now() - started));

  auto report = (*idx)->BuildReport();
  if (!report) return Fail("内部错误: Build 没有返回报告");
  index::IndexStats stats = (*idx)->Stats();
  int dim = (*idx)->Dim();

  std::string r;
  r += "\n[index] 完成\n";
  r += Sprintf("[index] 耗时       : %s\n", elapsed);
  r += Sprintf("[index] 条目数     : %d\n", stats.Items);
  r += Sprintf("[index] 样本数     : %d（跳过 %d）\n", stats.Templates, report->Skipped);
  r += Sprintf("[index] 特征维数   : %d\n", dim);
  // One byte per dimension, as the templates are int8. Both factors are widened before the product
  // so that it cannot overflow an int: 1000 templates of 2048 dimensions give 2048000 bytes,
  // 2000.0 KiB.
  int64_t qbytes = int64_t(stats.Templates) * int64_t(dim);
  r += Sprintf("[index] 量化字节   : %d 字节 (%.1f KiB)\n", qbytes, double(qbytes) / 1024);
  // The file size is only extra information: if stat fails, the line is left out and the command
  // goes on.
  if (struct stat ib {}; ::stat(outAbs.c_str(), &ib) == 0)
    r += Sprintf("[index] 索引文件   : %.1f KiB（含表头与条目表）\n", double(ib.st_size) / 1024);
  // The test keeps an empty index from causing a division by zero.
  if (stats.Templates > 0)
    r += Sprintf("[index] 平均耗时   : %.2f ms/样本\n", double(elapsed.Milliseconds()) / double(stats.Templates));

  r += "\n[index] 每个条目的样本数:\n";
  // Sorting a copy leaves the report in its own order, and the stable sort keeps items with equal
  // names in the order the report gave them.
  std::vector<index::ItemInfo> items = report->PerItem;
  std::stable_sort(items.begin(), items.end(),
                   [](const index::ItemInfo& a, const index::ItemInfo& b) { return a.Name < b.Name; });
  for (const auto& it : items) {
    r += Sprintf("        %-28s 样本 %d%s\n", nameColumn(it.Name), it.Samples,
                 it.Samples == 0 ? "  <- 没有可用样本，不会被匹配到" : "");
  }
  if (!report->Warnings.empty()) {
    r += Sprintf("\n[index] 跳过的样本 / 警告（%d 条）:\n", report->Warnings.size());
    for (const auto& w : report->Warnings) {
      // A warning without a sample concerns the item as a whole and shows just its name.
      std::string where = w.Sample.empty() ? w.Item : w.Item + " / " + w.Sample;
      r += Sprintf("        %s: %s\n", where, w.Message);
    }
  } else {
    r += "\n[index] 没有跳过的样本\n";
  }
  // The report is written before the failure is returned, so that the warnings which may explain
  // the missing templates are seen.
  if (stats.Templates == 0) {
    CW_TRY(writeOut(r));
    return Fail("索引里一个模板都没有：请先往库里添加音频样本");
  }
  r += "\n[index] 提示: 用 `cobblewisp match --wav <file.wav>` 拿一段录音来认音效\n";
  return writeOut(r);
}

}  // namespace

Status runIndex(const Args& args) {
  // Here and for an unknown word the help text travels inside the error; when help is asked for,
  // it is ordinary output and the command succeeds.
  if (args.empty()) return Fail(Sprintf("index 需要一个子命令，目前只有 rebuild\n\n%s", kIndexHelp));
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") return writeOut(kIndexHelp);
  // The three words mean the same. The word itself is dropped, so the flag parser starts at the
  // first option.
  if (word == "build" || word == "rebuild" || word == "reindex")
    return runIndexRebuild(Args(args.begin() + 1, args.end()));
  return Fail(Sprintf("index: 未知子命令 %q\n\n%s", word, kIndexHelp));
}

}  // namespace cw::cmd
