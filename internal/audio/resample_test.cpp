// The three resampling paths: their edge cases and their exact values on
// small inputs, so that any change in the order of the arithmetic shows.
#include "internal/audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

namespace cw::audio {
namespace {

// Three channels (a mean that is not a division by a power of two)
// and rate ratios that are not binary fractions, up and down.
TEST(Resample, DownmixAndResampleToTheLastBit) {
  const std::vector<double> three = {0.1, 0.2, 0.4, -0.3, 0.7, 1.0 / 3, 0.9, -0.45, 0.05};
  EXPECT_EQ(Downmix(three, 3), (std::vector<double>{0x1.ddddddddddddep-3, 0x1.f49f49f49f49ep-3, 0x1.5555555555555p-3}));
  const std::vector<double> x = {0.1, -0.7, 0.35, 0.9, -0.2};
  EXPECT_EQ(Resample(x, 22050, 48000),
            (std::vector<double>{0x1.999999999999ap-4, -0x1.11eb851eb851ep-2, -0x1.451eb851eb851p-1,
                                 -0x1.363d70a3d70a8p-2, 0x1.6f5c28f5c28fp-3, 0x1.06ccccccccccdp-1, 0x1.8828f5c28f5c1p-1,
                                 0x1.535c28f5c28f8p-1, 0x1.428f5c28f5c3p-3, -0x1.999999999999ap-3,
                                 -0x1.999999999999ap-3}));
  EXPECT_EQ(Resample(x, 48000, 44100), (std::vector<double>{0x1.999999999999ap-4, -0x1.36db6db6db6dap-1,
                                                            0x1.ca037ba57132ap-2, 0x1.37612cee3c9aap-1,
                                                            -0x1.999999999999ap-3}));
}

TEST(ResampleFloat, EdgesAndSteps) {
  std::vector<float> x{0, 1, 2, 3};
  EXPECT_EQ(ResampleFloat(x, 48000, 48000), x);
  EXPECT_EQ(ResampleFloat(x, 0, 48000), x);
  EXPECT_EQ(ResampleFloat({}, 44100, 48000).size(), 0u);
  // Up by 2: halves interpolated, the tail holds the last value.
  EXPECT_EQ(ResampleFloat(x, 24000, 48000), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
  EXPECT_EQ(ResampleFloat(x, 48000, 24000), (std::vector<float>{0, 2}));
  EXPECT_EQ(ResampleFloat(std::vector<float>(441, 0.25f), 44100, 48000).size(), 480u);
  EXPECT_EQ(ResampleFloat(std::vector<float>{0.5f}, 48000, 8000).size(), 1u);  // at least one value
}

// The same input as the double path: the float interpolation differs in the
// last bits.
TEST(ResampleFloat, ToTheLastBit) {
  const std::vector<float> x = {0.1f, -0.7f, 0.35f, 0.9f, -0.2f};
  EXPECT_EQ(ResampleFloat(x, 22050, 48000),
            (std::vector<float>{0x1.99999ap-4f, -0x1.11eb86p-2f, -0x1.451eb8p-1f, -0x1.363d7p-2f, 0x1.6f5c2p-3f,
                                0x1.06ccccp-1f, 0x1.8828f4p-1f, 0x1.535c28p-1f, 0x1.428f58p-3f, -0x1.99999ap-3f,
                                -0x1.99999ap-3f}));
}

TEST(StreamConverter, StereoAt48kIsTheChannelMean) {
  auto c = NewStreamConverter(48000, 2);
  std::vector<int16_t> blk;
  for (int j = 0; j < 480; ++j) {
    blk.push_back(int16_t(j * 10));
    blk.push_back(int16_t(-j * 4 + 7));
  }
  auto out = c.Convert(blk);
  ASSERT_EQ(out.size(), 480u);
  for (int j = 0; j < 480; ++j) {
    const float want = (float(j * 10) + float(-j * 4 + 7)) * 0.5f * 0x1p-15f;
    ASSERT_EQ(out[size_t(j)], want) << j;
  }
  EXPECT_EQ(c.n, 480);
  // A block shorter than one frame gives nothing and changes nothing.
  auto before = c;
  EXPECT_TRUE(c.Convert(std::vector<int16_t>{5}).empty());
  EXPECT_EQ(c.n, before.n);
  EXPECT_EQ(c.prev, before.prev);
  // Zero rate or channels stand for 48 kHz mono.
  auto d = NewStreamConverter(0, 0);
  EXPECT_EQ(d.srcRate, 48000);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.Convert(std::vector<int16_t>{-32768, 16384}), (std::vector<float>{-1.0f, 0.5f}));
}

// 44.1 kHz: outputs follow positions k x 0.91875 across block borders; the
// first output of a block may use the last sample of the previous one.
TEST(StreamConverter, ResamplingCarriesStateAcrossBlocks) {
  std::vector<int16_t> mono(441 * 4);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t(10000 * std::sin(double(i) * 0.05));
  auto c = NewStreamConverter(44100, 1);
  std::vector<float> got;
  std::vector<size_t> sizes;
  for (size_t b = 0; b < 4; ++b) {
    auto out = c.Convert(std::span<const int16_t>(mono).subspan(b * 441, 441));
    sizes.push_back(out.size());
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{479, 480, 480, 480}));
  for (size_t k = 0; k < got.size(); ++k) {
    const double p = double(k) * 0.91875;
    const size_t i = size_t(p);
    const float f = float(p - double(i));
    const float a = float(mono[i]) * 0x1p-15f, b = float(mono[i + 1]) * 0x1p-15f;
    ASSERT_EQ(got[k], a * (1 - f) + b * f) << k;
  }
}

// The exact values for three channels (a float mean with a reciprocal that
// is not a power of two) at 22.05 kHz over two blocks, and at 48 kHz.
TEST(StreamConverter, ThreeChannelsToTheLastBit) {
  const std::vector<int16_t> b1 = {1000, -2000, 3000, 32767, -32768, 5, 7, 11, 13};
  const std::vector<int16_t> b2 = {-100, 200, -300, 12345, -23456, 999};
  auto c = NewStreamConverter(22050, 3);
  EXPECT_EQ(c.Convert(b1),
            (std::vector<float>{0x1.4d5556p-6f, 0x1.690776p-7f, 0x1.bb2226p-10f, 0x1.2f2224p-13f, 0x1.1bddep-12f}));
  EXPECT_EQ(c.Convert(b2), (std::vector<float>{-0x1.90d558p-12f, -0x1.7f2ef2p-10f, -0x1.858bbep-6f, -0x1.1f1bbep-4f}));
  auto d = NewStreamConverter(48000, 3);
  EXPECT_EQ(d.Convert(b1), (std::vector<float>{0x1.4d5556p-6f, 0x1.555556p-15f, 0x1.4aaaacp-12f}));
}

}  // namespace
}  // namespace cw::audio
