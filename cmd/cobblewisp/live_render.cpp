#include "cmd/cobblewisp/live_render.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/app/durations.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/live/identify.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBudgetMs = 10;  // processing per 20 ms of audio that keeps up with real time

bool finite(double x) { return std::isfinite(x); }

using app::DurationMs;
using app::fmtFloat;

std::string timeJSON(SysTime t) { return FormatRFC3339Nano(t, false); }

void numberOrNull(json::Writer& w, std::string_view key, double v) {
  w.Key(key);
  if (finite(v))
    w.Float(v);
  else
    w.Null();
}

void eventJSON(json::Writer& w, const match::Event& e, cw::Duration audio) {
  w.BeginObject();
  w.Field("t", timeJSON(e.Time));
  w.Field("audioMs", DurationMs(audio));
  w.Field("id", e.ID);
  w.Field("name", e.Name);
  w.Field("score", e.Score);
  numberOrNull(w, "margin", e.Margin);
  numberOrNull(w, "level", e.LevelDBFS);
  w.EndObject();
}

void statsJSON(json::Writer& w, const live::Stats& s) {
  w.BeginObject();
  w.Field("blocks", s.Blocks);
  w.Field("windows", s.Windows);
  w.Field("ticks", s.Ticks);
  w.Field("events", s.Events);
  w.Field("silentWindows", s.SilentWindows);
  w.Field("samples", s.Samples);
  w.Field("audioSeconds", s.AudioSeconds);
  w.Field("dropped", s.Dropped);
  w.Field("elapsedMs", DurationMs(s.Elapsed));
  w.Field("avgBlockMs", s.AvgBlockMs);
  w.Field("maxBlockMs", s.MaxBlockMs);
  w.Field("msPer20msAudio", s.MsPer20msAudio);
  w.Field("heapInuseBytes", s.HeapInuseBytes);
  w.Field("budgetMs", kBudgetMs);
  w.EndObject();
}

std::string barPct(double level) { return barClamped(30, dbfsPct(level) / 100); }
std::string barScore(double score) { return barClamped(24, score); }
std::string silentMark(bool silent) { return silent ? "   [静音]" : ""; }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

bool isTerminal(FILE* f) { return f && ::isatty(::fileno(f)) == 1; }

std::string levelOrNegInf(double x) {
  if (x == -kInf) return "-inf";
  return Sprintf("%.1f", x);
}

std::string barClamped(int width, double fraction) {
  if (width <= 0) return "";
  if (std::isnan(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  const int filled = int(std::round(fraction * width));
  return repeat("█", filled) + repeat("░", width - filled);
}

int runeWidth(char32_t r) { return WideBlockWidth(r); }

int dispWidth(const std::string& s) {
  int w = 0;
  for (char32_t r : Runes(s)) w += runeWidth(r);
  return w;
}

std::string padDisp(const std::string& s, int width) {
  const int d = dispWidth(s);
  return d >= width ? s : s + std::string(size_t(width - d), ' ');
}

std::string truncDisp(const std::string& s, int width) {
  if (dispWidth(s) <= width) return s;
  std::string out;
  int w = 0;
  for (char32_t r : Runes(s)) {
    const int rw = runeWidth(r);
    if (w + rw > width - 1) break;
    AppendRune(out, r);
    w += rw;
  }
  return out + "…";
}

std::string reasonText(const std::string& reason) {
  if (reason.empty()) return "未知";
  if (reason == "eof") return "音频源结束";
  if (reason == "error") return "出错（错误信息见上方）";
  if (reason == "seconds") return "达到 --seconds 指定时长";
  return reason;
}

double dbfsPct(double level) {
  if (std::isnan(level) || level == -kInf) return 0;
  return std::clamp((level + 60) / 60 * 100, 0.0, 100.0);
}

void panelNotice::Post(std::string text) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  at_ = Now();
}

std::string panelNotice::Current(SysTime now) const {
  std::lock_guard lk(mu_);
  if (text_.empty() || now - at_ > kShownFor) return "";
  return text_;
}

liveRenderer::liveRenderer(FILE* w_, int topN_, bool asJSON_, bool quiet_, const std::string& csvPath)
    : w(w_), topN(topN_), asJSON(asJSON_), quiet(quiet_), peakDB(-kInf) {
  tty = isTerminal(w) && !asJSON && !quiet;
  auto opened = app::newHitCSV(csvPath);
  if (!opened) {
    std::fprintf(stderr, "%s", Sprintf("[live] 警告: 无法写入 CSV %s: %v\n", csvPath, opened.error()).c_str());
    return;
  }
  csv = std::move(*opened);
}

liveRenderer::~liveRenderer() { Close(); }

void liveRenderer::out(const std::string& s) {
  (void)std::fwrite(s.data(), 1, s.size(), w);
  (void)std::fflush(w);
}

void liveRenderer::writeLine(const json::Writer& jw) { out(jw.Text() + "\n"); }

void liveRenderer::OnTick(const live::Tick& t) {
  if (asJSON) {
    json::Writer jw;
    jw.BeginObject();
    jw.Field("type", "tick");
    jw.Field("t", timeJSON(t.Time));
    if (t.AudioTime.ns != 0) jw.Field("audioMs", DurationMs(t.AudioTime));
    numberOrNull(jw, "level", t.LevelDBFS);
    jw.Field("silent", t.Silent);
    jw.Key("top").BeginArray();
    for (const auto& h : live::HitsFrom(t.Top)) live::WriteHit(jw, h);
    jw.EndArray();
    jw.Key("event");
    if (t.Event)
      eventJSON(jw, *t.Event, t.AudioTime);
    else
      jw.Null();
    jw.Key("stats");
    statsJSON(jw, t.Stats);
    jw.EndObject();
    writeLine(jw);
    return;
  }
  if (quiet) return;
  if (tty) {
    drawPanel(t);
    return;
  }
  std::vector<std::string> top;
  for (size_t i = 0; i < t.Top.size() && i < 3; ++i)
    top.push_back(Sprintf("%s %.3f", t.Top[i].Name, t.Top[i].Score.Float()));
  out(Sprintf("[live] %s  %7s dBFS%s  %s\n", FormatClockMillis(t.Time), levelOrNegInf(t.LevelDBFS),
              t.Silent ? " [静音:沿用上次排名]" : "", Join(top, " | ")));
}

void liveRenderer::OnEvent(const match::Event& e) {
  lastEvt = Sprintf("%s  %s", FormatClockMillis(e.Time),
                    Sprintf("命中「%s」 分数 %.4f  margin %s  电平 %s dBFS", e.Name, e.Score, fmtFloat(e.Margin),
                            wav::FormatDBFS(e.LevelDBFS)));
  if (asJSON) {
    json::Writer jw;
    jw.BeginObject();
    jw.Field("type", "event");
    jw.Field("t", timeJSON(e.Time));
    numberOrNull(jw, "level", e.LevelDBFS);
    jw.Field("silent", false);
    jw.Key("top").BeginArray().EndArray();
    jw.Key("event");
    eventJSON(jw, e, cw::Duration(0));
    jw.EndObject();
    writeLine(jw);
  } else if (!tty) {
    out(Sprintf("\n[live] ★ %s\n\n", lastEvt));
  }
  if (csv) {
    csv.Write(e);
    csvCount++;
  }
}

void liveRenderer::drawPanel(const live::Tick& t) {
  const SysTime now = Now();
  double shown = peakDB;
  const double since = std::chrono::duration<double>(now - peakAt).count();
  if (since > 1.5) shown = peakDB - 20 * (since - 1.5);
  if (t.LevelDBFS > shown) {
    peakDB = t.LevelDBFS;
    peakAt = now;
    shown = t.LevelDBFS;
  }
  std::vector<std::string> ls;
  ls.push_back(Sprintf("电平  %s  %7s dBFS   峰值 %7s dBFS   音频位置 %6.2f s%s", barPct(t.LevelDBFS),
                       levelOrNegInf(t.LevelDBFS), levelOrNegInf(shown), double(t.AudioTime.ns / 1000) / 1e6,
                       silentMark(t.Silent)));
  ls.push_back(repeat("─", 76));
  if (t.Top.empty()) ls.push_back("（没有分数：静音或索引为空）");
  for (size_t i = 0; i < t.Top.size() && int(i) < topN; ++i) {
    const auto& s = t.Top[i];
    ls.push_back(Sprintf("#%-2d %s %s  %.4f", int(i) + 1, padDisp(truncDisp(s.Name, 24), 26),
                         barScore(s.Score.Float()), s.Score.Float()));
  }
  ls.push_back(lastEvt.empty() ? "事件  等待命中…（阈值/margin 见启动横幅或条目设置）" : "事件  " + truncDisp(lastEvt, 96));
  if (std::string n = notice->Current(now); !n.empty()) ls.push_back("回溯  " + truncDisp(n, 96));
  const auto& st = t.Stats;
  ls.push_back(Sprintf("统计  块 %d · 音频 %.1f s · 窗口 %d · tick %d · 命中 %d · 丢帧 %d · 单块平均 %.2f ms / 峰值 %.2f ms · "
                       "每 20 ms 音频 %.2f ms",
                       st.Blocks, st.AudioSeconds, st.Windows, st.Ticks, st.Events, st.Dropped, st.AvgBlockMs,
                       st.MaxBlockMs, st.MsPer20msAudio));
  if (st.Dropped > 0)
    ls.push_back(Sprintf("警告  有 %d 个音频块因处理不过来被丢弃（面板仍可用，但可能漏命中）", st.Dropped));
  if (st.MsPer20msAudio > kBudgetMs)
    ls.push_back(Sprintf("警告  每 20 ms 音频耗时 %.2f ms，超过预算 %.1f ms", st.MsPer20msAudio, kBudgetMs));
  std::string text;
  if (lines > 0) text += Sprintf("\x1b[%dA", lines);
  for (const auto& l : ls) text += "\x1b[2K" + l + "\n";
  lines = int(ls.size());
  out(text);
}

void liveRenderer::Summary(const std::string& reason, const live::Stats& s) {
  if (asJSON) {
    json::Writer jw;
    jw.BeginObject();
    jw.Field("type", "summary");
    jw.Key("level").Null();
    jw.Field("silent", false);
    jw.Key("top").BeginArray().EndArray();
    jw.Key("event").Null();
    jw.Key("stats");
    statsJSON(jw, s);
    jw.Field("reason", reason);
    jw.EndObject();
    writeLine(jw);
    return;
  }
  std::string text;
  if (tty && lines > 0) text += Sprintf("\x1b[%dA", lines);
  text += Sprintf("\n[live] 结束（%s）：%s\n", reasonText(reason), s.Summary());
  out(text);
}

Status liveRenderer::Finish(const std::string& reason, const live::Stats& s) {
  if (asJSON) {
    Summary(reason, s);
    return {};
  }
  // A CSV that could not be written fails the run after its report.
  Status csvStatus;
  if (auto st = csv.Flush(); !st) csvStatus = Fail(Errorf("写 CSV 失败: %w", st.error()));
  if (quiet) return csvStatus;
  std::string text;
  if (tty && lines > 0) {
    text += Sprintf("\x1b[%dA", lines);
    lines = 0;
  }
  text += "\n[live] 实时统计\n";
  text += Sprintf("[live] 音频块     : %d（%d 采样 = %.2f 秒音频）\n", s.Blocks, s.Samples, s.AudioSeconds);
  text += Sprintf("[live] 打分窗口   : %d（每 5.333 ms 一个，静音跳过 %d）\n", s.Windows, s.SilentWindows);
  text += Sprintf("[live] tick / 命中: %d / %d\n", s.Ticks, s.Events);
  text += Sprintf("[live] 丢帧       : %d\n", s.Dropped);
  text += Sprintf("[live] 处理耗时   : 单块平均 %.3f ms，峰值 %.3f ms；每 20 ms 音频 %.3f ms（预算 %.1f ms）\n", s.AvgBlockMs,
                  s.MaxBlockMs, s.MsPer20msAudio, kBudgetMs);
  text += Sprintf("[live] 堆内存     : %.1f MiB（HeapInuse）\n", double(s.HeapInuseBytes) / double(1 << 20));
  text += Sprintf("[live] 结束原因   : %s\n", reasonText(reason));
  if (csv) text += Sprintf("[live] CSV        : 已写入 %d 条命中事件\n", csvCount);
  out(text);
  return csvStatus;
}

void liveRenderer::Close() {
  csv.Close();
  if (lines > 0) {
    out("\n");
    lines = 0;
  }
}

}  // namespace cw::cmd
