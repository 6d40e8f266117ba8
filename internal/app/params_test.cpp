/*
 * Covers the way from noise settings to analysis parameters in both halves. The mapping tests
 * build sections in memory and compare the resulting parameters field by field, with the analysis
 * fields held against the dsp defaults. The loading test writes JSON into a temporary directory
 * and expects either a normalised section or the whole default one, with nothing printed.
 */
#include "internal/app/params.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing.h"

namespace cw::app {
namespace {

namespace fs = std::filesystem;

// Compares field by field so that a failure names the field. Exact equality suits the numbers
// because the mapping copies them without arithmetic.
void expectSame(const dsp::NoiseParams& got, const dsp::NoiseParams& want) {
  EXPECT_EQ(got.Method, want.Method);
  EXPECT_EQ(got.HighPassHz, want.HighPassHz);
  EXPECT_EQ(got.OverSubtract, want.OverSubtract);
  EXPECT_EQ(got.GainFloorDB, want.GainFloorDB);
  EXPECT_EQ(got.Mix, want.Mix);
  EXPECT_EQ(got.FrameGateDB, want.FrameGateDB);
  EXPECT_EQ(got.AdaptiveGate, want.AdaptiveGate);
  EXPECT_EQ(got.GateMarginDB, want.GateMarginDB);
  EXPECT_EQ(got.GateFloorDBFS, want.GateFloorDBFS);
}

TEST(DspParams, NoiseSectionMapping) {
  struct Case {
    config::NoiseConfig in;
    dsp::NoiseParams want;
  };
  // The wanted rows hold two values more than the inputs: 1.0 for Mix and -1 for FrameGateDB,
  // which no setting supplies. The rows are positional, so they follow the member order of both
  // structs.
  const Case cases[] = {
      {{"hp", 200, 2, -12, false, 6, -60}, {"highpass", 200, 2, -12, 1.0, -1, false, 6, -60}},
      {{"wiener", 120, 1.5, -8, true, 4, -70}, {"subtract", 120, 1.5, -8, 1.0, -1, true, 4, -70}},
      {{"", 0, 0, 0, true, 0, 0}, {"subtract", 0, 0, 0, 1.0, -1, true, 0, 0}},  // zeros pass as zeros
      {{" OFF ", 50, 3, -20, false, 10, -90}, {"off", 50, 3, -20, 1.0, -1, false, 10, -90}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in.Method);
    expectSame(dspNoiseParams(tc.in), tc.want);
  }
}

TEST(DspParams, AnalysisFieldsAreTheDefaults) {
  const dsp::Params def = dsp::DefaultParams();
  const dsp::Params p = dspParamsFor({"highpass", 300, 2, -10, false, 5, -80});
  EXPECT_EQ(p.SampleRate, def.SampleRate);
  EXPECT_EQ(p.FrameSize, def.FrameSize);
  EXPECT_EQ(p.HopSize, def.HopSize);
  EXPECT_EQ(p.MelBands, def.MelBands);
  EXPECT_EQ(p.FMinHz, def.FMinHz);
  EXPECT_EQ(p.FMaxHz, def.FMaxHz);
  EXPECT_EQ(p.WindowFrames, def.WindowFrames);
  expectSame(p.Noise, dspNoiseParams({"highpass", 300, 2, -10, false, 5, -80}));

  // The default settings describe exactly the default parameters.
  auto fromSettings = dspParamsFor(config::DefaultNoiseConfig()).Fingerprint();
  auto fromDsp = def.Fingerprint();
  // Both fingerprints are results that may hold an error, so they are checked before being
  // dereferenced.
  ASSERT_TRUE(fromSettings && fromDsp);
  EXPECT_EQ(*fromSettings, *fromDsp);
}

// The settings route installs the same parameters when the noise section
// changes.
TEST(DspParams, ParamsFromTheNoiseSection) {
  config::NoiseConfig n = config::DefaultNoiseConfig();
  n.Method = "spectral";
  n.Strength = 2.5;
  n.HighPassHz = 0;  // stands for the default inside the feature code
  n.AdaptiveGate = false;
  const dsp::Params p = dspParamsFor(n);
  EXPECT_EQ(p.Noise.Method, "subtract");
  EXPECT_EQ(p.Noise.OverSubtract, 2.5);
  // The 0 survives because this section never went through Normalize; read from a file, the same 0
  // comes out as 120.
  EXPECT_EQ(p.Noise.HighPassHz, 0);
  EXPECT_FALSE(p.Noise.AdaptiveGate);
  EXPECT_EQ(p.Noise.Mix, dsp::DefaultNoiseParams().Mix);
  EXPECT_EQ(p.Noise.FrameGateDB, dsp::DefaultNoiseParams().FrameGateDB);
  EXPECT_EQ(p.FrameSize, dsp::DefaultParams().FrameSize);
  n.Method = "whatever";
  EXPECT_EQ(dspParamsFor(n).Noise.Method, "subtract");
  n.Method = "off";
  EXPECT_EQ(dspParamsFor(n).Noise.Method, "off");
}

TEST(DspParams, LoadNoiseConfigNeverFails) {
  ::cw::testing::TempDir dir("cw-params");
  const std::string path = dir.File("config.json");
  // The first row mixes three sources: "HP" becomes "highpass", the 0 becomes 120, and the absent
  // gain floor, margin and gate floor take -8, 4 and -70. In the others one bad part discards the
  // whole section: the second row's method is valid, yet the bad overlay size loses it.
  const std::pair<const char*, config::NoiseConfig> cases[] = {
      {R"({"noise":{"method":"HP","highPassHz":0,"strength":2,"adaptiveGate":false}})",
       {"highpass", 120, 2, -8, false, 4, -70}},
      {R"({"noise":{"method":"hp"},"overlay":{"size":1}})", config::DefaultNoiseConfig()},  // invalid settings
      {R"({"noise":{"method":"hp"})", config::DefaultNoiseConfig()},                        // broken JSON
      {R"({"noise":{"strength":7}})", config::DefaultNoiseConfig()},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below reads the file. Truncating drops the previous row's text.
    std::ofstream(path, std::ios::trunc) << json;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    config::NoiseConfig got = loadNoiseConfig(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got, want);
  }
  // Neither path gives a readable file: the first does not exist and the second is a directory.
  EXPECT_EQ(loadNoiseConfig(dir.File("missing.json")), config::DefaultNoiseConfig());
  EXPECT_EQ(loadNoiseConfig(dir.Path()), config::DefaultNoiseConfig());  // unreadable
}

}  // namespace
}  // namespace cw::app
