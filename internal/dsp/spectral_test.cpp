/*
 * Checks the spectral steps against values worked out separately from the code under test. The FFT
 * is compared bit for bit with a plain scalar version and, within a tolerance, with the direct
 * Fourier sum; its power spectrum, the Hann window, the mel bank, the log and the normalisation
 * are compared with hand-worked numbers. Random inputs come from fixed seeds, so a failing run can
 * be repeated. Exact comparisons are deliberate where rounding or the order of steps is part of
 * the contract, so loosening one hides a change of precision.
 */
#include "internal/dsp/spectral.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace cw::dsp {
namespace {

// The transform exactly as the algorithm states it, one complex value at a
// time; the plan's laid-out, four-wide form must agree bit for bit.
void referenceFFT(std::vector<std::complex<double>>& x, bool inverse) {
  const size_t n = x.size();
  int bits = 0;
  while ((size_t(1) << bits) < n) bits++;
  // Bit-reversal permutation: for n = 8, index 1 (001) swaps with 4 (100). The i < r test swaps
  // each pair once; without it the visit to index 4 would undo the swap.
  for (size_t i = 0; i < n; i++) {
    size_t r = 0;
    for (int b = 0; b < bits; b++)
      if (i & (size_t(1) << b)) r |= size_t(1) << (bits - 1 - b);
    if (i < r) std::swap(x[i], x[r]);
  }
  for (size_t size = 2; size <= n; size *= 2) {
    // step turns a stage's k into an index on the full circle, as k*step/n equals k/size. With n =
    // 8, size = 4 and k = 1 the angle is -2*pi*2/8, a quarter turn.
    const size_t step = n / size;
    for (size_t s = 0; s < n; s += size) {
      for (size_t k = 0; k < size / 2; k++) {
        // The order of multiplication and division decides the last bit of the angle. A form that
        // is equal only on paper could fail the bitwise comparison.
        const double th = (double(k * step) * (-2 * std::numbers::pi)) / double(n);
        double wr = std::cos(th), wi = std::sin(th);
        // The inverse only conjugates the twiddle; there is no division by n, so a round trip
        // scales the data by n.
        if (inverse) wi = -wi;
        // Both inputs are copied first because the next writes overwrite them in place.
        const std::complex<double> a = x[s + k], b = x[s + k + size / 2];
        const double tr = b.real() * wr - wi * b.imag();
        const double ti = wi * b.real() + wr * b.imag();
        x[s + k] = {a.real() + tr, a.imag() + ti};
        x[s + k + size / 2] = {a.real() - tr, a.imag() - ti};
      }
    }
  }
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits agree.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Spectral, HannPeriodic) {
  std::vector<float> w4(4), w1(1), w1024(1024);
  hannPeriodic(w4);
  // The period is the length itself: 0.5 - 0.5*cos(2*pi*i/4) gives 0, 0.5, 1, 0.5. Dividing by
  // length - 1 would put a second zero at the end.
  EXPECT_THAT(w4, testing::ElementsAre(0.0f, 0.5f, 1.0f, 0.5f));
  // Length one is a special case: the formula alone would give 0 and silence the only sample.
  hannPeriodic(w1);
  EXPECT_EQ(w1[0], 1.0f);
  hannPeriodic(w1024);
  EXPECT_EQ(w1024[0], 0.0f);
  EXPECT_GT(w1024[1023], 0.0f);
  EXPECT_EQ(w1024[512], 1.0f);
  EXPECT_EQ(w1024[100], float(0.5 - 0.5 * std::cos((100.0 * (2 * std::numbers::pi)) / 1024)));
}

TEST(Spectral, FFTMatchesTheStatedButterfliesBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n = 2; n <= 2048; n *= 2) {
    fft plan(n);
    // One plan runs both directions, so anything the forward run leaves in its scratch space would
    // show up in the inverse.
    for (bool inverse : {false, true}) {
      std::vector<std::complex<double>> x(static_cast<size_t>(n));
      for (auto& v : x) v = {u(rng), u(rng)};
      auto want = x;
      referenceFFT(want, inverse);
      plan.transform(x, inverse);
      for (int i = 0; i < n; i++) {
        ASSERT_TRUE(sameBits(x[size_t(i)].real(), want[size_t(i)].real())) << n << " " << i;
        ASSERT_TRUE(sameBits(x[size_t(i)].imag(), want[size_t(i)].imag())) << n << " " << i;
      }
    }
  }
}

TEST(Spectral, FFTIsADiscreteFourierTransform) {
  const int n = 64;
  fft plan(n);
  std::vector<std::complex<double>> x(n);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (auto& v : x) v = {u(rng), u(rng)};
  auto X = x;
  plan.forward(X);
  for (int k = 0; k < n; k++) {
    std::complex<double> s = 0;
    // The defining sum, taken term by term. It rounds differently from the butterflies, hence a
    // tolerance instead of equal bits.
    for (int j = 0; j < n; j++) s += x[size_t(j)] * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
    EXPECT_NEAR(X[size_t(k)].real(), s.real(), 1e-12);
    EXPECT_NEAR(X[size_t(k)].imag(), s.imag(), 1e-12);
  }
  plan.transform(X, true);  // unscaled: n times the input
  for (int j = 0; j < n; j++) EXPECT_NEAR(X[size_t(j)].real(), n * x[size_t(j)].real(), 1e-12);
}

TEST(Spectral, ImpulseTransformAndPowerSpectrum) {
  fft plan(16);
  std::vector<std::complex<double>> x(16);
  x[0] = 1;
  plan.forward(x);
  for (auto& v : x) EXPECT_EQ(v, std::complex<double>(1, 0));
  std::vector<float> frame(16, 0.0f);
  frame[0] = 1;
  std::vector<double> power(9);
  plan.spectrum(power, frame);
  // Inner bins count twice, for themselves and their negative-frequency mirror. Bins 0 and 8 have
  // no mirror and stay at 1.
  EXPECT_THAT(power, testing::ElementsAre(1, 2, 2, 2, 2, 2, 2, 2, 1));
  // A cosine at bin 2: all its energy in that bin, 2*(n/2)^2.
  for (int i = 0; i < 16; i++) frame[size_t(i)] = float(std::cos(2 * std::numbers::pi * 2 * i / 16));
  plan.spectrum(power, frame);
  // The cosine gives a magnitude of n/2 = 8 at bin 2, so 64 squared and 128 after doubling. The
  // frame holds 32-bit samples, which is why the tolerance is this wide.
  EXPECT_NEAR(power[2], 2 * 64, 1e-4);
  EXPECT_NEAR(power[3], 0, 1e-9);
}

TEST(SpectralDeathTest, FFTMisuseStopsTheProcess) {
  EXPECT_DEATH(fft(12), "dsp: FFT 长度必须是 2 的幂，得到 12");
  EXPECT_DEATH(fft(1), "dsp: FFT 长度必须是 2 的幂，得到 1");
  EXPECT_DEATH(
      {
        fft plan(8);
        std::vector<std::complex<double>> x(4);
        plan.forward(x);
      },
      "dsp: FFT 长度不匹配: 4 != 8");
  EXPECT_DEATH(
      {
        fft plan(8);
        std::vector<double> p(4);
        std::vector<float> f(8);
        plan.spectrum(p, f);
      },
      "dsp: spectrum 长度不匹配");
}

TEST(Spectral, MelScale) {
  EXPECT_NEAR(hzToMel(700), 2595 * std::log10(2.0), 1e-9);
  EXPECT_NEAR(hzToMel(700), 781.17, 0.005);
  for (double f : {0.0, 40.0, 1000.0, 16000.0}) EXPECT_NEAR(melToHz(hzToMel(f)), f, 1e-9);
}

TEST(Spectral, DefaultMelBank) {
  auto mb = NewMelBank(DefaultParams());
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->Bands, 64);
  EXPECT_EQ(mb->Bins, 513);
  ASSERT_EQ(mb->Weights.size(), 64u * 513u);
  auto row = [&](int b) { return mb->Weights.data() + size_t(b) * 513; };
  // Band 0: about 40 -> 76.3 -> 114.5 Hz, bins 1 and 2.
  EXPECT_NEAR(mb->CentersHz[0], 76.3, 0.05);
  EXPECT_EQ(row(0)[0], 0);
  EXPECT_GT(row(0)[1], 0);
  EXPECT_GT(row(0)[2], 0);
  EXPECT_EQ(row(0)[3], 0);
  // A band's upper edge is the next band's centre. Bins are 46.875 Hz apart, so bin 1 lies on band
  // 0's rising side (40 to 76.3 Hz) and bin 2, at 93.75 Hz, on its falling side; bin 3, at 140.6
  // Hz, is already outside.
  const double lo0 = melToHz(hzToMel(40)), c0 = mb->CentersHz[0], hi0 = mb->CentersHz[1];
  EXPECT_DOUBLE_EQ(row(0)[1], ((46.875 - lo0) / (c0 - lo0)) / (hi0 - lo0));
  EXPECT_DOUBLE_EQ(row(0)[2], ((hi0 - 93.75) / (hi0 - c0)) / (hi0 - lo0));
  int last = -1;
  for (int b = 0; b < 64; b++) {
    int nz = 0;
    for (int k = 0; k < 513; k++) {
      if (row(b)[k] != 0) {
        nz++;
        if (b == 63) last = k;
      }
    }
    // The lowest bands are only slightly wider than the bin spacing, so this catches a band that
    // falls between bins. The tap count must match because apply reads the taps, not the dense
    // weights.
    EXPECT_GE(nz, 2) << b;
    EXPECT_EQ(size_t(nz), mb->taps[size_t(b)].size());
    if (b > 0) {
      EXPECT_GT(mb->CentersHz[size_t(b)], mb->CentersHz[size_t(b) - 1]);
    }
  }
  // Bin 341 is at 15984.375 Hz and bin 342 would be at 16031.25 Hz, so the last filter's upper
  // edge lies between them.
  EXPECT_EQ(last, 341);

  Params bad = DefaultParams();
  bad.MelBands = 1;
  auto e = NewMelBank(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Mel 滤波器数量太少: 1");
}

TEST(Spectral, BandEnergiesAndLog) {
  auto mb = NewMelBank(DefaultParams());
  ASSERT_TRUE(mb);
  std::vector<double> power(513, 0.0), mel(64);
  mb->apply(power, mel);
  for (double m : mel) EXPECT_EQ(m, 0);
  // Silence meets the floor: 10*log10(1e-12) = -120, never minus infinity.
  for (float v : logMel(mel)) EXPECT_EQ(v, -120.0f);
  // With unit power in each bin, a band's energy is the plain sum of its weights, which ties the
  // taps to the dense row.
  power.assign(513, 1.0);
  mb->apply(power, mel);
  double want0 = 0;
  for (int k = 0; k < 513; k++) want0 += mb->Weights[size_t(k)];
  EXPECT_DOUBLE_EQ(mel[0], want0);
  // 1e-13 is lifted to the floor and 1e-12 sits exactly on it. A NaN has to come through as NaN
  // instead of being turned into a quiet band.
  std::vector<double> e = {1, 100, 1e-13, std::nan(""), 1e-12};
  auto l = logMel(e);
  EXPECT_EQ(l[0], 0.0f);
  EXPECT_EQ(l[1], 20.0f);
  EXPECT_EQ(l[2], -120.0f);
  EXPECT_TRUE(std::isnan(l[3]));
  EXPECT_EQ(l[4], -120.0f);
}

TEST(Spectral, WindowFloorAndNormalisation) {
  std::vector<float> empty;
  EXPECT_TRUE(normalizeInPlace(empty).empty());

  std::vector<float> flat(8, -37.5f);
  // Removing the mean leaves only zeros, whose length is 0; dividing by it would give NaN.
  for (float v : normalizeInPlace(flat)) EXPECT_EQ(v, 0.0f);

  // One value 30 dB above the rest: the rest are lifted to it - 20 first.
  std::vector<float> v = {-60, -60, -30, -90, -60, -60, -60, -60};
  std::vector<float> floored = v;
  applyWindowFloor(floored);
  // The largest value is -30, so the floor is -50, and both -60 and -90 end up there.
  EXPECT_THAT(floored, testing::ElementsAre(-50, -50, -30, -50, -50, -50, -50, -50));
  const std::vector<float> before = v;
  auto n = Normalize(v);
  EXPECT_EQ(v, before);
  double sum = 0, sq = 0;
  for (float x : n) {
    sum += x;
    sq += double(x) * x;
  }
  EXPECT_NEAR(sum, 0, 1e-6);
  EXPECT_NEAR(sq, 1, 1e-6);
  EXPECT_EQ(n[0], n[1]);
  EXPECT_GT(n[2], 0);
  // Mean -47.5: each lifted value is -2.5, the peak 17.5, norm sqrt(7*6.25+306.25).
  EXPECT_FLOAT_EQ(n[2], float(17.5 / std::sqrt(7 * 6.25 + 306.25)));

  // The largest value is 0, so minus infinity is lifted to -20. If all values are minus infinity,
  // the floor is too, and nothing changes.
  std::vector<float> withInf = {-INFINITY, 0, -INFINITY};
  applyWindowFloor(withInf);
  EXPECT_THAT(withInf, testing::ElementsAre(-20, 0, -20));
  std::vector<float> allInf = {-INFINITY, -INFINITY};
  applyWindowFloor(allInf);
  EXPECT_TRUE(std::isinf(allInf[0]));
}

}  // namespace
}  // namespace cw::dsp
