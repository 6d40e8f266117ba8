/*
 * Does the channel averaging and linear interpolation on the way to 48 kHz mono. The whole-buffer
 * template sees the end of its input and can hold the last sample; StreamConverter stops where the
 * next sample has yet to arrive and resumes in the next call. Both compute a position as index
 * times step instead of adding steps up, so rounding error does not build up.
 */
#include "internal/audio/resample.h"

#include <cmath>

#include "internal/base/canonical_audio.h"

namespace cw::audio {
namespace {

// Resample and ResampleFloat: the fraction is rounded to T, so T decides
// the precision of the interpolation.
template <class T>
std::vector<T> resampleLinear(std::span<const T> s, int64_t fromRate, int64_t toRate) {
  if (fromRate <= 0 || toRate <= 0 || fromRate == toRate) return std::vector<T>(s.begin(), s.end());
  if (s.empty()) return {};
  double nf = std::round(double(s.size()) * double(toRate) / double(fromRate));
  size_t n = nf < 1 ? 1 : size_t(nf);
  std::vector<T> out(n);
  const double step = double(fromRate) / double(toRate);
  const size_t last = s.size() - 1;
  for (size_t i = 0; i < n; i++) {
    double p = double(i) * step;
    size_t k = size_t(p);
    // Interpolation needs s[k + 1]. With 4 samples doubled in rate, outputs 6 and 7 fall at 3.0
    // and 3.5, where k is 3, and take s[3].
    if (k < last) out[i] = s[k] + (s[k + 1] - s[k]) * T(p - double(k));
    else out[i] = s[last];
  }
  return out;
}

}  // namespace

std::vector<double> Downmix(std::span<const double> samples, int64_t channels) {
  if (channels < 2) return std::vector<double>(samples.begin(), samples.end());
  // Integer division drops an incomplete last frame: 7 stereo samples give 3 frames.
  size_t frames = samples.size() / size_t(channels);
  std::vector<double> out(frames);
  const double r = 1.0 / double(channels);
  for (size_t i = 0; i < frames; i++) {
    double sum = 0;
    for (int64_t c = 0; c < channels; c++) sum += samples[i * size_t(channels) + size_t(c)];
    out[i] = sum * r;
  }
  return out;
}

std::vector<double> Resample(std::span<const double> s, int64_t fromRate, int64_t toRate) {
  return resampleLinear(s, fromRate, toRate);
}

std::vector<float> ResampleFloat(std::span<const float> s, int64_t fromRate, int64_t toRate) {
  return resampleLinear(s, fromRate, toRate);
}

StreamConverter NewStreamConverter(int64_t rate, int64_t channels) {
  StreamConverter c;
  c.srcRate = rate > 0 ? rate : kCanonicalRate;
  c.dstRate = kCanonicalRate;
  c.channels = channels > 0 ? channels : 1;
  c.ratio = double(c.srcRate) / double(kCanonicalRate);
  return c;
}

std::vector<float> StreamConverter::Convert(std::span<const int16_t> block) {
  // Samples after the last whole frame are not carried over, so a block should hold whole frames
  // to keep the channels aligned.
  const int64_t F = int64_t(block.size()) / channels;
  if (F == 0) return {};
  constexpr float kScale = 0x1p-15f;
  std::vector<float> m(static_cast<size_t>(F));
  if (channels == 1) {
    for (int64_t j = 0; j < F; ++j) m[size_t(j)] = float(block[size_t(j)]) * kScale;
  } else {
    const float inv = 1.0f / float(channels);
    for (int64_t j = 0; j < F; ++j) {
      float sum = 0;
      for (int64_t c = 0; c < channels; ++c) sum += float(block[size_t(j * channels + c)]);
      m[size_t(j)] = sum * inv * kScale;
    }
  }
  if (srcRate == dstRate) {
    // The state advances here as well, though this path never interpolates.
    n += F;
    prev = m[size_t(F - 1)];
    return m;
  }
  std::vector<float> out;
  out.reserve(size_t(double(F) / ratio) + 2);
  for (;;) {
    const double p = double(k) * ratio;
    const int64_t i = int64_t(p);
    // Stops when the right-hand neighbour is not here yet. For a first block of 441 samples at
    // 44100 Hz, k = 479 lies at 440.08 and needs sample 441, so 479 values come out and k waits.
    if (i + 1 > n + F - 1) break;
    // i is never below n - 1, because the previous call stopped only once i had reached its last
    // sample; one saved value is therefore enough.
    const float a = i < n ? prev : m[size_t(i - n)];
    const float b = m[size_t(i + 1 - n)];
    const float f = float(p - double(i));
    out.push_back(a * (1 - f) + b * f);
    ++k;
  }
  // Moves on only after the loop, whose indices into m are relative to the old n.
  n += F;
  prev = m[size_t(F - 1)];
  return out;
}

}  // namespace cw::audio
