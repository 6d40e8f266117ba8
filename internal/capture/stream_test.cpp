// The streaming capture over the scripted backend: blocks, drops, the end
// of a stream and its release.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/capture/capture_internal.h"
#include "internal/base/testing.h"
#include "internal/capture/fake_backend.h"
#include "internal/capture/stream.h"
#include "internal/wav/wav.h"

namespace cw::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudio;
using testing::FakeEndpoint;
using testing::FakePacket;

FakeEndpoint ep(std::string id, std::string name) {
  FakeEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.mix = testing::FloatStereo48k();
  return e;
}

FakePacket tone(uint32_t frames, float v, uint32_t flags = 0) {
  FakePacket p;
  p.frames = frames;
  p.flags = flags;
  p.data = testing::FloatBytes(std::vector<float>(frames * 2, v));
  return p;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fa->SetEndpoints({ep("a", "Speakers")});
    fa->SetDefaults("a", "a");
  }
  // After a stream is gone, nothing of it is left.
  void expectReleased() {
    EXPECT_EQ(fa->LiveClients(), 0);
    EXPECT_EQ(fa->LiveBackends(), 0);
    EXPECT_EQ(fa->Stopped(), fa->Started());
  }
  std::shared_ptr<FakeAudio> fa = FakeAudio::Make();
};

TEST_F(StreamTest, BlocksFollowThePackets) {
  fa->Push(tone(4, 0.5f));
  fa->Push(tone(3, 0.9f, kFlagSilent));  // full length of zeros, not a gap
  FakePacket gap = tone(2, 0.5f);
  gap.nullData = true;
  fa->Push(gap);
  FakePacket none;  // zero frames: no block
  none.reportSize = 1;
  fa->Push(none);
  FakePacket empty;  // an empty buffer: no block, no error
  empty.reportSize = 1;
  empty.bufferEmpty = true;
  fa->Push(empty);
  fa->Push(tone(1, -1.0f));
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Device.ID, "a");
  EXPECT_EQ((*s)->Format, (SampleFormat{0xFFFE, 48000, 2, 32, true, true}));
  EXPECT_EQ((*s)->Note, "");
  EXPECT_TRUE((*s)->Skipped.empty());
  std::vector<Block> want = {Block(8, 16384), Block(6, 0), Block(4, 0), Block(2, -32768)};
  for (const auto& w : want) {
    auto b = (*s)->Read();
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b, w);
  }
  EXPECT_EQ((*s)->Dropped(), 0);
  (*s)->Close();
  (*s)->Close();
  auto after = (*s)->Read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameValue(ErrStreamClosed()));
  EXPECT_FALSE((*s)->Err());  // a closed stream is no error of the stream
  expectReleased();
}

// The first audio's wall time: when it was seen, less what was then
// waiting (here 100 ms of it); none before any audio came.
TEST_F(StreamTest, TheFirstAudioIsTimedByWhatWasWaiting) {
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s) << s.error().Text();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*s)->FirstAudioAt());
  const SysTime pushed = Now();
  fa->Push(tone(4800, 0.5f));
  fa->Push(tone(480, 0.5f));
  ASSERT_TRUE((*s)->Read());
  const SysTime read = Now();
  auto at = (*s)->FirstAudioAt();
  ASSERT_TRUE(at);
  EXPECT_GE(*at, pushed - 100ms);
  EXPECT_LE(*at, read - 100ms);
  ASSERT_TRUE((*s)->Read());
  EXPECT_EQ((*s)->FirstAudioAt(), at);  // later audio leaves it
  (*s)->Close();
  expectReleased();
}

TEST_F(StreamTest, FullQueueDropsNewBlocks) {
  for (int i = 0; i < 40; ++i) fa->Push(tone(1, float(i) / 64.0f));
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->PacketsLeft() == 0 && (*s)->Dropped() == 8; }))
      << "dropped " << (*s)->Dropped();
  // The first 32 are kept, in order.
  for (int i = 0; i < 32; ++i) {
    auto b = (*s)->Read();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0], wav::ClampInt16(double(float(i) / 64.0f))) << i;
  }
  (*s)->Close();
  expectReleased();
}

TEST_F(StreamTest, DeviceLossEndsAfterTheQueuedBlocks) {
  for (int i = 0; i < 3; ++i) fa->Push(tone(2, 0.5f));
  FakePacket lost;
  lost.sizeErr = BackendError(code::kDeviceInvalidated, "stream on speakers.monitor: Entity killed");
  fa->Push(lost);
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->LiveBackends() == 0; }));  // the thread has ended
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->Read()) << i;
  const std::string want =
      "capture: endpoint invalidated during capture (device removed or default device changed): stream on "
      "speakers.monitor: Entity killed";
  auto e = (*s)->Read();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), want);
  EXPECT_EQ(CodeOf(e.error()), code::kDeviceInvalidated);
  ASSERT_TRUE((*s)->Err());
  EXPECT_EQ((*s)->Err()->Text(), want);
  EXPECT_EQ((*s)->Read().error().Text(), want);
  expectReleased();
}

TEST_F(StreamTest, EndWithoutErrorIsNotClosed) {
  FakePacket last = tone(1, 0.5f);
  last.releaseErr = BackendError(code::kFail, "drop");
  fa->Push(last);
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  auto e = (*s)->Read();  // the release failure discards the block
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "pa_stream_drop failed: drop");
  EXPECT_FALSE(Is(e.error(), ErrStreamClosed()));
}

TEST_F(StreamTest, StartFailureReachesTheFirstRead) {
  auto e = ep("a", "Speakers");
  e.startErr = BackendError(code::kFail, "pa_stream_cork: Bad state");
  fa->SetEndpoints({e});
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  auto r = (*s)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pa_stream_cork(0) failed: pa_stream_cork: Bad state");
  EXPECT_EQ((*s)->Err()->Text(), r.error().Text());
  (*s)->Close();
  expectReleased();
}

TEST_F(StreamTest, OpenFailuresLeaveNothingRunning) {
  auto s = OpenStream(fa->Factory(), "no such");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "capture: no render endpoint matches the given name: \"no such\"");
  expectReleased();
  fa->SetFactoryError(BackendError(code::kFail, "pa_mainloop_new: out of memory"));
  auto f = OpenStream(fa->Factory(), "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "pa_context_new failed: pa_mainloop_new: out of memory");
}

TEST_F(StreamTest, SkippedEndpointsAndNote) {
  auto bad = ep("x", "HDMI");
  bad.activateErr = BackendError(code::kDeviceInvalidated, "gone\nmore");
  fa->SetEndpoints({bad, ep("a", "Speakers")});
  fa->SetDefaults("x", "x");
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Device.ID, "a");
  ASSERT_EQ((*s)->Skipped.size(), 1u);
  EXPECT_EQ((*s)->Skipped[0].String(), "[0] HDMI：pa_context_get_sink_info_by_name 失败: gone");
  EXPECT_TRUE((*s)->Note.starts_with("端点 [0] HDMI 打不开，已改用 [1] Speakers：\n")) << (*s)->Note;
}

TEST_F(StreamTest, CloseWakesAWaitingReader) {
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s);
  const pid_t reader = cw::testing::ThreadID();
  std::thread closer([&] {
    EXPECT_TRUE(cw::testing::WaitFor([&] { return cw::testing::ThreadAsleep(reader); }));
    (*s)->Close();
  });
  auto r = (*s)->Read();
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStreamClosed()) || Is(r.error(), ErrStreamEnded())) << r.error().Text();
  expectReleased();
}

// Switching outputs ends a stream of the default choice with the loss of
// its endpoint, after what it had queued; a stream of a named endpoint goes on.
TEST_F(StreamTest, DefaultChangeEndsOnlyTheDefaultChoice) {
  fa->SetEndpoints({ep("a", "Speakers"), ep("b", "Headphones")});
  {
    auto s = OpenStream(fa->Factory(), "");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Device.ID, "a");
    fa->Push(tone(2, 0.5f));
    ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->PacketsLeft() == 0; }));
    fa->ChangeDefaults("b", "b");
    ASSERT_TRUE((*s)->Read());
    auto e = (*s)->Read();
    ASSERT_FALSE(e);
    EXPECT_EQ(CodeOf(e.error()), code::kDeviceInvalidated);
    EXPECT_EQ(e.error().Text(),
              "capture: endpoint invalidated during capture (device removed or default device changed): fake: the "
              "default endpoint changed");
  }
  expectReleased();
  {
    auto s = OpenStream(fa->Factory(), "Headphones");
    ASSERT_TRUE(s);
    fa->ChangeDefaults("a", "a");
    fa->Push(tone(3, 0.25f));
    auto b = (*s)->Read();
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->size(), 6u);
    EXPECT_FALSE((*s)->Err());
  }
  expectReleased();
}

// The watch of a default choice compares every answer with the endpoint the
// choice was made on; an event that comes while a question is open is
// asked about again, so that the last change always counts.
TEST(DefaultWatchTest, EveryChangeIsAskedAboutAndCompared) {
  struct step {
    char what;         // 'e' an event, 'a' an answer
    std::string said;  // the answer's default
    bool ask;          // whether a question is to be sent now
  };
  struct row {
    const char* name;
    std::vector<step> steps;
    std::string changedTo;
  };
  const std::vector<row> rows = {
      {"the same default", {{'e', "", true}, {'a', "a", false}}, ""},
      {"another default", {{'e', "", true}, {'a', "b", false}}, "b"},
      {"no default is no change", {{'e', "", true}, {'a', "", false}}, ""},
      // The first answer was given before the second change: a second
      // question finds it.
      {"a change while asking", {{'e', "", true}, {'e', "", false}, {'a', "a", true}, {'a', "b", false}}, "b"},
      {"several events, one more question",
       {{'e', "", true}, {'e', "", false}, {'e', "", false}, {'a', "a", true}, {'a', "a", false}},
       ""},
      // Away and back between two answers still ends the capture: what it
      // recorded in between was another output's.
      {"a change that is undone", {{'e', "", true}, {'a', "b", false}, {'e', "", true}, {'a', "a", false}}, "b"},
  };
  for (const auto& r : rows) {
    defaultWatch w("a");
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const step& st = r.steps[i];
      const bool ask = st.what == 'e' ? w.event() : w.answer(st.said);
      EXPECT_EQ(ask, st.ask) << r.name << ", step " << i;
      EXPECT_EQ(w.asking(), st.what == 'e' || ask) << r.name << ", step " << i;
    }
    EXPECT_FALSE(w.asking()) << r.name;
    EXPECT_EQ(w.changedTo(), r.changedTo) << r.name;
    EXPECT_EQ(w.expected(), "a");
  }
  defaultWatch w("a");
  ASSERT_TRUE(w.event());
  w.unsent();  // a question that could not be sent leaves nothing open
  EXPECT_FALSE(w.asking());
  EXPECT_TRUE(w.event());
}

// A change of the default after the endpoint was chosen, before the capture
// began to watch, ends the capture too.
TEST_F(StreamTest, ADefaultChangeBeforeTheWatchEndsTheStream) {
  auto a = ep("a", "Speakers");
  FakeAudio* audio = fa.get();
  a.accept = [audio](const SampleFormat&) {
    audio->ChangeDefaults("b", "b");
    return true;
  };
  fa->SetEndpoints({a, ep("b", "Headphones")});
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Device.ID, "a");
  fa->Push(tone(2, 0.5f));
  auto e = (*s)->Read();
  ASSERT_FALSE(e) << "a block of the old output came";
  EXPECT_EQ(CodeOf(e.error()), code::kDeviceInvalidated) << e.error().Text();
  (*s)->Close();
  expectReleased();
}

// The capture thread sleeps until the server delivers, and a close wakes
// it: here the server never ends a wait by itself.
TEST_F(StreamTest, TheCaptureThreadSleepsUntilAudioOrClose) {
  fa->SetWaitsWithoutLimit(true);
  auto s = OpenStream(fa->Factory(), "");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->Waiting() == 1; })) << "the capture thread never waited";
  fa->Push(tone(3, 0.5f));
  auto b = (*s)->Read();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->size(), 6u);
  ASSERT_TRUE(cw::testing::WaitFor([&] { return fa->Waiting() == 1; }));
  auto closing = std::async(std::launch::async, [&] { (*s)->Close(); });
  const bool closed = cw::testing::WaitFor(
      [&] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  fa->SetWaitsWithoutLimit(false);  // lets a thread that was not woken go
  closing.get();
  EXPECT_TRUE(closed) << "the close did not wake the capture thread";
  expectReleased();
}

// The pieces the endpoint delivers: short ones unless a stream asks for long.
TEST_F(StreamTest, TheStreamAsksForItsPieceSize) {
  {
    auto s = OpenStream(fa->Factory(), "");
    ASSERT_TRUE(s) << s.error().Text();
  }
  {
    auto s = OpenStream(fa->Factory(), "", StreamOptions{.Fragment = 100ms});
    ASSERT_TRUE(s) << s.error().Text();
  }
  EXPECT_EQ(fa->InitializeFragments(), (std::vector<std::chrono::microseconds>{10ms, 100ms}));
  expectReleased();
}

}  // namespace
}  // namespace cw::capture
