// The capture source: a loopback stream's 16-bit interleaved blocks mixed
// to mono, scaled and resampled to 48 kHz on a converter task, handed on
// without waiting so that a slow reader loses blocks instead of delaying
// the capture.
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/audio/resample.h"
#include "internal/base/format.h"
#include "internal/capture/stream.h"
#include "internal/live/producer.h"
#include "internal/live/source.h"

namespace cw::live {

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseWait = 2s;
constexpr auto kPumpWait = 2s;

// Everything the converter task touches. The task and a close task left
// running after a time-out each hold it (and with it the stream) by shared
// ownership, so a late task never touches freed memory.
struct captureState {
  std::shared_ptr<capture::Stream> st;
  audio::StreamConverter conv;
  producerRun run{32};
  std::mutex mu;  // err, dropped
  std::optional<Error> err;
  int64_t dropped = 0;
};

void pump(std::shared_ptr<captureState> s) {
  for (;;) {
    if (s->run.quitting()) break;
    auto b = s->st->Read();
    if (!b) {
      if (!Is(b.error(), capture::ErrStreamClosed())) {
        std::lock_guard lk(s->mu);
        if (!s->err) s->err = b.error();
      }
      break;
    }
    auto m = s->conv.Convert(*b);
    if (m.empty()) continue;
    if (!s->run.frames.TrySend(Block(std::move(m)))) {
      if (s->run.quitting()) break;
      std::lock_guard lk(s->mu);
      s->dropped++;
    }
  }
  s->st->Close();
  s->run.ended();
}

class captureSource final : public FrameSource,
                            public DropReporter,
                            public ErrorReporter,
                            public InfoReporter,
                            public StreamNoteReporter,
                            public ClockReporter {
 public:
  explicit captureSource(std::shared_ptr<capture::Stream> st) : s(std::make_shared<captureState>()) {
    s->conv = audio::NewStreamConverter(st->Format.SampleRate, st->Format.Channels);
    s->st = std::move(st);
  }
  ~captureSource() override { (void)Stop(); }

  BlockQueue& Frames() override { return s->run.frames; }

  Status Start() override {
    return s->run.start("live: 采集源已停止，不能重新启动", [this] { std::thread(pump, s).detach(); });
  }

  Status Stop() override {
    const bool started = s->run.stop();
    auto closed = std::make_shared<Signal>();
    std::thread([st = s->st, closed] {
      st->Close();
      closed->Raise();
    }).detach();
    closed->WaitFor(kCloseWait);
    if (started) s->run.done().WaitFor(kPumpWait);
    return {};
  }

  int64_t Dropped() const override {
    int64_t d;
    {
      std::lock_guard lk(s->mu);
      d = s->dropped;
    }
    return d + s->st->Dropped();
  }

  std::optional<Error> Err() const override {
    std::lock_guard lk(s->mu);
    return s->err;
  }

  std::optional<SysTime> FirstAudioAt() const override { return s->st->FirstAudioAt(); }

  std::pair<std::string, std::vector<capture::EndpointFailure>> StreamNote() const override {
    return {s->st->Note, s->st->Skipped};
  }

  SourceInfo Info() const override {
    const auto& st = *s->st;
    std::string name = st.Device.Name;
    if (st.Device.Default) name += "（默认端点）";
    SourceInfo si;
    si.Kind = "capture";
    si.Detail = Sprintf("PulseAudio loopback [%d] %s · 混音格式 %s → 48000 Hz 单声道", st.Device.Index, name,
                        st.Format.String());
    si.Device = name;
    si.DeviceID = st.Device.ID;
    si.Rate = st.Format.SampleRate;
    si.Channels = st.Format.Channels;
    si.Format = st.Format.String();
    si.Realtime = true;
    return si;
  }

 private:
  std::shared_ptr<captureState> s;
};

}  // namespace

Result<FrameSourcePtr> NewCaptureSource(const capture::BackendFactory& backend, const std::string& device,
                                        capture::StreamOptions opts) {
  auto st = capture::OpenStream(backend, device, opts);
  if (!st) return Fail(st.error());
  return FrameSourcePtr(std::make_shared<captureSource>(std::move(*st)));
}

Result<FrameSourcePtr> NewCaptureSource(const std::string& device, capture::StreamOptions opts) {
  return NewCaptureSource(capture::PlatformBackend(), device, opts);
}

}  // namespace cw::live
