#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/files.h"
#include "internal/index/index.h"
#include "internal/index/index_internal.h"
#include "internal/index/test_library.h"

namespace cw::index {
namespace {

using namespace testlib;

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Build, AcceptsSkipsAndReportsEverySample) {
  TempDir dir;
  const std::string lib = dir / "library.cwz";
  // 44.1 kHz stereo: both channels carry the same chirp-like tone pair.
  std::vector<float> stereo;
  for (size_t i = 0; i < 22050; ++i) {
    float v = float(0.4 * std::sin(2 * M_PI * (500 + 0.05 * double(i)) * double(i) / 44100));
    stereo.push_back(v);
    stereo.push_back(v);
  }
  makeLibrary(lib, {
                       {"aaaa0001", "音调", {wavBytes(tone(1000, 24000), 48000, 1), wavBytes(noise(8959, 1), 48000, 1)}},
                       {"aaaa0002", "噪声", {wavBytes(noise(8960, 2), 48000, 1), wavBytes(std::vector<float>(48000, 0.0f), 48000, 1)}},
                       {"aaaa0003", "立体声", {wavBytes(stereo, 44100, 2), "RIFF not really a wave file"}},
                       {"aaaa0004", "空条目", {}},
                   });
  auto ix = BuildWithParams(lib, dsp::DefaultParams());
  ASSERT_TRUE(ix) << ix.error().Text();
  auto rep = (*ix)->BuildReport();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->LibraryPath, lib);
  EXPECT_EQ((*ix)->LibraryPath(), lib);
  EXPECT_EQ(rep->LibraryName, "测试库");
  EXPECT_EQ(rep->Items, 4);
  EXPECT_EQ(rep->Samples, 3);
  EXPECT_EQ(rep->Skipped, 3);
  EXPECT_EQ(rep->Dim, 2048);
  EXPECT_EQ(rep->Bytes, 3 * 2048);
  EXPECT_GT(rep->Duration.ns, 0);
  ASSERT_EQ(rep->PerItem.size(), 4u);
  EXPECT_EQ(rep->PerItem[0].Samples, 1);
  EXPECT_EQ(rep->PerItem[0].Skipped, 1);
  EXPECT_EQ(rep->PerItem[3].Samples, 0);
  EXPECT_EQ(rep->PerItem[3].Skipped, 0);

  ASSERT_EQ(rep->Warnings.size(), 4u);
  EXPECT_EQ(rep->Warnings[0].Item, "aaaa0001");
  EXPECT_EQ(rep->Warnings[0].Sample, "samples/0002.wav");
  EXPECT_EQ(rep->Warnings[0].Message,
            "样本太短（8959 个采样 = 0.187 s），凑不满一个特征窗口（需要 8960 个采样 = 0.187 s）");
  EXPECT_EQ(rep->Warnings[1].Message, "样本太安静，频谱被压成全零，无法用来打分（把播放音量开大一点再录）");
  EXPECT_EQ(rep->Warnings[2].Item, "aaaa0003");
  EXPECT_EQ(rep->Warnings[2].Message,
            "样本采样率是 44100 Hz（库里本应是 48000 Hz），已按线性插值重采样；样本是 2 声道（库里本应是单声道），已降混");
  EXPECT_EQ(rep->Warnings[3].Message.rfind("WAV 解析失败: ", 0), 0u) << rep->Warnings[3].Message;

  // The index keeps every item, also those without templates.
  EXPECT_EQ((*ix)->Items(), (std::vector<std::string>{"aaaa0001", "aaaa0002", "aaaa0003", "aaaa0004"}));
  EXPECT_EQ((*ix)->ItemAt(1).SampleFile, "samples/0001.wav");
  EXPECT_EQ((*ix)->Threshold("aaaa0002"), 0.75);
  EXPECT_EQ((*ix)->CooldownMs("aaaa0002"), 400);

  // A sample's own anchored window finds its item with a score near 1.
  auto patch = AnchorPatch(tone(1000, 24000), dsp::DefaultParams());
  ASSERT_TRUE(patch);
  auto r = (*ix)->Search(patch->Window, 0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].ID, "aaaa0001");
  EXPECT_GT(r[0].Score.Float(), 0.99);
  EXPECT_EQ(r[0].Score.TemplateIndex(), 0);
}

// The warnings of a build over one item with this one sample, which the
// build skips.
std::vector<std::string> skippedOnly(const std::string& wav) {
  TempDir dir;
  const std::string lib = dir / "library.cwz";
  makeLibrary(lib, {{"aaaa0001", "坏头", {wav}}});
  auto ix = BuildWithParams(lib, dsp::DefaultParams());
  EXPECT_TRUE(ix) << ix.error().Text();
  if (!ix) return {};
  auto rep = (*ix)->BuildReport();
  EXPECT_TRUE(rep);
  if (!rep) return {};
  EXPECT_EQ(rep->Samples, 0);
  EXPECT_EQ(rep->Skipped, 1);
  std::vector<std::string> out;
  for (const auto& w : rep->Warnings) out.push_back(w.Message);
  return out;
}

TEST(Build, SkipsASampleWhoseRateWouldResampleBeyondTheCap) {
  // 48000 frames declared at 1 Hz would resample to 2.3e9 samples.
  EXPECT_EQ(skippedOnly(wavBytes(tone(1000, 48000), 1, 1)),
            std::vector<std::string>{"样本的采样率是 1 Hz（48000 帧），重采样到 48000 Hz 后会超过 15 分钟的上限，已跳过"});
}

TEST(Build, SkipsASampleBelowTheRateFloor) {
  // 900 frames at 1 Hz pass the length cap but resample to 43.2 million
  // samples; rate 0 was taken as 48 kHz with a note that it was resampled.
  struct Case {
    int rate;
    const char* message;
  };
  for (const Case& c : {Case{1, "样本采样率 1 Hz 过低（最低 4000 Hz），已跳过"},
                        Case{0, "样本采样率 0 Hz 过低（最低 4000 Hz），已跳过"},
                        Case{3999, "样本采样率 3999 Hz 过低（最低 4000 Hz），已跳过"}}) {
    std::string wav = wavBytes(tone(1000, 900), 8000, 1);
    for (int i = 0; i < 4; i++) wav[size_t(24 + i)] = char((uint32_t(c.rate) >> (8 * i)) & 0xFF);  // the header's rate
    EXPECT_EQ(skippedOnly(wav), std::vector<std::string>{c.message}) << c.rate;
  }
}

// The 15-minute cap guards the resampling buffer only: a longer sample at
// the parameters' own rate is used. (A low rate keeps the test small.)
TEST(Build, ALongSampleAtTheRightRateIsNotCapped) {
  TempDir dir;
  const std::string lib = dir / "library.cwz";
  dsp::Params p = dsp::DefaultParams();
  p.SampleRate = 4000;
  p.FMinHz = 50;
  p.FMaxHz = 1800;
  ASSERT_TRUE(p.Validate()) << p.Validate().error().Text();
  const size_t frames = 15 * 60 * 4000 + 40000;  // 15 minutes and 10 s
  std::vector<float> x = noise(frames, 3, 0.01);
  for (size_t i = frames / 2; i < frames / 2 + 40000; ++i) x[i] += float(0.5 * std::sin(2 * M_PI * 500 * double(i) / 4000));
  makeLibrary(lib, {{"aaaa0001", "长样本", {wavBytes(x, 4000, 1)}}});
  auto ix = BuildWithParams(lib, p);
  ASSERT_TRUE(ix) << ix.error().Text();
  auto rep = (*ix)->BuildReport();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Skipped, 0) << (rep->Warnings.empty() ? "" : rep->Warnings[0].Message);
  EXPECT_EQ(rep->Samples, 1);
}

TEST(Build, FailsOnlyForParametersPathOrLibrary) {
  TempDir dir;
  dsp::Params bad = dsp::DefaultParams();
  bad.HopSize = 0;
  auto e1 = BuildWithParams(dir / "library.cwz", bad);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "特征参数无效: 跳步必须为正数，当前 0");
  auto e2 = BuildWithParams(" \t", dsp::DefaultParams());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "音效库路径为空");
  ASSERT_TRUE(WriteFile(dir / "junk.cwz", "not a zip"));
  auto e3 = BuildWithParams(dir / "junk.cwz", dsp::DefaultParams());
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Text().rfind("打开音效库失败: ", 0), 0u) << e3.error().Text();

  // A missing library is created empty and builds an empty index.
  auto fresh = BuildWithParams(dir / "sub/new.cwz", dsp::DefaultParams());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE((*fresh)->Empty());
  EXPECT_TRUE(FileExists(dir / "sub/new.cwz"));
}

// The exact values of the build's single-precision path: the channel mean
// of the WAV reader in doubles, then interpolation in floats.
TEST(BuildSteps, CanonicalMonoToTheLastBit) {
  wav::Audio a;
  a.SampleRate = 22050;
  a.Channels = 3;
  a.Samples = {0.1, 0.2, 0.4, -0.3, 0.7, 1.0 / 3, 0.9, -0.45, 0.05};
  const auto m = internal::canonicalMono(a, 48000);
  EXPECT_EQ(m.samples, (std::vector<float>{0x1.dddddep-3f, 0x1.e851ecp-3f, 0x1.f2c5fap-3f, 0x1.b8642p-3f,
                                           0x1.6f37cp-3f, 0x1.555556p-3f, 0x1.555556p-3f}));
  EXPECT_EQ(m.note, "样本采样率是 22050 Hz（库里本应是 48000 Hz），已按线性插值重采样；"
                    "样本是 3 声道（库里本应是单声道），已降混");
}

TEST(BuildSteps, SmoothingAndAnchor) {
  using internal::smoothEnergies;
  EXPECT_EQ(smoothEnergies({1, 2, 3}, 1), (std::vector<double>{1, 2, 3}));
  // Width 3: the window shrinks at both ends.
  EXPECT_EQ(smoothEnergies({3, 0, 0, 6}, 3), (std::vector<double>{1.5, 1, 2, 3}));

  const dsp::Params p = dsp::DefaultParams();
  EXPECT_EQ(internal::anchorFrame(std::vector<float>(1023, 0.5f), p), -1);
  // Equal maxima: the earliest wins.
  EXPECT_EQ(internal::anchorFrame(std::vector<float>(48000, 0.5f), p), 0);
  // A NaN frame energy never becomes the maximum: the burst still anchors.
  std::vector<float> burst(48000, 0.1f);
  std::fill(burst.begin() + 24000, burst.begin() + 26000, 0.8f);
  const int clean = internal::anchorFrame(burst, p);
  EXPECT_GT(clean, 80);
  burst[0] = NAN;
  EXPECT_EQ(internal::anchorFrame(burst, p), clean);

  // Loud at the start: the window starts at frame 0.
  auto early = concat(noise(2000, 3, 0.8), std::vector<float>(46000, 0.0f));
  auto a = AnchorPatch(early, p);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->EndFrame, 31);
  EXPECT_EQ(a->Window.size(), 2048u);
  // Loud at the end: the window ends at the last frame.
  auto late = concat(std::vector<float>(46000, 0.0f), noise(2000, 4, 0.8));
  auto b = AnchorPatch(late, p);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->EndFrame, int(p.FrameCount(48000)) - 1);

  auto shortPatch = AnchorPatch(std::vector<float>(8959, 0.1f), p);
  ASSERT_FALSE(shortPatch);
  EXPECT_EQ(shortPatch.error().Text(), "样本太短（31 帧），凑不满一个 32 帧的特征窗口");

  EXPECT_FALSE(internal::patchUsable(std::vector<float>(4, 0.0f)));
  EXPECT_TRUE(internal::patchUsable(std::vector<float>{0, NAN}));
}

}  // namespace
}  // namespace cw::index
