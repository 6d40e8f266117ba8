// The streaming capture: a capture thread that owns the endpoint and
// queues one block per packet, and the reader side of the stream.
#include "internal/capture/stream.h"

#include <chrono>
#include <stop_token>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/capture/capture_internal.h"

namespace cw::capture {

namespace {

struct streamHandshake {
  Device dev;
  SampleFormat format;
  std::string note;
  std::vector<EndpointFailure> skipped;
  std::optional<Error> err;
};

struct loopback {
  Device dev;
  SampleFormat mix;
  std::unique_ptr<AudioClient> iac;
  int64_t bytesPer = 0;
  std::optional<Error> err;
  bool started = false;

  void fail(const Error& e) {
    if (!err) err = e;
  }
  void stop() {
    if (started && iac) (void)iac->Stop();
    started = false;
  }
  void releaseCOM() { iac.reset(); }
};

}  // namespace

const Error& ErrStreamClosed() {
  static const Error e = Error::Sentinel("capture: stream is closed");
  return e;
}
const Error& ErrStreamEnded() {
  static const Error e = Error::Sentinel("capture: stream ended");
  return e;
}

struct Stream::Shared {
  Channel<Block> queue{32};
  Channel<streamHandshake> handshake{1};
  std::stop_source quit;
  Signal done;
  std::atomic<int64_t> drops{0};
  std::mutex errMu;  // threadErr, firstAudio
  std::optional<Error> threadErr;  // set before the queue closes
  std::optional<SysTime> firstAudio;  // set before the first block is queued

};

bool defaultWatch::event() {
  if (asking_) {
    again_ = true;
    return false;
  }
  asking_ = true;
  return true;
}

bool defaultWatch::answer(std::string_view defaultNow) {
  asking_ = false;
  if (changed_.empty() && !defaultNow.empty() && defaultNow != expected_) changed_ = std::string(defaultNow);
  if (!again_) return false;
  again_ = false;
  asking_ = true;
  return true;
}

namespace {

// The longest sleep of an idle capture thread: a server that delivers
// nothing (a suspended sink) costs one wakeup a second.
constexpr auto kIdleWait = std::chrono::seconds(1);

// The endpoint a default choice was made on: the one opened, unless the
// default itself failed to open and another was taken instead.
std::string chosenDefault(const Device& opened, const std::vector<EndpointFailure>& skipped) {
  if (!opened.Default)
    for (const auto& f : skipped)
      if (f.Device.Default) return f.Device.ID;
  return opened.ID;
}

// Takes one packet; no block (and no error) when the packet had no frames.
cw::Result<std::optional<Block>> packet(loopback& lb) {
  auto p = lb.iac->GetBuffer();
  if (!p) {
    const uint32_t c = CodeOf(p.error());
    if (c == code::kBufferEmpty) return std::optional<Block>();
    if (c == code::kDeviceInvalidated) return Fail(invalidatedError(p.error()));
    return Fail(Errorf("pa_stream_peek failed: %w", p.error()));
  }
  std::optional<Block> block;
  if (p->frames > 0 && lb.mix.Channels > 0) {
    Block b;
    const int64_t n = int64_t(p->frames) * lb.mix.Channels;
    if ((p->flags & kFlagSilent) || !p->data) {
      appendZeros(b, n);
    } else {
      appendPacket(b, p->data, p->bytes, n, p->frames, lb.bytesPer, lb.mix);
    }
    if (!b.empty()) block = std::move(b);
  }
  if (auto st = lb.iac->ReleaseBuffer(p->frames); !st) {
    return Fail(Errorf("pa_stream_drop failed: %w", st.error()));
  }
  return block;
}

cw::Result<loopback> openLoopback(loopbackCapturer& c, const std::string& name, std::string* note,
                                  std::vector<EndpointFailure>* skipped) {
  std::vector<loopbackCapturer::skippedEndpoint> failed;
  auto s = c.openFirstEndpoint(name, &failed);
  if (!s) return Fail(s.error());
  loopback lb;
  lb.dev = (*s)->dev;
  lb.mix = (*s)->mix;
  lb.bytesPer = (*s)->bytesPer;
  lb.iac = std::move((*s)->iac);
  *note = (*s)->note(failed);
  (*s)->release();
  *skipped = endpointFailures(failed);
  return lb;
}

// The capture loop: sleeps until packets are pending, then queues them
// all; ends at quit or at the first error (recorded).
void captureLoop(Stream::Shared& sh, loopback& lb) {
  bool seen = false;  // the first audio's time is taken
  for (;;) {
    if (sh.quit.stop_requested()) break;
    auto n = lb.iac->GetNextPacketSize();
    if (!n) {
      lb.fail(packetSizeError(n.error()));
      break;
    }
    if (*n == 0) {
      if (auto st = lb.iac->WaitPacket(kIdleWait); !st) {
        lb.fail(packetSizeError(st.error()));
        break;
      }
      continue;
    }
    if (!seen && lb.mix.SampleRate > 0) {
      // What waits now arrived while the thread slept, and was seen as it
      // came; its first sample played that long before now.
      seen = true;
      const auto waiting = std::chrono::nanoseconds(int64_t(*n) * 1000000000 / lb.mix.SampleRate);
      std::lock_guard lk(sh.errMu);
      sh.firstAudio = Now() - waiting;
    }
    bool end = false;
    while (!end) {
      auto more = lb.iac->GetNextPacketSize();
      if (!more) {
        lb.fail(packetSizeError(more.error()));
        end = true;
        break;
      }
      if (*more == 0) break;
      auto blk = packet(lb);
      if (!blk) {
        lb.fail(blk.error());
        end = true;
        break;
      }
      if (!*blk) continue;
      if (!sh.queue.TrySend(std::move(**blk))) {
        if (sh.quit.stop_requested()) {
          end = true;
          break;
        }
        sh.drops.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (end) break;
  }
}

void captureThread(std::shared_ptr<Stream::Shared> sh, BackendFactory factory, std::string name,
                   StreamOptions opts) {
  std::unique_ptr<loopbackCapturer> capturer;
  loopback lb;
  auto finish = [&] {
    lb.stop();
    lb.releaseCOM();
    if (capturer) capturer->Close();
    capturer.reset();
    if (lb.err) {
      std::lock_guard lk(sh->errMu);
      sh->threadErr = lb.err;
    }
    sh->queue.Close();
    sh->done.Raise();
  };
  auto handshakeErr = [&](const Error& e) {
    streamHandshake h;
    h.err = e;
    sh->handshake.TrySend(std::move(h));
    finish();
  };

  auto b = factory();
  if (!b) return handshakeErr(Errorf("pa_context_new failed: %w", b.error()));
  capturer = std::make_unique<loopbackCapturer>(std::move(*b));
  capturer->setFragment(opts.Fragment);
  streamHandshake h;
  auto opened = openLoopback(*capturer, name, &h.note, &h.skipped);
  if (!opened) return handshakeErr(opened.error());
  lb = std::move(*opened);
  // A stream asked for the default endpoint ends when the user switches
  // outputs, instead of going on recording the old one; a named endpoint
  // stays what was asked for.
  if (TrimSpace(name).empty()) {
    if (auto st = lb.iac->WatchDefault(chosenDefault(lb.dev, h.skipped)); !st)
      return handshakeErr(Errorf("pa_context_subscribe failed: %w", st.error()));
  }
  h.dev = lb.dev;
  h.format = lb.mix;
  sh->handshake.TrySend(std::move(h));

  if (auto st = lb.iac->Start(); !st) {
    lb.fail(Errorf("pa_stream_cork(0) failed: %w", st.error()));
    return finish();
  }
  lb.started = true;
  {
    // A close wakes the thread from its wait for packets.
    std::stop_callback wake(sh->quit.get_token(), [&lb] { lb.iac->Interrupt(); });
    captureLoop(*sh, lb);
  }
  finish();
}

}  // namespace

Stream::Stream(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

Stream::~Stream() {
  Close();
  if (thread_.joinable()) thread_.join();
}

cw::Result<std::shared_ptr<Stream>> OpenStream(const std::string& name, StreamOptions opts) {
  return OpenStream(PlatformBackend(), name, opts);
}

cw::Result<std::shared_ptr<Stream>> OpenStream(const BackendFactory& backend, const std::string& name,
                                               StreamOptions opts) {
  auto sh = std::make_shared<Stream::Shared>();
  std::thread t(captureThread, sh, backend, name, opts);
  auto h = sh->handshake.Recv();
  if (!h || h->err) {
    sh->quit.request_stop();
    sh->done.Wait();
    t.join();
    if (!h) return Fail(Error("capture: capture thread ended without opening an endpoint"));
    return Fail(*h->err);
  }
  std::shared_ptr<Stream> s(new Stream(sh, std::move(t)));
  s->Device = h->dev;
  s->Format = h->format;
  s->Note = h->note;
  s->Skipped = h->skipped;
  return s;
}

cw::Result<Block> Stream::Read() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrStreamClosed());
    if (err_) return Fail(*err_);
  }
  auto token = shared_->quit.get_token();
  auto b = shared_->queue.Recv(token);
  if (b) return std::move(*b);
  Error e = ErrStreamClosed();
  if (!token.stop_requested()) {
    std::lock_guard lk(shared_->errMu);
    e = shared_->threadErr ? *shared_->threadErr : ErrStreamEnded();
  }
  if (!Is(e, ErrStreamClosed())) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = e;
  }
  return Fail(e);
}

std::optional<Error> Stream::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

int64_t Stream::Dropped() const { return shared_->drops.load(std::memory_order_relaxed); }

std::optional<SysTime> Stream::FirstAudioAt() const {
  std::lock_guard lk(shared_->errMu);
  return shared_->firstAudio;
}

void Stream::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  shared_->quit.request_stop();
  shared_->done.Wait();
}

}  // namespace cw::capture
