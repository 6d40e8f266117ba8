#include "internal/live/identify.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/dsp/analyzer.h"
#include "internal/index/item_bests.h"

namespace cw::live {

Result<IdentifyResult> Identify(const index::IndexPtr& ix, std::span<const float> samples, int top) {
  if (!ix) return Fail("live: 没有可用的指纹索引");
  if (ix->Empty()) return Fail("live: 索引里一个模板都没有（先往库里加音效样本）");
  const dsp::Params& p = ix->Params();
  if (auto ok = p.Validate(); !ok) return Fail(Errorf("live: 索引特征参数无效: %w", ok.error()));
  const auto start = std::chrono::steady_clock::now();
  auto an = dsp::NewAnalyzer(p);
  if (!an) return Fail(Errorf("live: 初始化分析器失败: %w", an.error()));
  an->Push(samples);
  const int64_t F = an->FrameCount();
  const int64_t W = p.WindowFrames;
  if (F < W)
    return Fail(Error::WithCause(Sprintf("live: 录音太短，只有 %d 帧（需要至少 %d 帧 = %.3f 秒）", F, W, p.PatchDurationS()),
                                 ErrRecordingTooShort()));

  index::ItemBests bests(ix);
  IdentifyResult res;
  for (int64_t i = W - 1; i < F; ++i) {
    auto window = an->WindowAt(i);
    if (!window) continue;
    bests.Add(*window, i);
    res.Windows++;
  }

  // Texts are copied only for the hits returned.
  auto ranked = bests.Ranked();
  res.Ranked = int64_t(ranked.size());
  if (top > 0 && ranked.size() > size_t(top)) ranked.resize(size_t(top));
  const double hop = p.HopDurationS();
  res.Top.reserve(ranked.size());
  for (const auto& b : ranked) {
    auto src = ix->ItemAt(b.Template);
    res.Top.push_back({std::string(b.ID), std::string(b.Name), b.Score, -1, hop * double(b.At) * 1000,
                       std::move(src.SampleFile), src.SampleIndex});
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  res.ElapsedMs = double(us.count()) / 1000;
  res.Frames = F;
  return res;
}

const Error& ErrRecordingTooShort() {
  static const Error e = Error::Sentinel("live: 录音太短");
  return e;
}

std::vector<Hit> HitsFrom(const std::vector<index::ItemScore>& scores) {
  std::vector<Hit> out;
  out.reserve(scores.size());
  for (const auto& s : scores) out.push_back({s.ID, s.Name, s.Score.Float(), s.Score.TemplateIndex(), 0, "", 0});
  return out;
}

void WriteHit(json::Writer& w, const Hit& h) {
  w.BeginObject();
  w.Field("id", h.ID).Field("name", h.Name).Field("score", h.Score).Field("templateIndex", h.TemplateIndex);
  if (h.AtMs != 0) w.Field("atMs", h.AtMs);
  if (!h.Sample.empty()) w.Field("sample", h.Sample);
  if (h.SampleIndex != 0) w.Field("sampleIndex", h.SampleIndex);
  w.EndObject();
}

void WriteIdentifyResult(json::Writer& w, const IdentifyResult& r) {
  w.BeginObject();
  w.Field("frames", r.Frames).Field("windows", r.Windows).Field("elapsedMs", r.ElapsedMs);
  w.Key("top").BeginArray();
  for (const auto& h : r.Top) WriteHit(w, h);
  w.EndArray();
  w.EndObject();
}

}  // namespace cw::live
