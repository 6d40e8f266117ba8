// The PulseAudio backend against the test runner's private sound server
// (a PulseAudio daemon or PipeWire, scripts/services/): sinks as endpoints, recording what a player
// plays into the sink, the end of a stream when its sink goes away, and a
// server that is missing or does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/testing.h"
#include "internal/base/scope.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/capture/capture.h"
#include "internal/capture/capture_internal.h"
#include "internal/capture/stream.h"
#include "internal/wav/wav.h"

extern char** environ;

namespace cw::capture {
namespace {

using namespace std::chrono_literals;


std::string sinkName() {
  const char* s = std::getenv("CW_TEST_SINK");
  return s && *s ? s : "speakers";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A background process killed by its PID.
class child {
 public:
  explicit child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~child() { stop(); }
  void wait() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// A null sink of its own, unloaded by its module index.
class extraSink {
 public:
  explicit extraSink(const std::string& name) {
    auto out = run("pactl load-module module-null-sink sink_name=" + name +
                   " sink_properties=device.description=" + name + " rate=48000 channels=2 2>/dev/null");
    index_ = std::string(TrimSpace(out));
  }
  ~extraSink() { unload(); }
  bool ok() const { return !index_.empty(); }
  void unload() {
    if (!index_.empty()) std::system(("pactl unload-module " + index_ + " >/dev/null 2>&1").c_str());
    index_.clear();
  }

 private:
  std::string index_;
};

std::string writeTone(double hz, double amp, double seconds) {
  std::vector<int16_t> pcm;
  const int n = int(48000 * seconds);
  for (int i = 0; i < n; ++i) {
    const int16_t v = wav::ClampInt16(amp * std::sin(2 * M_PI * hz * i / 48000.0));
    pcm.push_back(v);
    pcm.push_back(v);
  }
  std::string path = Sprintf("%s/cw-capture-tone-%d.wav", ::testing::TempDir(), getpid());
  EXPECT_TRUE(wav::WriteInt16File(path, 48000, 2, pcm));
  return path;
}

TEST(Pulse, SinksAreTheEndpoints) {
  CW_REQUIRE_PULSE();
  auto c = New();
  ASSERT_TRUE(c) << c.error().Text();
  auto list = (*c)->Enumerate();
  ASSERT_TRUE(list) << list.error().Text();
  auto it = std::find_if(list->begin(), list->end(), [](const Device& d) { return d.ID == sinkName(); });
  ASSERT_NE(it, list->end());
  EXPECT_TRUE(it->Default);
  EXPECT_TRUE(it->DefaultComms);
  EXPECT_FALSE(it->Name.empty());
  EXPECT_EQ(MatchDevice(*list, "")->ID, sinkName());

  auto probes = (*c)->Probe();
  ASSERT_TRUE(probes);
  for (const auto& p : *probes) {
    if (p.Device.ID != sinkName()) continue;
    EXPECT_TRUE(p.OK) << p.Err;
    EXPECT_EQ(p.Format(), "48000 Hz / 2 ch / 32-bit float");
  }
  EXPECT_TRUE((*c)->Close());
}

// Records what a player plays into the sink: the level and frequency of the
// tone come back, and the silence before it stays exactly zero.
TEST(Pulse, StreamRecordsWhatThePlayerPlays) {
  CW_REQUIRE_PULSE();
  const std::string tone = writeTone(1000, 0.5, 1.0);
  auto s = OpenStream(sinkName());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Format.Channels, 2);
  EXPECT_EQ((*s)->Format.SampleRate, 48000);
  // An idle null sink starts delivering only after a while.
  auto first = (*s)->Read();
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<int16_t> before = *first;
  child player({"paplay", "-d", sinkName(), tone});
  std::vector<int16_t> all;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    auto b = (*s)->Read();
    ASSERT_TRUE(b) << b.error().Text();
    all.insert(all.end(), b->begin(), b->end());
  }
  player.wait();
  (*s)->Close();
  for (int16_t v : before) ASSERT_EQ(v, 0);

  // The loud part: left channel samples above a small level.
  size_t firstLoud = all.size(), lastLoud = 0;
  int peak = 0;
  for (size_t i = 0; i < all.size(); i += 2) {
    peak = std::max(peak, std::abs(int(all[i])));
    if (std::abs(all[i]) > 1000) {
      firstLoud = std::min(firstLoud, i);
      lastLoud = i;
    }
  }
  ASSERT_LT(firstLoud, lastLoud) << "no tone recorded";
  EXPECT_NEAR(peak, 16384, 2);
  int crossings = 0;
  for (size_t i = firstLoud + 2; i <= lastLoud; i += 2) {
    if (all[i - 2] < 0 && all[i] >= 0) crossings++;
  }
  const double seconds = double(lastLoud - firstLoud) / 2 / 48000;
  EXPECT_NEAR(seconds, 1.0, 0.05);
  EXPECT_NEAR(crossings / seconds, 1000, 10);
  // Both channels carry it.
  EXPECT_EQ(all[firstLoud + 200], all[firstLoud + 201]);
  std::remove(tone.c_str());
}

TEST(Pulse, OneShotRecordingOfAToneAndOfSilence) {
  CW_REQUIRE_PULSE();
  const std::string tone = writeTone(440, 0.25, 3.0);
  auto c = New();
  ASSERT_TRUE(c);
  // Silence first (nothing plays), then with the player running.
  auto [quiet, qs] = (*c)->Capture(sinkName(), 300ms);
  ASSERT_TRUE(qs) << qs.error().Text();
  EXPECT_TRUE(quiet->Silent);
  EXPECT_GE(quiet->Frames, 14400);
  const int streams = cw::testing::PulseSinkInputs();
  child player({"paplay", "-d", sinkName(), tone});
  ASSERT_TRUE(cw::testing::WaitFor([&] { return cw::testing::PulseSinkInputs() > streams; }));
  auto [res, st] = (*c)->Capture(sinkName(), 1s);
  player.stop();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(res->Silent);
  EXPECT_GE(res->Frames, 48000);
  EXPECT_EQ(res->MixFormat.String(), "48000 Hz / 2 ch / 32-bit IEEE float (tag=0xFFFE, WAVE_FORMAT_EXTENSIBLE)");
  EXPECT_NEAR(res->PeakDBFS, 20 * std::log10(0.25), 0.05);
  EXPECT_GT(res->Packets, 10);
  std::remove(tone.c_str());
}

TEST(Pulse, RemovedSinkEndsTheStreamAsDeviceLoss) {
  CW_REQUIRE_PULSE();
  extraSink sink("cwtest_loss");
  ASSERT_TRUE(sink.ok());
  auto s = OpenStream("cwtest_loss");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ((*s)->Device.ID, "cwtest_loss");
  auto first = (*s)->Read();
  ASSERT_TRUE(first) << first.error().Text();
  sink.unload();
  int blocks = 0;
  cw::Result<Block> r;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((r = (*s)->Read()) && std::chrono::steady_clock::now() < end) blocks++;
  ASSERT_FALSE(r) << "stream did not end";
  EXPECT_TRUE(r.error().Text().starts_with(
      "capture: endpoint invalidated during capture (device removed or default device changed): "))
      << r.error().Text();
  EXPECT_EQ(CodeOf(r.error()), code::kDeviceInvalidated);
  EXPECT_EQ((*s)->Err()->Text(), r.error().Text());
  (*s)->Close();
  // The speakers are still there for the other tests.
  auto c = New();
  auto list = (*c)->Enumerate();
  ASSERT_TRUE(list);
  EXPECT_TRUE(MatchDevice(*list, sinkName()));
}

// Switching the default output ends a stream of the default choice, which
// would otherwise go on recording the old sink's monitor; a stream opened
// by the sink's name goes on.
TEST(Pulse, DefaultSinkChangeEndsOnlyTheDefaultStream) {
  CW_REQUIRE_PULSE();
  extraSink first("cwtest_defa"), second("cwtest_defb");
  ASSERT_TRUE(first.ok() && second.ok());
  ScopeExit restore([] { cw::testing::Shell("pactl set-default-sink " + sinkName()); });
  ASSERT_EQ(cw::testing::Shell("pactl set-default-sink cwtest_defa"), 0);
  // A silent player keeps the sink running, so its monitor delivers at once.
  child keepAlive({"pacat", "--playback", "-d", "cwtest_defa", "--raw", "--format=s16le", "--rate=48000",
                   "--channels=2", "--latency-msec=20", "/dev/zero"});
  auto byDefault = OpenStream("");
  ASSERT_TRUE(byDefault) << byDefault.error().Text();
  auto byName = OpenStream("cwtest_defa");
  ASSERT_TRUE(byName) << byName.error().Text();
  EXPECT_EQ((*byDefault)->Device.ID, "cwtest_defa");
  ASSERT_TRUE((*byDefault)->Read());
  ASSERT_TRUE((*byName)->Read());

  ASSERT_EQ(cw::testing::Shell("pactl set-default-sink cwtest_defb"), 0);
  cw::Result<Block> r;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((r = (*byDefault)->Read()) && std::chrono::steady_clock::now() < end) {
  }
  ASSERT_FALSE(r) << "the default stream did not end";
  EXPECT_EQ(r.error().Text(),
            "capture: endpoint invalidated during capture (device removed or default device changed): default sink "
            "changed from cwtest_defa to cwtest_defb");
  EXPECT_EQ(CodeOf(r.error()), code::kDeviceInvalidated);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE((*byName)->Read()) << i;  // more than the queue held before
  EXPECT_FALSE((*byName)->Err());
  (*byName)->Close();
  (*byDefault)->Close();
}

using envVar = cw::testing::ScopedEnv;

TEST(Pulse, NoServer) {
  envVar server("PULSE_SERVER", "unix:/nonexistent/cw-no-server.sock");
  const auto t0 = std::chrono::steady_clock::now();
  auto s = OpenStream("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pa_context_get_sink_info_list failed: pa_context_connect: Connection refused");
  EXPECT_EQ(CodeOf(s.error()), code::kServiceNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto c = New();
  ASSERT_TRUE(c);  // the connection is made at first use
  auto probes = (*c)->Probe();
  ASSERT_FALSE(probes);
}

// A server that accepts the connection and never answers: opening gives up
// after a bounded wait, once, instead of waiting at every step.
TEST(Pulse, SilentServerIsWaitedForABoundedTime) {
  const std::string path = Sprintf("%s/cw-silent-%d.sock", ::testing::TempDir(), getpid());
  ::unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  envVar server("PULSE_SERVER", "unix:" + path);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = OpenStream("");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ::unlink(path.c_str());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no answer from the audio server within 5s"), std::string::npos) << s.error().Text();
  EXPECT_EQ(CodeOf(s.error()), code::kTimeout);
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace cw::capture
