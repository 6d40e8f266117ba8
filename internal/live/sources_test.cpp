// The frame sources: the file source and the capture source over the
// scripted backend and over the test runner's PulseAudio.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/testing.h"
#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/capture/fake_backend.h"
#include "internal/index/test_library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/wav/wav.h"

extern char** environ;

namespace cw::live {
namespace {

using namespace std::chrono_literals;
using capture::testing::FakeAudio;
using capture::testing::FakeEndpoint;
using capture::testing::FakePacket;
using index::testlib::TempDir;

// Every block until the queue closes.
std::vector<Block> drain(BlockQueue& q) {
  std::vector<Block> out;
  while (auto b = q.Recv()) out.push_back(std::move(*b));
  return out;
}

class FileSourceTest : public ::testing::Test {
 protected:
  std::string writeWav(const std::string& name, size_t n, int rate = 48000, int channels = 1) {
    std::vector<float> x(n * size_t(channels));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.25 * std::sin(double(i) * 0.01));
    const std::string p = dir / name;
    EXPECT_TRUE(WriteFile(p, index::testlib::wavBytes(x, rate, channels)));
    return p;
  }
  TempDir dir;
};

TEST_F(FileSourceTest, UnpacedReplayDeliversEverySampleOnce) {
  const std::string p = writeWav("效果.wav", 2000 + 960 * 2, 48000, 2);
  auto src = NewFileSource(p, false);
  ASSERT_TRUE(src) << src.error().Text();
  auto info = dynamic_cast<InfoReporter&>(**src).Info();
  EXPECT_EQ(info.Kind, "file");
  EXPECT_EQ(info.Detail, "文件回放 效果.wav（48000 Hz / 2 声道 / 0.082 s），尽快回放（离线）");
  EXPECT_EQ(info.Path, p);
  EXPECT_EQ(info.Rate, 48000);
  EXPECT_EQ(info.Channels, 2);
  EXPECT_EQ(info.Format, "PCM");
  EXPECT_FALSE(info.Realtime);
  EXPECT_FALSE(dynamic_cast<ErrorReporter&>(**src).Err());
  ASSERT_TRUE((*src)->Start());
  ASSERT_TRUE((*src)->Start());  // a second start does nothing
  auto blocks = drain((*src)->Frames());
  std::vector<size_t> sizes;
  for (const auto& b : blocks) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{960, 960, 960, 960, 80}));
  // Blocks handed out without copying stay valid after Stop and after the
  // source is gone.
  ASSERT_TRUE((*src)->Stop());
  src->reset();
  const auto want = audio::Convert(ReadFile(p).value(), "x.wav").value().Mono48k;
  size_t i = 0;
  for (const auto& b : blocks)
    for (float v : b.Samples()) ASSERT_EQ(v, float(want[i++]));
  EXPECT_EQ(i, want.size());
}

TEST_F(FileSourceTest, PacedReplayKeepsToTheAudioClock) {
  const std::string p = writeWav("paced.wav", 9600);  // 0.2 s
  auto src = NewFileSource(p, true);
  ASSERT_TRUE(src);
  EXPECT_TRUE(HasSuffix(dynamic_cast<InfoReporter&>(**src).Info().Detail, "，按实时速度回放"));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*src)->Start());
  int64_t sent = 0;
  while (auto b = (*src)->Frames().Recv()) {
    const auto at = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(at + 2ms, std::chrono::nanoseconds(sent * 1'000'000'000 / 48000)) << sent;
    sent += int64_t(b->size());
  }
  EXPECT_EQ(sent, 9600);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 179ms);  // the last block starts at 180 ms
  EXPECT_TRUE((*src)->Stop());
}

TEST_F(FileSourceTest, StopBeforeStartAndStopDuringReplay) {
  const std::string p = writeWav("a.wav", 48000);
  auto src = NewFileSource(p, false);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Stop());
  ASSERT_TRUE((*src)->Stop());
  EXPECT_FALSE((*src)->Frames().Recv());  // closed
  auto st = (*src)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "live: 音源已停止，不能重新启动");

  // A reader that stops taking blocks: Stop ends the producer at its wait.
  auto paced = NewFileSource(p, true);
  ASSERT_TRUE(paced);
  ASSERT_TRUE((*paced)->Start());
  ASSERT_TRUE((*paced)->Frames().Recv());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*paced)->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_LE(drain((*paced)->Frames()).size(), 2u);
}

// From now on this process can make no thread, as at the system's thread
// limit: a clone of a thread fails with EAGAIN, and clone3, whose flags a
// filter cannot read, with ENOSYS, which sends the C library to clone.
// False when the filter cannot be installed.
bool denyThreads() {
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the flags' low word
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(FileSourceTest, AStartWithoutItsThreadFailsAndStopReturnsAtOnce) {
  auto src = NewFileSource(writeWav("a.wav", 4800), true);
  ASSERT_TRUE(src);
  // In a child process, where the filter stays. A Stop that waits for the
  // task that never ran is ended by the alarm.
  EXPECT_EXIT(
      {
        auto fail = [](const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          _exit(1);
        };
        if (!denyThreads()) fail("no seccomp filter");
        alarm(5);
        auto st = (*src)->Start();
        if (st) fail("the start succeeded");
        if (st.error().Text() != "live: 启动音源任务失败: pthread_create: resource temporarily unavailable")
          fail(st.error().Text());
        if (!(*src)->Stop()) fail("the stop failed");
        if ((*src)->Frames().Recv()) fail("the queue is open");
        auto again = (*src)->Start();
        if (again || again.error().Text() != "live: 音源已停止，不能重新启动") fail("started after the stop");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileSourceTest, RefusedFiles) {
  auto empty = NewFileSource("", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "live: 音频文件路径为空");

  auto missing = NewFileSource(dir / "none.wav", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "读取音频文件失败: open " + dir / "none.wav" + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Only regular files: a directory and a FIFO (which would block a reader) are refused.
  auto d = NewFileSource(dir.path(), false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "读取音频文件失败: " + dir.path() + " 不是普通文件");
  const std::string fifo = dir / "pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto f = NewFileSource(fifo, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "读取音频文件失败: " + fifo + " 不是普通文件");

  // Larger than the limit: refused before anything is read (a sparse file).
  const std::string big = dir / "big.wav";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(kMaxReplayFileBytes + 1)), 0);
  ::close(fd);
  auto b = NewFileSource(big, false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), Sprintf("读取音频文件失败: %s 太大（%d 字节，上限 %d 字节）", big,
                                      kMaxReplayFileBytes + 1, kMaxReplayFileBytes));

  // Not audio: the converter's error unchanged.
  const std::string txt = dir / "notes.txt";
  ASSERT_TRUE(WriteFile(txt, "hello"));
  auto t = NewFileSource(txt, false);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), audio::ErrUnsupportedAudio())) << t.error().Text();

  // 944 bytes at 1 Hz used to become 43.2 million samples to replay.
  auto slow = NewFileSource(std::string(CW_TESTDATA_DIR) + "/audio/audio-amplification-1hz-900frames.wav", false);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "音频采样率 1 Hz 过低（最低 4000 Hz）");
}

FakeEndpoint endpoint(std::string id, std::string name) {
  FakeEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.mix = capture::testing::FloatStereo48k();
  return e;
}

FakePacket tonePacket(uint32_t frames, float v) {
  FakePacket p;
  p.frames = frames;
  p.data = capture::testing::FloatBytes(std::vector<float>(frames * 2, v));
  return p;
}

class CaptureSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fa->SetEndpoints({endpoint("hdmi", "HDMI"), endpoint("spk", "Speakers")});
    fa->SetDefaults("spk", "spk");
  }
  std::shared_ptr<FakeAudio> fa = FakeAudio::Make();
};

TEST_F(CaptureSourceTest, DescribesItsEndpoint) {
  auto src = NewCaptureSource(fa->Factory(), "");
  ASSERT_TRUE(src) << src.error().Text();
  auto info = dynamic_cast<InfoReporter&>(**src).Info();
  EXPECT_EQ(info.Kind, "capture");
  EXPECT_EQ(info.Device, "Speakers（默认端点）");
  EXPECT_EQ(info.Detail, "PulseAudio loopback [1] Speakers（默认端点） · 混音格式 " + info.Format + " → 48000 Hz 单声道");
  EXPECT_EQ(info.Rate, 48000);
  EXPECT_EQ(info.Channels, 2);
  EXPECT_TRUE(info.Realtime);
  EXPECT_EQ(info.Seconds, 0);
  auto [note, skipped] = dynamic_cast<StreamNoteReporter&>(**src).StreamNote();
  EXPECT_EQ(note, "");
  EXPECT_TRUE(skipped.empty());

  auto hdmi = NewCaptureSource(fa->Factory(), "hdm");
  ASSERT_TRUE(hdmi);
  EXPECT_EQ(dynamic_cast<InfoReporter&>(**hdmi).Info().Device, "HDMI");

  auto none = NewCaptureSource(fa->Factory(), "nothing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), capture::ErrNoMatchingEndpoint()));
}

// A reader that falls behind: 32 converted blocks wait, later ones are
// dropped and counted; the capture thread is never held up.
TEST_F(CaptureSourceTest, SlowReaderLosesBlocksInsteadOfDelayingCapture) {
  auto src = NewCaptureSource(fa->Factory(), "");
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Start());
  for (int i = 0; i < 40; ++i) fa->Push(tonePacket(480, float(i) / 64.0f));
  auto& drops = dynamic_cast<DropReporter&>(**src);
  ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->PacketsLeft() == 0 && drops.Dropped() == 8; })) << drops.Dropped();
  for (int i = 0; i < 32; ++i) {
    auto b = (*src)->Frames().Recv();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 480u);
    EXPECT_EQ(b->Samples()[0], float(wav::ClampInt16(double(float(i) / 64.0f))) * 0x1p-15f) << i;
  }
  ASSERT_TRUE((*src)->Stop());
  EXPECT_TRUE(drain((*src)->Frames()).empty());
  EXPECT_FALSE(dynamic_cast<ErrorReporter&>(**src).Err());  // closing by Stop is no error
  EXPECT_TRUE(cw::testing::WaitFor([&] { return fa->LiveClients() == 0 && fa->LiveBackends() == 0; }));
}

// Audio that arrives after the run started is timed by when it played:
// its first 200 ms came 400 ms into the run, so position 0 played 200 ms
// after the start, and every tick's time says so.
TEST_F(CaptureSourceTest, TicksAreTimedByTheAudioNotTheRunsStart) {
  auto src = NewCaptureSource(fa->Factory(), "");
  ASSERT_TRUE(src);
  std::vector<Tick> ticks;
  auto e = New(*src, nullptr, [&](const Tick& t) { ticks.push_back(t); }, nullptr, Options{});
  ASSERT_TRUE(e);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread late([&, fa = fa] {
    std::this_thread::sleep_for(400ms);
    fa->Push(tonePacket(9600, 0.25f));
    for (int i = 0; i < 10; ++i) fa->Push(tonePacket(960, 0.25f));
    ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->PacketsLeft() == 0; }));
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  EXPECT_TRUE((*e)->Run(ctx));
  late.join();
  ASSERT_FALSE(ticks.empty());
  const auto started = (*e)->Stats().StartedAt;
  for (const auto& t : ticks) {
    const auto origin = t.Time - std::chrono::nanoseconds(t.AudioTime.ns) - started;
    EXPECT_GE(origin, 200ms) << t.AudioTime.ns;
    EXPECT_LE(origin, 300ms) << t.AudioTime.ns;
  }
}

TEST_F(CaptureSourceTest, StopBeforeStartClosesTheQueue) {
  auto src = NewCaptureSource(fa->Factory(), "");
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Stop());
  ASSERT_TRUE((*src)->Stop());
  EXPECT_FALSE((*src)->Frames().Recv());
  auto st = (*src)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "live: 采集源已停止，不能重新启动");
  EXPECT_TRUE(cw::testing::WaitFor([&] { return fa->LiveClients() == 0; }));
}

// A lost device: the queued blocks reach the engine, then the run ends with
// the stream's error.
TEST_F(CaptureSourceTest, DeviceLossEndsTheRunAfterTheQueuedAudio) {
  for (int i = 0; i < 3; ++i) fa->Push(tonePacket(960, 0.25f));
  FakePacket lost;
  lost.sizeErr = capture::BackendError(capture::code::kDeviceInvalidated, "stream on spk.monitor: Entity killed");
  fa->Push(lost);
  auto src = NewCaptureSource(fa->Factory(), "");
  ASSERT_TRUE(src);
  auto e = New(*src, nullptr, nullptr, nullptr, Options{});
  ASSERT_TRUE(e);
  auto st = (*e)->Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(capture::CodeOf(st.error()), capture::code::kDeviceInvalidated);
  EXPECT_NE(st.error().Text().find("Entity killed"), std::string::npos);
  EXPECT_EQ((*e)->Stats().Samples, 3 * 960);
  EXPECT_TRUE(cw::testing::WaitFor([&] { return fa->LiveClients() == 0; }));
}

}  // namespace
}  // namespace cw::live
