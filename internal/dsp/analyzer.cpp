/*
 * Turns a stream of samples into log-mel frames, level figures and normalised windows. Push runs a
 * block through the noise reducer, stores raw and processed samples side by side and calls
 * emitFrameAt when a hop completes a frame. Raw samples drive the energy and the frame gate,
 * processed ones the spectrum and the mel bands. Positions are absolute counts: Trim moves fbase
 * and sbase forward as it drops old data, so frame numbers keep their meaning for WindowAt.
 */
#include "internal/dsp/analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cw::dsp {

namespace {
constexpr double kLog10E = 0.4342944819032518;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr size_t kFrameReserve = 256;

// Moves v to storage of the given capacity.
template <class T>
void reallocate(std::vector<T>& v, size_t capacity) {
  // reserve cannot lower a capacity, so the elements go to a fresh vector that is swapped in. A
  // capacity below v.size() is raised to it, so no element is lost.
  std::vector<T> n;
  n.reserve(std::max(capacity, v.size()));
  std::move(v.begin(), v.end(), std::back_inserter(n));
  v.swap(n);
}

template <class T>
void dropFront(std::vector<T>& v, size_t k) {
  v.erase(v.begin(), v.begin() + std::ptrdiff_t(std::min(k, v.size())));
}
}  // namespace

Result<Analyzer> NewAnalyzer(const Params& p) {
  // Validation comes first because later steps rely on it: Push divides by HopSize, and the
  // constructor sizes its buffers from FrameSize and MelBands.
  CW_TRY(p.Validate());
  auto bank = NewMelBank(p);
  if (!bank) return Fail(bank.error());
  return Analyzer(p, std::move(*bank));
}

Analyzer::Analyzer(const Params& params, MelBank mb)
    : p(params),
      bank(std::move(mb)),
      plan(newFFT(params.FrameSize)),
      win(size_t(params.FrameSize)),
      demean(size_t(params.FrameSize)),
      wframe(size_t(params.FrameSize)),
      power(size_t(params.FrameSize) / 2 + 1),
      mel(size_t(params.MelBands)),
      noise(params.Noise, params.SampleRate, params.FrameSize, params.HopSize, plan),
      lring(kLevelRing, 0.0f) {
  hannPeriodic(win);
  frames.reserve(kFrameReserve);
  rawEnergy.reserve(kFrameReserve);
}

void Analyzer::Push(std::span<const float> x) {
  if (x.empty()) return;
  // The reducer takes in the whole block before a frame of it is emitted, so the gate floor for
  // these frames already covers samples that come after them.
  noise.Push(x);
  std::span<const float> proc = noise.Out();
  if (proc.size() != x.size()) proc = x;
  const int64_t fs = p.FrameSize, hop = p.HopSize;
  size_t i = 0;
  while (i < x.size()) {
    // The sample count at which the next frame is complete.
    int64_t next = fs;
    // Rounds up to the next frame end. With a frame of 1024 and a hop of 256, stot 1024 and 1279
    // both give 1280, while 1280 gives 1536. The + 1 keeps next above stot, so take is at least 1
    // and the loop ends.
    if (stot + 1 > fs) next = fs + (stot + 1 - fs + hop - 1) / hop * hop;
    const size_t take = size_t(std::min<int64_t>(int64_t(x.size() - i), next - stot));
    sring.insert(sring.end(), proc.begin() + std::ptrdiff_t(i), proc.begin() + std::ptrdiff_t(i + take));
    rring.insert(rring.end(), x.begin() + std::ptrdiff_t(i), x.begin() + std::ptrdiff_t(i + take));
    for (size_t j = 0; j < take; j++) {
      const float v = proc[i + j];
      lring[size_t((ltot + int64_t(j)) % int64_t(kLevelRing))] = v;
      lzero = v == 0 ? lzero + 1 : 0;
    }
    stot += int64_t(take);
    ltot += int64_t(take);
    i += take;
    if (stot == next) {
      noise.AdvanceTo(stot);
      emitFrameAt(stot - fs);
    }
  }
}

void Analyzer::emitFrameAt(int64_t s) {
  const int64_t fs = p.FrameSize;
  if (s < sbase || stot < s + fs) return;
  const size_t off = size_t(s - sbase);
  const float* raw = rring.data() + off;
  const float* proc = sring.data() + off;
  // Both sums are sequential chains; one loop lets them run side by side.
  double sum = 0;
  float total = 0;
  for (int64_t j = 0; j < fs; j++) {
    sum += double(raw[j]) * double(raw[j]);
    total += proc[j];
  }
  const double ms = sum / double(fs);
  // Stored before the gate decides, so rawEnergy gets an entry for blanked frames too and
  // WindowLevelDBFS looks at the same frames as the window.
  rawEnergy.push_back(ms);
  const double level = ms > 0 ? 10 * (kLog10E * std::log(ms)) : kNegInf;
  if (noise.frameGate(level)) {
    // A gated frame is stored as zeros instead of being left out, so later frames keep their
    // numbers and hop times.
    frames.emplace_back(size_t(p.MelBands), 0.0f);
    ftot = fbase + int64_t(frames.size());
    return;
  }
  const float mean = total / float(fs);
  for (size_t j = 0; j < size_t(fs); j++) {
    demean[j] = proc[j] - mean;
    wframe[j] = demean[j] * win[j];
  }
  plan->spectrum(power, wframe);
  noise.apply(power);
  bank.apply(power, mel);
  frames.push_back(logMel(mel));
  ftot = fbase + int64_t(frames.size());
}

void Analyzer::flush() {
  // ftot * HopSize is where the next frame starts. Push has already emitted the complete frames,
  // so after it this adds nothing.
  const int64_t start = stot < p.FrameSize ? -1 : ftot * p.HopSize;
  if (start >= 0 && stot >= start + p.FrameSize) emitFrameAt(start);
}

std::optional<std::vector<float>> Analyzer::WindowAt(int64_t t) const {
  const int64_t wf = p.WindowFrames;
  if (t < fbase) return std::nullopt;
  const int64_t rel = t - fbase;
  // The window needs WindowFrames - 1 retained frames before t: with fbase 36 and 32 frames, t =
  // 67 is the first that works.
  if (rel < wf - 1 || rel >= int64_t(frames.size())) return std::nullopt;
  const size_t bands = size_t(p.MelBands);
  std::vector<float> v(bands * size_t(wf), 0.0f);
  for (int64_t i = 0; i < wf; i++) {
    const std::vector<float>& f = frames[size_t(rel - wf + 1 + i)];
    std::copy_n(f.begin(), std::min(bands, f.size()), v.begin() + std::ptrdiff_t(size_t(i) * bands));
  }
  normalizeInPlace(v);
  return v;
}

std::optional<std::vector<float>> Analyzer::Window() const {
  if (!Ready()) return std::nullopt;
  return WindowAt(FrameCount() - 1);
}

void Analyzer::Trim(int keepArg) {
  const size_t keep = size_t(std::max(keepArg, p.WindowFrames));
  if (frames.size() > keep) {
    const size_t d = frames.size() - keep;
    dropFront(frames, d);
    fbase += int64_t(d);
  }
  if (rawEnergy.size() > keep) dropFront(rawEnergy, rawEnergy.size() - keep);
  // Storage is released only when less than a quarter is in use and it exceeds four times keep, so
  // repeated trims do not reallocate each time.
  if (frames.size() < frames.capacity() / 4 && frames.capacity() > 4 * keep) reallocate(frames, keep);
  if (rawEnergy.size() < rawEnergy.capacity() / 4 && rawEnergy.capacity() > 4 * keep) reallocate(rawEnergy, keep);
  ftot = fbase + int64_t(frames.size());

  // One frame plus one hop covers the frame in progress, whose start lies less than FrameSize
  // samples before stot.
  const size_t n = size_t(p.FrameSize) + size_t(p.HopSize);
  if (sring.size() > n) {
    const size_t d = sring.size() - n;
    dropFront(sring, d);
    dropFront(rring, d);
    sbase += int64_t(d);
  }
  if (sring.capacity() > 4 * n) reallocate(sring, n);
  if (rring.capacity() > 4 * n) reallocate(rring, n);
}

double Analyzer::WindowLevelDBFS() const {
  const size_t cnt = std::min(size_t(p.WindowFrames), rawEnergy.size());
  double m = 0;
  for (size_t i = rawEnergy.size() - cnt; i < rawEnergy.size(); i++) m = std::max(m, rawEnergy[i]);
  if (cnt == 0 || !(m > 0)) return kNegInf;
  return 10 * (kLog10E * std::log(m));
}

double Analyzer::LevelDBFS() const {
  const int64_t cnt = std::min<int64_t>(ltot, int64_t(kLevelRing));
  // Only zeros: the sum below is 0 as well.
  if (cnt == 0 || lzero >= cnt) return kNegInf;
  double sum = 0;
  for (int64_t k = ltot - cnt; k < ltot; k++) {
    const double v = double(lring[size_t(k % int64_t(kLevelRing))]);
    sum += v * v;
  }
  const double rms = std::sqrt(sum / double(cnt));
  if (!(rms > 0)) return kNegInf;
  return 20 * (kLog10E * std::log(rms));
}

double Analyzer::DenoisedLevelDBFS() const {
  const double l = LevelDBFS();
  if (std::isinf(l)) return l;
  return l - noise.ReductionDB();
}

double Analyzer::GateDBFS(double x) const { return noise.gateDBFS(x); }

double frameLevelDBFS(std::span<const float> x) {
  if (x.empty()) return kNegInf;
  double sum = 0;
  for (float v : x) sum += double(v) * double(v);
  const double ms = sum / double(x.size());
  if (!(ms > 0)) return kNegInf;
  return 10 * (kLog10E * std::log(ms));
}

double LevelDBFSOf(std::span<const float> x) {
  if (x.empty()) return kNegInf;
  double sum = 0;
  for (float v : x) sum += double(v) * double(v);
  const double rms = std::sqrt(sum / double(x.size()));
  if (!(rms > 0)) return kNegInf;
  return 20 * (kLog10E * std::log(rms));
}

std::vector<std::vector<float>> Params::Frames(std::span<const float> x) const {
  // Invalid parameters and buffers shorter than one frame both come back as an empty list, so a
  // caller needing the reason must use NewAnalyzer.
  if (!Validate()) return {};
  auto a = NewAnalyzer(*this);
  if (!a) return {};
  a->Push(x);
  a->flush();
  return a->retainedFrames();
}

}  // namespace cw::dsp
