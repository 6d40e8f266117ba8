// Building an index from the library file: one anchored, normalised and
// quantised window per usable sample.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/audio/resample.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/dsp/params.h"
#include "internal/dsp/spectral.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/library/library.h"
#include "internal/wav/wav.h"

namespace cw::index {

namespace internal {

Mono canonicalMono(const wav::Audio& audio, int rate) {
  Mono m;
  const bool resampled = audio.SampleRate != rate;
  if (resampled)
    m.note = Sprintf("样本采样率是 %d Hz（库里本应是 %d Hz），已按线性插值重采样", audio.SampleRate, rate);
  std::vector<double> mono;
  if (audio.Channels > 1) {
    mono = audio.Mono();
    if (!m.note.empty()) m.note += "；";
    m.note += Sprintf("样本是 %d 声道（库里本应是单声道），已降混", audio.Channels);
  } else {
    mono = audio.Samples;
  }
  m.samples.assign(mono.begin(), mono.end());
  if (resampled) {
    // Rates beyond int range cannot be a real file's; resample leaves the
    // list unchanged for rates below 1, and so for those.
    int from = audio.SampleRate > std::numeric_limits<int>::max() ? 0 : int(audio.SampleRate);
    m.samples = audio::ResampleFloat(m.samples, from, rate);
  }
  return m;
}

std::vector<double> frameEnergies(std::span<const float> x, const dsp::Params& p) {
  std::vector<double> e;
  if (x.size() < size_t(p.FrameSize)) return e;
  size_t count = (x.size() - size_t(p.FrameSize)) / size_t(p.HopSize) + 1;
  e.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const float* f = x.data() + i * size_t(p.HopSize);
    double s = 0;
    for (int j = 0; j < p.FrameSize; ++j) s += double(f[j]) * double(f[j]);
    e[i] = s / double(p.FrameSize);
  }
  return e;
}

std::vector<double> smoothEnergies(std::vector<double> e, int width) {
  if (width < 2 || e.empty()) return e;
  const ptrdiff_t h = width / 2, n = ptrdiff_t(e.size());
  std::vector<double> out(e.size());
  for (ptrdiff_t i = 0; i < n; ++i) {
    ptrdiff_t lo = std::max<ptrdiff_t>(0, i - h), hi = std::min(n - 1, i + h);
    double s = 0;
    for (ptrdiff_t j = lo; j <= hi; ++j) s += e[size_t(j)];
    out[size_t(i)] = s / double(hi - lo + 1);
  }
  return out;
}

int anchorFrame(std::span<const float> x, const dsp::Params& p) {
  auto e = frameEnergies(x, p);
  if (e.empty()) return -1;
  e = smoothEnergies(std::move(e), 15);
  // Energies are never negative, so -1 is below every value but NaN, which
  // never wins a strictly-greater comparison.
  int best = -1;
  double bestV = -1;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] > bestV) {
      best = int(i);
      bestV = e[i];
    }
  return best;
}

bool patchUsable(std::span<const float> window) {
  for (float v : window)
    if (!(v == 0)) return true;  // NaN counts as not 0
  return false;
}

}  // namespace internal

Result<Patch> AnchorPatch(std::span<const float> samples, const dsp::Params& params) {
  std::vector<float> x(samples.begin(), samples.end());
  auto frames = params.Frames(x);
  const int W = params.WindowFrames;
  if (frames.size() < size_t(W))
    return Fail(Sprintf("样本太短（%d 帧），凑不满一个 %d 帧的特征窗口", frames.size(), W));
  int anchor = internal::anchorFrame(samples, params);
  if (anchor == -1) return Fail(Sprintf("样本太短（%d 个采样），一帧都算不出来", samples.size()));
  int start = std::max(0, anchor - (W - 1) / 2);
  start = std::min(start, int(frames.size()) - W);
  const size_t bands = size_t(params.MelBands);
  Patch p;
  p.Window.assign(bands * size_t(W), 0.0f);
  for (int i = 0; i < W; ++i) {
    const auto& f = frames[size_t(start + i)];
    std::copy_n(f.begin(), std::min(bands, f.size()), p.Window.begin() + ptrdiff_t(size_t(i) * bands));
  }
  dsp::normalizeInPlace(p.Window);
  p.EndFrame = start + W - 1;
  return p;
}

Quantized Quantize(std::span<const float> v) {
  double m = 0;
  for (float x : v) {
    double a = std::fabs(double(x));
    if (a > m) m = a;  // NaN never wins
  }
  Quantized out;
  out.Q.assign(v.size(), 0);
  if (m == 0 || !std::isfinite(m)) return out;
  const double s = m / 127;
  for (size_t i = 0; i < v.size(); ++i) {
    double r = std::round(double(v[i]) / s);  // half away from zero
    if (r > 127) r = 127;
    if (r < -127) r = -127;
    out.Q[i] = std::isnan(r) ? 0 : int8_t(r);
  }
  out.Scale = float(s);
  return out;
}

Result<IndexPtr> BuildWithParams(const std::string& libraryPath, const dsp::Params& params) {
  const auto start = std::chrono::steady_clock::now();
  if (auto v = params.Validate(); !v) return Fail(Errorf("特征参数无效: %w", v.error()));
  if (TrimSpace(libraryPath).empty()) return Fail("音效库路径为空");
  auto store = library::Open(libraryPath);
  if (!store) return Fail(Errorf("打开音效库失败: %w", store.error()));

  auto ix = IndexAccess::Make();
  const int dim = params.MelBands * params.WindowFrames;
  IndexAccess::params(*ix) = params;
  auto fp = params.Fingerprint();
  if (!fp) return Fail(Errorf("特征参数无效: %w", fp.error()));
  IndexAccess::fp(*ix) = std::move(*fp);
  IndexAccess::dim(*ix) = dim;
  auto stats = std::make_shared<BuildStats>();
  stats->LibraryPath = (*store)->Path();
  stats->LibraryName = (*store)->Manifest().Name;
  stats->Dim = dim;
  auto& items = IndexAccess::items(*ix);
  auto& vecs = IndexAccess::vecs(*ix);
  auto& q = IndexAccess::q(*ix);

  const int64_t need = int64_t(params.WindowFrames - 1) * params.HopSize + params.FrameSize;
  const double rate = double(params.SampleRate);
  for (const auto& id : (*store)->Order()) {
    auto item = (*store)->Get(id);
    if (!item) continue;
    stats->Items++;
    ItemInfo info{item->ID, item->Name, 0, 0};
    const int pos = int(items.size());
    Index::Item rec;
    rec.id = item->ID;
    rec.name = item->Name;
    rec.first = int(vecs.size());
    rec.threshold = item->Threshold;
    rec.cooldownMs = int(std::clamp<int64_t>(item->CooldownMs, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
    auto skip = [&](const std::string& file, std::string msg) {
      info.Skipped++;
      stats->Skipped++;
      stats->Warnings.push_back({item->ID, file, std::move(msg)});
    };
    for (size_t i = 0; i < item->Samples.size(); ++i) {
      const std::string& file = item->Samples[i].File;
      const library::Bytes data = item->SampleWAV(int64_t(i));
      if (data.empty()) {
        skip(file, "样本数据为空（库里没有这一项音频）");
        continue;
      }
      wav::BytesReader reader(data);
      auto audio = wav::Read(reader);
      if (!audio) {
        skip(file, "WAV 解析失败: " + audio.error().Text());
        continue;
      }
      // A damaged header can claim a tiny rate; resampling would then ask for
      // an unbounded buffer. Samples are uploads of at most 15 minutes, so a
      // resampled length beyond that is refused; a sample at the right rate
      // needs no new buffer and is taken as it is.
      const double frames = audio->Channels > 0 ? double(audio->Samples.size() / size_t(audio->Channels))
                                                : double(audio->Samples.size());
      const double maxSamples = 15.0 * 60.0 * double(rate);
      if (audio->SampleRate > 0 && audio->SampleRate != params.SampleRate &&
          frames * double(rate) / double(audio->SampleRate) > maxSamples) {
        skip(file, Sprintf("样本的采样率是 %d Hz（%d 帧），重采样到 %d Hz 后会超过 15 分钟的上限，已跳过",
                           audio->SampleRate, int64_t(frames), params.SampleRate));
        continue;
      }
      if (audio->SampleRate < wav::kMinSampleRate) {
        skip(file, Sprintf("样本采样率 %d Hz 过低（最低 %d Hz），已跳过", audio->SampleRate, wav::kMinSampleRate));
        continue;
      }
      auto mono = internal::canonicalMono(*audio, params.SampleRate);
      if (!mono.note.empty()) stats->Warnings.push_back({item->ID, file, mono.note});
      const int64_t n = int64_t(mono.samples.size());
      if (n < need) {
        skip(file, Sprintf("样本太短（%d 个采样 = %.3f s），凑不满一个特征窗口（需要 %d 个采样 = %.3f s）", n,
                           double(n) / rate, need, double(need) / rate));
        continue;
      }
      auto patch = AnchorPatch(mono.samples, params);
      if (!patch) {
        skip(file, patch.error().Text());
        continue;
      }
      if (!internal::patchUsable(patch->Window)) {
        skip(file, "样本太安静，频谱被压成全零，无法用来打分（把播放音量开大一点再录）");
        continue;
      }
      auto qv = Quantize(patch->Window);
      q.insert(q.end(), qv.Q.begin(), qv.Q.end());
      vecs.push_back({qv.Scale, pos, file, int(i)});
      rec.thumb = patch->EndFrame;
      info.Samples++;
      stats->Samples++;
    }
    rec.samples = info.Samples;
    items.push_back(std::move(rec));
    stats->PerItem.push_back(std::move(info));
  }
  stats->Bytes = int64_t(vecs.size()) * dim;
  stats->Duration = Duration(std::chrono::steady_clock::now() - start);
  IndexAccess::build(*ix) = std::move(stats);
  return IndexPtr(std::move(ix));
}

}  // namespace cw::index
