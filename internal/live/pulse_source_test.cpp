// The capture source against the test runner's PulseAudio daemon (its own
// executable: only these tests hold the services lock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/capture/stream.h"
#include "internal/index/test_library.h"
#include "internal/live/source.h"

namespace cw::live {
namespace {

using namespace std::chrono_literals;
using index::testlib::TempDir;

using player = cw::testing::Background;

TEST(PulseCaptureSource, HearsThePlayerAndEndsWhenTheSinkGoes) {
  CW_REQUIRE_PULSE();
  const std::string name = Sprintf("cwlive%d", getpid());
  const std::string mod = std::string(TrimSpace(cw::testing::ShellOutput("pactl load-module module-null-sink sink_name=" + name +
                                                       " rate=44100 channels=2 2>/dev/null")));
  ASSERT_FALSE(mod.empty());
  TempDir dir;
  std::vector<float> x(44100 * 2 * 2);
  for (size_t i = 0; i < x.size(); i += 2) x[i] = x[i + 1] = float(0.5 * std::sin(double(i / 2) * 0.06));
  const std::string tone = dir / "tone.wav";
  ASSERT_TRUE(WriteFile(tone, index::testlib::wavBytes(x, 44100, 2)));

  auto src = NewCaptureSource(name);
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(dynamic_cast<InfoReporter&>(**src).Info().Rate, 44100);
  ASSERT_TRUE((*src)->Start());
  player p({"paplay", "-d", name, tone});
  double peak = 0;
  int64_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (peak < 0.4 && std::chrono::steady_clock::now() < end) {
    Block b;
    if ((*src)->Frames().RecvFor(100ms, b) != BlockQueue::RecvStatus::Value) continue;
    got += int64_t(b.size());
    for (float v : b.Samples()) peak = std::max(peak, double(std::fabs(v)));
  }
  EXPECT_NEAR(peak, 0.5, 0.02) << got << " samples";

  std::system(("pactl unload-module " + mod + " >/dev/null 2>&1").c_str());
  BlockQueue& q = (*src)->Frames();
  ASSERT_TRUE(cw::testing::WaitFor([&] {
    Block b;
    return q.RecvFor(10ms, b) == BlockQueue::RecvStatus::Closed;
  }));
  auto err = dynamic_cast<ErrorReporter&>(**src).Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(capture::CodeOf(*err), capture::code::kDeviceInvalidated) << err->Text();
  EXPECT_TRUE((*src)->Stop());
}


// A sink just made may deliver its monitor's first audio seconds after the
// capture started (PulseAudio's own daemon does); the source still times
// its audio by when it played, so a tone started once audio flows is
// placed where it was played, not that much earlier.
TEST(PulseCaptureSource, TimesItsAudioByWhenItPlayed) {
  CW_REQUIRE_PULSE();
  const std::string name = Sprintf("cwclock%d", getpid());
  const std::string mod = std::string(TrimSpace(cw::testing::ShellOutput(
      "pactl load-module module-null-sink sink_name=" + name + " rate=48000 channels=2 2>/dev/null")));
  ASSERT_FALSE(mod.empty());
  TempDir dir;
  std::vector<float> x(48000 * 2);
  for (size_t i = 0; i < x.size(); i += 2) x[i] = x[i + 1] = float(0.5 * std::sin(double(i / 2) * 0.06));
  const std::string tone = dir / "tone.wav";
  ASSERT_TRUE(WriteFile(tone, index::testlib::wavBytes(x, 48000, 2)));

  auto src = NewCaptureSource(name);
  ASSERT_TRUE(src) << src.error().Text();
  ASSERT_TRUE((*src)->Start());
  BlockQueue& q = (*src)->Frames();
  int64_t pos = 0;
  Block b;
  ASSERT_TRUE(cw::testing::WaitFor([&] { return q.RecvFor(10ms, b) == BlockQueue::RecvStatus::Value; }, 10s));
  pos += int64_t(b.size());
  auto first = dynamic_cast<ClockReporter&>(**src).FirstAudioAt();
  ASSERT_TRUE(first);

  const SysTime played = Now();
  player p({"paplay", "-d", name, tone});
  std::optional<int64_t> onset;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!onset && std::chrono::steady_clock::now() < end) {
    if (q.RecvFor(100ms, b) != BlockQueue::RecvStatus::Value) continue;
    const auto v = b.Samples();
    for (size_t i = 0; i < v.size() && !onset; ++i)
      if (std::fabs(v[i]) > 0.1) onset = pos + int64_t(i);
    pos += int64_t(b.size());
  }
  std::system(("pactl unload-module " + mod + " >/dev/null 2>&1").c_str());
  ASSERT_TRUE(onset);
  const SysTime at = *first + std::chrono::nanoseconds(*onset * 1000000000 / 48000);
  const auto off = std::chrono::duration_cast<std::chrono::milliseconds>(at - played);
  // Not before it was started (less one polling period); the player may be
  // slow to start on a loaded machine.
  EXPECT_GE(off, -20ms) << off.count() << " ms";
  EXPECT_LE(off, 1500ms) << off.count() << " ms";
  EXPECT_TRUE((*src)->Stop());
}

}  // namespace
}  // namespace cw::live
