#include "internal/dsp/spectral.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "internal/base/format.h"

namespace cw::dsp {

namespace {
constexpr double kLog10E = 0.4342944819032518;
}

void hannPeriodic(std::span<float> w) {
  const size_t n = w.size();
  if (n == 1) {
    w[0] = 1;
    return;
  }
  for (size_t i = 0; i < n; i++)
    w[i] = float(0.5 - 0.5 * std::cos((double(i) * (2 * std::numbers::pi)) / double(n)));
}

fft::fft(int n) : n_(n) {
  if (n < 2 || (n & (n - 1)) != 0) Fatal(Sprintf("dsp: FFT 长度必须是 2 的幂，得到 %d", n));
  int bits = 0;
  while ((1 << bits) < n) bits++;
  rev_.resize(size_t(n));
  for (int j = 0; j < n; j++) {
    int r = 0;
    for (int b = 0; b < bits; b++)
      if (j & (1 << b)) r |= 1 << (bits - 1 - b);
    rev_[size_t(j)] = r;
  }
  tw_.resize(size_t(n / 2));
  for (int j = 0; j < n / 2; j++) {
    double th = (double(j) * (-2 * std::numbers::pi)) / double(n);
    tw_[size_t(j)] = {std::cos(th), std::sin(th)};
  }
  stRe_.resize(size_t(n));
  stIm_.resize(size_t(n));
  for (int size = 2; size <= n; size *= 2) {
    const int half = size / 2, step = n / size;
    for (int k = 0; k < half; k++) {
      stRe_[size_t(half - 1 + k)] = tw_[size_t(k * step)].real();
      stIm_[size_t(half - 1 + k)] = tw_[size_t(k * step)].imag();
    }
  }
  re_.resize(size_t(n));
  im_.resize(size_t(n));
}

std::unique_ptr<fft> newFFT(int n) { return std::make_unique<fft>(n); }

namespace {

typedef double v4d __attribute__((vector_size(32), aligned(8)));

#define LD(p) (*reinterpret_cast<const v4d*>(p))
#define ST(p, v) (*reinterpret_cast<v4d*>(p) = (v))

// Four butterflies: t = b * w; a, b = a + t, a - t, lane by lane.
#define BFLY4(ar, ai, br, bi, wr, wi)   \
  do {                                  \
    const v4d tr_ = br * wr - wi * bi;  \
    const v4d ti_ = wi * br + wr * bi;  \
    br = ar - tr_;                      \
    bi = ai - ti_;                      \
    ar = ar + tr_;                      \
    ai = ai + ti_;                      \
  } while (0)

// The stages from size 8 on, four butterflies at a time, two stages per
// pass over the data where possible (sizes S and 2S on the four values
// s+k, s+k+S/2, s+k+S, s+k+3S/2 held in registers). Each lane performs
// exactly the scalar butterfly and the butterflies of one stage do not
// interact, so the result is the same bit for bit as stage-by-stage.
__attribute__((target_clones("avx2", "default"))) void wideStages(double* __restrict re, double* __restrict im,
                                                                    const double* __restrict stRe,
                                                                    const double* __restrict stIm, int n,
                                                                    bool inverse) {
  const v4d sign = inverse ? v4d{-1, -1, -1, -1} : v4d{1, 1, 1, 1};
  int stages = 0;
  for (int size = 8; size <= n; size *= 2) stages++;
  int size = 8;
  if (stages % 2 == 1) {
    const int half = size / 2;
    for (int s = 0; s < n; s += size) {
      for (int k = 0; k < half; k += 4) {
        const v4d wr = LD(stRe + half - 1 + k), wi = LD(stIm + half - 1 + k) * sign;
        v4d ar = LD(re + s + k), ai = LD(im + s + k), br = LD(re + s + k + half), bi = LD(im + s + k + half);
        BFLY4(ar, ai, br, bi, wr, wi);
        ST(re + s + k, ar), ST(im + s + k, ai), ST(re + s + k + half, br), ST(im + s + k + half, bi);
      }
    }
    size *= 2;
  }
  for (; size <= n / 2; size *= 4) {
    const int half = size / 2;
    const double* w1r = stRe + half - 1;
    const double* w1i = stIm + half - 1;
    const double* w2r = stRe + size - 1;
    const double* w2i = stIm + size - 1;
    for (int s = 0; s < n; s += 2 * size) {
      double* r = re + s;
      double* i = im + s;
      for (int k = 0; k < half; k += 4) {
        v4d ar = LD(r + k), ai = LD(i + k);
        v4d br = LD(r + k + half), bi = LD(i + k + half);
        v4d cr = LD(r + k + size), ci = LD(i + k + size);
        v4d dr = LD(r + k + size + half), di = LD(i + k + size + half);
        const v4d wr = LD(w1r + k), wi = LD(w1i + k) * sign;
        BFLY4(ar, ai, br, bi, wr, wi);
        BFLY4(cr, ci, dr, di, wr, wi);
        const v4d xr = LD(w2r + k), xi = LD(w2i + k) * sign;
        const v4d yr = LD(w2r + k + half), yi = LD(w2i + k + half) * sign;
        BFLY4(ar, ai, cr, ci, xr, xi);
        BFLY4(br, bi, dr, di, yr, yi);
        ST(r + k, ar), ST(i + k, ai), ST(r + k + half, br), ST(i + k + half, bi);
        ST(r + k + size, cr), ST(i + k + size, ci), ST(r + k + size + half, dr), ST(i + k + size + half, di);
      }
    }
  }
}

// One butterfly: t = b * w; a, b = a + t, a - t.
inline void bfly(double& ar, double& ai, double& br, double& bi, double wr, double wi) {
  const double tr = br * wr - wi * bi;
  const double ti = wi * br + wr * bi;
  br = ar - tr;
  bi = ai - ti;
  ar = ar + tr;
  ai = ai + ti;
}

inline void butterfly(double* re, double* im, int a, int b, double wr, double wi) {
  bfly(re[a], im[a], re[b], im[b], wr, wi);
}

}  // namespace

// re_/im_ already hold the input in bit-reversed order: placing each value
// at its reversed position is the same permutation as the pairwise swaps,
// without their unpredictable branches.
void fft::run(bool inverse) {
  const int n = n_;
  double* re = re_.data();
  double* im = im_.data();
  if (n == 2) {
    butterfly(re, im, 0, 1, stRe_[0], inverse ? -stIm_[0] : stIm_[0]);
    return;
  }
  // Stages of size 2 and 4 together, one group of four values at a time in
  // registers; the butterflies and their order within each stage are the
  // stated ones (blocks of different groups do not interact).
  const double w0r = stRe_[0], w0i = inverse ? -stIm_[0] : stIm_[0];
  const double w1r = stRe_[1], w1i = inverse ? -stIm_[1] : stIm_[1];
  const double w2r = stRe_[2], w2i = inverse ? -stIm_[2] : stIm_[2];
  for (int g = 0; g < n; g += 4) {
    double r0 = re[g], r1 = re[g + 1], r2 = re[g + 2], r3 = re[g + 3];
    double i0 = im[g], i1 = im[g + 1], i2 = im[g + 2], i3 = im[g + 3];
    bfly(r0, i0, r1, i1, w0r, w0i);
    bfly(r2, i2, r3, i3, w0r, w0i);
    bfly(r0, i0, r2, i2, w1r, w1i);
    bfly(r1, i1, r3, i3, w2r, w2i);
    re[g] = r0, re[g + 1] = r1, re[g + 2] = r2, re[g + 3] = r3;
    im[g] = i0, im[g + 1] = i1, im[g + 2] = i2, im[g + 3] = i3;
  }
  if (n >= 8) wideStages(re, im, stRe_.data(), stIm_.data(), n, inverse);
}

void fft::transform(std::span<std::complex<double>> x, bool inverse) {
  if (x.size() != size_t(n_)) Fatal(Sprintf("dsp: FFT 长度不匹配: %d != %d", x.size(), n_));
  for (int i = 0; i < n_; i++) {
    re_[size_t(rev_[size_t(i)])] = x[size_t(i)].real();
    im_[size_t(rev_[size_t(i)])] = x[size_t(i)].imag();
  }
  run(inverse);
  for (int i = 0; i < n_; i++) x[size_t(i)] = {re_[size_t(i)], im_[size_t(i)]};
}

void fft::spectrum(std::span<double> power, std::span<const float> frame) {
  const size_t n = size_t(n_);
  if (power.size() != n / 2 + 1 || frame.size() != n) Fatal("dsp: spectrum 长度不匹配");
  for (size_t i = 0; i < n; i++) re_[size_t(rev_[i])] = double(frame[i]);
  std::fill(im_.begin(), im_.end(), 0.0);
  run(false);
  power[0] = re_[0] * re_[0];
  for (size_t k = 1; k < n / 2; k++) power[k] = 2 * (re_[k] * re_[k] + im_[k] * im_[k]);
  power[n / 2] = re_[n / 2] * re_[n / 2] + im_[n / 2] * im_[n / 2];
}

double hzToMel(double f) { return (kLog10E * std::log(1 + f / 700)) * 2595; }
double melToHz(double m) { return (std::pow(10.0, m / 2595) - 1) * 700; }

Result<MelBank> NewMelBank(const Params& p) {
  CW_TRY(p.Validate());
  MelBank mb;
  mb.Bands = p.MelBands;
  mb.Bins = p.FrameSize / 2 + 1;
  const size_t bins = size_t(mb.Bins);
  mb.Weights.assign(size_t(mb.Bands) * bins, 0.0);
  mb.CentersHz.assign(size_t(mb.Bands), 0.0);
  mb.taps.resize(size_t(mb.Bands));

  const double lowMel = hzToMel(p.FMinHz), highMel = hzToMel(p.FMaxHz);
  std::vector<double> e(size_t(p.MelBands) + 2);
  for (int i = 0; i < p.MelBands + 2; i++)
    e[size_t(i)] = melToHz(lowMel + (double(i) * (highMel - lowMel)) / double(p.MelBands + 1));
  const double delta = double(p.SampleRate) / double(p.FrameSize);
  for (int b = 0; b < p.MelBands; b++) {
    const double lo = e[size_t(b)], c = e[size_t(b) + 1], hi = e[size_t(b) + 2];
    mb.CentersHz[size_t(b)] = c;
    if (hi - lo <= 0) return Fail(Sprintf("第 %d 个 Mel 滤波器带宽非正（%.3f Hz）", b, hi - lo));
    const int64_t kLo = std::max<int64_t>(0, int64_t(std::ceil(lo / delta)));
    const int64_t kHi = std::min<int64_t>(p.FrameSize / 2, int64_t(std::floor(hi / delta)));
    double* row = mb.Weights.data() + size_t(b) * bins;
    for (int64_t k = kLo; k <= kHi; k++) {
      const double f = double(k) * delta;
      double r = c >= f ? (f - lo) / (c - lo) : (hi - f) / (hi - c);
      if (r < 0) r = 0;
      row[k] = r / (hi - lo);
    }
    for (size_t k = 0; k < bins; k++)
      if (row[k] != 0) mb.taps[size_t(b)].push_back({int(k), row[k]});
  }
  return mb;
}

void MelBank::apply(std::span<const double> power, std::span<double> mel) const {
  for (size_t b = 0; b < taps.size(); b++) {
    double sum = 0;
    for (const tap& t : taps[b]) sum += t.w * power[size_t(t.bin)];
    mel[b] = sum;
  }
}

std::vector<float> logMel(std::span<const double> mel) {
  std::vector<float> out(mel.size());
  for (size_t b = 0; b < mel.size(); b++) {
    double v = mel[b];
    if (v < 1e-12) v = 1e-12;  // NaN stays NaN
    out[b] = float(10 * (kLog10E * std::log(v)));
  }
  return out;
}

void applyWindowFloor(std::span<float> v) {
  if (v.empty()) return;
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v)
    if (x > m) m = x;
  if (std::isinf(m)) return;
  // 10*log10(0.01) as a 32-bit float is exactly -20.
  const float floor = m + -20.0f;
  for (float& x : v)
    if (x < floor) x = floor;
}

std::vector<float>& normalizeInPlace(std::vector<float>& v) {
  if (v.empty()) return v;
  applyWindowFloor(v);
  double total = 0;
  for (float x : v) total += double(x);
  const double mean = total / double(v.size());
  double sum = 0;
  for (float& x : v) {
    const double a = double(x) - mean;
    x = float(a);
    sum += a * a;
  }
  const double norm = std::sqrt(sum);
  if (norm <= 1e-20) {
    std::fill(v.begin(), v.end(), 0.0f);
    return v;
  }
  const float s = float(1 / norm);
  for (float& x : v) x *= s;
  return v;
}

std::vector<float> Normalize(std::span<const float> v) {
  std::vector<float> c(v.begin(), v.end());
  normalizeInPlace(c);
  return c;
}

}  // namespace cw::dsp
