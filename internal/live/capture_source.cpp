// The capture source: a loopback stream's 16-bit interleaved blocks mixed
// to mono, scaled and resampled to 48 kHz on a converter task, handed on
// without waiting so that a slow reader loses blocks instead of delaying
// the capture.
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/capture/stream.h"
#include "internal/live/source.h"
#include "internal/live/sources_internal.h"

namespace cw::live {

streamConverter newStreamConverter(int64_t rate, int64_t channels) {
  streamConverter c;
  c.srcRate = rate > 0 ? rate : 48000;
  c.dstRate = 48000;
  c.channels = channels > 0 ? channels : 1;
  c.ratio = double(c.srcRate) / 48000.0;
  return c;
}

std::vector<float> streamConverter::convert(std::span<const int16_t> block) {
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
    n += F;
    prev = m[size_t(F - 1)];
    return m;
  }
  std::vector<float> out;
  out.reserve(size_t(double(F) / ratio) + 2);
  for (;;) {
    const double p = double(k) * ratio;
    const int64_t i = int64_t(p);
    if (i + 1 > n + F - 1) break;
    const float a = i < n ? prev : m[size_t(i - n)];
    const float b = m[size_t(i + 1 - n)];
    const float f = float(p - double(i));
    out.push_back(a * (1 - f) + b * f);
    ++k;
  }
  n += F;
  prev = m[size_t(F - 1)];
  return out;
}

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseWait = 2s;
constexpr auto kPumpWait = 2s;

// Everything the converter task touches. The task and a close task left
// running after a time-out each hold it (and with it the stream) by shared
// ownership, so a late task never touches freed memory.
struct captureState {
  std::shared_ptr<capture::Stream> st;
  streamConverter conv;
  BlockQueue ch{32};
  std::stop_source quit;
  Signal done;
  std::mutex mu;  // err, started, dropped, stopCalled
  std::optional<Error> err;
  bool started = false;
  bool stopCalled = false;
  int64_t dropped = 0;
};

void pump(std::shared_ptr<captureState> s) {
  for (;;) {
    if (s->quit.stop_requested()) break;
    auto b = s->st->Read();
    if (!b) {
      if (!Is(b.error(), capture::ErrStreamClosed())) {
        std::lock_guard lk(s->mu);
        if (!s->err) s->err = b.error();
      }
      break;
    }
    auto m = s->conv.convert(*b);
    if (m.empty()) continue;
    if (!s->ch.TrySend(Block(std::move(m)))) {
      if (s->quit.stop_requested()) break;
      std::lock_guard lk(s->mu);
      s->dropped++;
    }
  }
  s->st->Close();
  s->ch.Close();
  s->done.Raise();
}

class captureSource final : public FrameSource,
                            public DropReporter,
                            public ErrorReporter,
                            public InfoReporter,
                            public StreamNoteReporter {
 public:
  explicit captureSource(std::shared_ptr<capture::Stream> st) : s(std::make_shared<captureState>()) {
    s->conv = newStreamConverter(st->Format.SampleRate, st->Format.Channels);
    s->st = std::move(st);
  }
  ~captureSource() override { (void)Stop(); }

  BlockQueue& Frames() override { return s->ch; }

  Status Start() override {
    std::lock_guard lk(s->mu);
    if (s->stopCalled) return Fail("live: 采集源已停止，不能重新启动");
    if (s->started) return {};
    s->started = true;
    std::thread(pump, s).detach();
    return {};
  }

  Status Stop() override {
    bool started;
    {
      std::lock_guard lk(s->mu);
      started = s->started;
      if (!s->stopCalled) {
        s->stopCalled = true;
        s->quit.request_stop();
        if (!started) s->ch.Close();
      }
    }
    auto closed = std::make_shared<Signal>();
    std::thread([st = s->st, closed] {
      st->Close();
      closed->Raise();
    }).detach();
    closed->WaitFor(kCloseWait);
    if (started) s->done.WaitFor(kPumpWait);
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

Result<FrameSourcePtr> NewCaptureSource(const capture::BackendFactory& backend, const std::string& device) {
  auto st = capture::OpenStream(backend, device);
  if (!st) return Fail(st.error());
  return FrameSourcePtr(std::make_shared<captureSource>(std::move(*st)));
}

Result<FrameSourcePtr> NewCaptureSource(const std::string& device) {
  return NewCaptureSource(capture::PlatformBackend(), device);
}

}  // namespace cw::live
