// The PulseAudio backend: sinks are the render endpoints (ID = sink name,
// name = its description), the default sink is the default of both roles,
// and loopback records the sink's monitor source. Each backend owns its own
// pa_mainloop, driven only by the thread that made it (another thread may
// only interrupt its wait for packets); every wait for the server is
// bounded, and after a time-out the connection is given up so that later
// calls fail at once instead of waiting again.
#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/capture/backend.h"
#include "internal/capture/capture_internal.h"

namespace cw::capture {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto kServerWait = std::chrono::seconds(5);

uint32_t codeForPulse(int err, uint32_t fallback) {
  switch (err) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
      return code::kServiceNotRunning;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return code::kDeviceInvalidated;
    case PA_ERR_BUSY:
      return code::kDeviceInUse;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return code::kAccessDenied;
    case PA_ERR_TIMEOUT:
      return code::kTimeout;
    case PA_ERR_NOTSUPPORTED:
      return code::kUnsupportedFormat;
    case PA_ERR_INTERNAL:
    case PA_ERR_MODINITFAILED:
    case PA_ERR_IO:
    case PA_ERR_PROTOCOL:
    case PA_ERR_VERSION:
      return code::kEndpointCreateFailed;
    default:
      return fallback;
  }
}

Error pulseError(std::string_view call, int err, uint32_t fallback = code::kFail) {
  return BackendError(codeForPulse(err, fallback), Sprintf("%s: %s", call, pa_strerror(err)));
}

struct sinkInfo {
  std::string name, description, monitor;
  pa_sample_spec spec{};
};

// The mainloop and the context of one thread.
class connection {
 public:
  connection() : ml_(pa_mainloop_new()) {
    if (ml_) pa_mainloop_set_poll_func(ml_, pollFn, this);
  }
  ~connection() {
    dropContext();
    if (ml_) pa_mainloop_free(ml_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool ok() const { return ml_ != nullptr; }
  pa_context* ctx() const { return ctx_; }

  Status ensureReady() {
    if (dead_) return Fail(*dead_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    dropContext();
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "cobblewisp");
    if (!ctx_) return Fail(BackendError(code::kFail, "pa_context_new: out of memory"));
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Error e = pulseError("pa_context_connect", pa_context_errno(ctx_), code::kServiceNotRunning);
      dropContext();
      return Fail(e);
    }
    auto st = waitFor([&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!st) {
      giveUp("pa_context_connect");
      return Fail(*dead_);
    }
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      Error e = pulseError("pa_context_connect", pa_context_errno(ctx_), code::kServiceNotRunning);
      dropContext();
      return Fail(e);
    }
    return {};
  }

  // Runs the mainloop until done() holds; false after kServerWait.
  template <class F>
  bool waitFor(F done) {
    const auto deadline = clock::now() + kServerWait;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(ml_, int(std::min<int64_t>(left.count(), 100000))) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Runs the mainloop once, sleeping until the server sends something, the
  // wait is interrupted or `left` has passed; false when the loop failed.
  bool sleepOnce(std::chrono::microseconds left) {
    sleeping_ = true;
    int r = pa_mainloop_prepare(ml_, int(std::clamp<int64_t>(left.count(), 0, 1000000)));
    if (r >= 0) r = pa_mainloop_poll(ml_);
    sleeping_ = false;
    if (r >= 0) r = pa_mainloop_dispatch(ml_);
    return r >= 0;
  }
  // From any thread: the current or next sleepOnce returns at once.
  void interrupt() {
    woken_.store(true);
    pa_mainloop_wakeup(ml_);
  }
  bool takeWake() { return woken_.exchange(false); }

  // Dispatches what is pending without waiting.
  void pump() {
    for (int i = 0; i < 64; ++i) {
      if (pa_mainloop_iterate(ml_, 0, nullptr) <= 0) break;
    }
  }

  // Waits for an operation; the error names `call`.
  Status finish(pa_operation* op, std::string_view call) {
    if (!op) return Fail(pulseError(call, pa_context_errno(ctx_)));
    const bool done = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) {
      giveUp(call);
      return Fail(*dead_);
    }
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      return Fail(pulseError(call, pa_context_errno(ctx_), code::kServiceNotRunning));
    }
    return {};
  }

  void giveUp(std::string_view call) {
    dead_ = BackendError(code::kTimeout, Sprintf("%s: no answer from the audio server within %v", call,
                                                 cw::Duration(kServerWait)));
  }

 private:
  void dropContext() {
    if (!ctx_) return;
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // The mainloop's poll: an interrupt that came before the poll began
  // (pa_mainloop_wakeup's byte may already have been read) ends the sleep
  // at once instead of being lost.
  static int pollFn(pollfd* fds, unsigned long n, int timeoutMs, void* u) {
    auto* c = static_cast<connection*>(u);
    if (c->sleeping_ && c->woken_.load()) return 0;
    return ::poll(fds, n, timeoutMs);
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::optional<Error> dead_;
  bool sleeping_ = false;  // inside sleepOnce: only its poll is cut short
  std::atomic<bool> woken_{false};
};

// The stream format for a WAVEFORMATEX record; nullopt when PulseAudio has
// no such sample format.
std::optional<pa_sample_spec> specFor(const SampleFormat& f) {
  pa_sample_spec s{};
  if (f.Float && f.BitsPerSample == 32) s.format = PA_SAMPLE_FLOAT32LE;
  else if (!f.Float && f.BitsPerSample == 16) s.format = PA_SAMPLE_S16LE;
  else if (!f.Float && f.BitsPerSample == 24) s.format = PA_SAMPLE_S24LE;
  else if (!f.Float && f.BitsPerSample == 32) s.format = PA_SAMPLE_S32LE;
  else if (!f.Float && f.BitsPerSample == 8) s.format = PA_SAMPLE_U8;
  else return std::nullopt;
  if (f.Channels < 1 || f.Channels > PA_CHANNELS_MAX || f.SampleRate < 1 || f.SampleRate > PA_RATE_MAX) {
    return std::nullopt;
  }
  s.channels = uint8_t(f.Channels);
  s.rate = uint32_t(f.SampleRate);
  if (!pa_sample_spec_valid(&s)) return std::nullopt;
  return s;
}

class pulseClient final : public AudioClient {
 public:
  pulseClient(std::shared_ptr<connection> c, sinkInfo sink) : c_(std::move(c)), sink_(std::move(sink)) {}
  ~pulseClient() override {
    unwatch();
    dropStream();
  }

  cw::Result<std::vector<uint8_t>> GetMixFormat() override {
    const pa_sample_spec& s = sink_.spec;
    if (!pa_sample_spec_valid(&s)) {
      return Fail(BackendError(code::kUnsupportedFormat, Sprintf("invalid sample spec of sink %s", sink_.name)));
    }
    int64_t bits = 16;
    bool isFloat = false;
    switch (s.format) {
      case PA_SAMPLE_FLOAT32LE:
      case PA_SAMPLE_FLOAT32BE: bits = 32; isFloat = true; break;
      case PA_SAMPLE_S24LE:
      case PA_SAMPLE_S24BE: bits = 24; break;
      case PA_SAMPLE_S32LE:
      case PA_SAMPLE_S32BE:
      case PA_SAMPLE_S24_32LE:
      case PA_SAMPLE_S24_32BE: bits = 32; break;
      case PA_SAMPLE_U8: bits = 8; break;
      default: bits = 16; break;  // 16-bit, a-law and mu-law come as 16-bit PCM
    }
    return buildFormat(s.rate, s.channels, bits, isFloat);
  }

  Status Initialize(const std::vector<uint8_t>& format, std::chrono::microseconds fragment) override {
    if (stream_) return Fail(BackendError(code::kInvalidArg, "pa_stream_connect_record: stream already connected"));
    auto f = mixFormat(format);
    if (!f) return Fail(BackendError(code::kUnsupportedFormat, Sprintf("pa_stream_new: %v", f.error())));
    auto spec = specFor(*f);
    if (!spec) {
      return Fail(BackendError(code::kUnsupportedFormat,
                               Sprintf("pa_stream_new: no PulseAudio sample format for %s", f->String())));
    }
    if (auto st = c_->ensureReady(); !st) return st;
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec->channels, PA_CHANNEL_MAP_WAVEEX);
    stream_ = pa_stream_new(c_->ctx(), "cobblewisp loopback", &*spec, &map);
    if (!stream_) return Fail(pulseError("pa_stream_new", pa_context_errno(c_->ctx()), code::kUnsupportedFormat));
    frameBytes_ = pa_frame_size(&*spec);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(pa_bytes_per_second(&*spec));  // the 1 s buffer
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(std::max<int64_t>(fragment.count(), 1000)), &*spec));
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, sink_.monitor.c_str(), &attr, flags) < 0) {
      Error e = pulseError(Sprintf("pa_stream_connect_record(%s)", sink_.monitor), pa_context_errno(c_->ctx()),
                           code::kUnsupportedFormat);
      dropStream();
      return Fail(e);
    }
    const bool settled = c_->waitFor([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) {
      c_->giveUp(Sprintf("pa_stream_connect_record(%s)", sink_.monitor));
      dropStream();
      return c_->ensureReady();  // reports the time-out
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      Error e = pulseError(Sprintf("pa_stream_connect_record(%s)", sink_.monitor), pa_context_errno(c_->ctx()),
                           code::kUnsupportedFormat);
      dropStream();
      return Fail(e);
    }
    return {};
  }

  cw::Result<uint32_t> GetBufferSize() override {
    if (!stream_) return Fail(BackendError(code::kInvalidArg, "pa_stream_get_buffer_attr: stream not connected"));
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_);
    if (!a) return Fail(pulseError("pa_stream_get_buffer_attr", pa_context_errno(c_->ctx())));
    return uint32_t(a->maxlength / frameBytes_);
  }

  Status Start() override {
    counted_ = false;
    return cork(0);
  }
  Status Stop() override { return cork(1); }

  // What is already queued here is handed out before the server is asked
  // for more, so a pass over a packet dispatches the connection once, when
  // the queue has run dry, not on every call (each libpulse call also costs
  // a getpid). The first count after a start takes in all that has come:
  // the capture loop dates the stream's first audio by it.
  cw::Result<uint32_t> GetNextPacketSize() override {
    if (held_) {
      if (auto st = alive(false); !st) return Fail(st.error());
      return uint32_t(heldBytes_ / frameBytes_);
    }
    if (stream_ && counted_) {
      if (auto n = readable(); n && *n > 0) {
        if (auto st = alive(false); !st) return Fail(st.error());
        return *n;
      }
    }
    if (auto st = alive(); !st) return Fail(st.error());
    auto n = readable();
    if (!n) return Fail(pulseError("pa_stream_readable_size", pa_context_errno(c_->ctx())));
    if (*n > 0) counted_ = true;
    return *n;
  }

  cw::Result<Packet> GetBuffer() override {
    if (auto st = alive(false); !st) return Fail(st.error());
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      return Fail(pulseError("pa_stream_peek", pa_context_errno(c_->ctx())));
    }
    if (bytes == 0) {
      // Nothing queued yet: what the server has sent may wait undispatched.
      if (auto st = alive(); !st) return Fail(st.error());
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        return Fail(pulseError("pa_stream_peek", pa_context_errno(c_->ctx())));
      }
    }
    if (bytes == 0) return Fail(BackendError(code::kBufferEmpty, "pa_stream_peek: no data"));
    held_ = true;
    heldBytes_ = bytes;
    Packet p;
    p.data = static_cast<const uint8_t*>(data);  // null: a hole in the record stream
    p.bytes = data ? bytes : 0;
    p.frames = uint32_t(bytes / frameBytes_);
    return p;
  }

  Status WaitPacket(std::chrono::milliseconds timeout) override {
    if (!stream_) return Fail(BackendError(code::kInvalidArg, "pa_stream: not connected"));
    const auto deadline = clock::now() + timeout;
    while (!c_->takeWake() && !due()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      if (left.count() <= 0 || !c_->sleepOnce(left)) break;
    }
    return {};
  }

  void Interrupt() override { c_->interrupt(); }

  Status WatchDefault(const std::string& expected) override {
    CW_TRY(c_->ensureReady());
    pa_context* ctx = c_->ctx();
    watch_.emplace(expected);
    // Changes of the default sink come as server events; each is answered
    // by asking the server which sink is the default now. Subscribed
    // before the first question, so that no change falls between them.
    pa_context_set_subscribe_callback(
        ctx,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
          auto* self = static_cast<pulseClient*>(u);
          if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && self->watch_->event())
            self->askDefault();
        },
        this);
    CW_TRY(c_->finish(pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr), "pa_context_subscribe"));
    if (watch_->event()) askDefault();
    if (!query_) return Fail(pulseError("pa_context_get_server_info", pa_context_errno(ctx)));
    if (!c_->waitFor([&] { return !watch_->asking(); })) {
      c_->giveUp("pa_context_get_server_info");
      return c_->ensureReady();
    }
    return {};
  }

  Status ReleaseBuffer(uint32_t) override {
    if (!held_) return {};
    held_ = false;
    heldBytes_ = 0;
    if (pa_stream_drop(stream_) < 0) return Fail(pulseError("pa_stream_drop", pa_context_errno(c_->ctx())));
    return {};
  }

 private:
  // Dispatches pending server messages (unless told not to) and reports a
  // stream or connection that has ended (a removed sink fails the stream:
  // PA_STREAM_DONT_MOVE).
  Status alive(bool dispatch = true) {
    if (!stream_) return Fail(BackendError(code::kInvalidArg, "pa_stream: not connected"));
    if (dispatch) c_->pump();
    const auto cs = pa_context_get_state(c_->ctx());
    if (!PA_CONTEXT_IS_GOOD(cs)) {
      return Fail(pulseError("pa_context", pa_context_errno(c_->ctx()), code::kServiceNotRunning));
    }
    const auto ss = pa_stream_get_state(stream_);
    if (ss != PA_STREAM_READY) {
      int err = pa_context_errno(c_->ctx());
      if (err == PA_OK) err = PA_ERR_KILLED;
      return Fail(pulseError(Sprintf("stream on %s", sink_.monitor), err, code::kDeviceInvalidated));
    }
    if (watch_ && !watch_->changedTo().empty()) {
      return Fail(BackendError(code::kDeviceInvalidated,
                               Sprintf("default sink changed from %s to %s", watch_->expected(), watch_->changedTo())));
    }
    return {};
  }

  // Whole frames in the stream's local queue; nullopt when the stream
  // cannot say (it has failed).
  std::optional<uint32_t> readable() const {
    const size_t n = pa_stream_readable_size(stream_);
    if (n == size_t(-1)) return std::nullopt;
    return uint32_t(n / frameBytes_);
  }

  // A packet is pending, or the stream or the connection has ended, or the
  // default has changed: what the capture loop must look at.
  bool due() {
    if (held_) return true;
    if (pa_context_get_state(c_->ctx()) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return true;
    if (watch_ && !watch_->changedTo().empty()) return true;
    const auto n = readable();
    return !n || *n > 0;
  }

  // Sends the question for the default sink; its answer goes to the watch,
  // which may ask again at once.
  void askDefault() {
    query_ = pa_context_get_server_info(
        c_->ctx(),
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<pulseClient*>(u);
          if (self->query_) pa_operation_unref(self->query_);
          self->query_ = nullptr;
          if (self->watch_->answer(i && i->default_sink_name ? i->default_sink_name : "")) self->askDefault();
        },
        this);
    if (!query_) watch_->unsent();
  }

  void unwatch() {
    if (!watch_) return;
    watch_.reset();
    if (query_) {
      pa_operation_cancel(query_);
      pa_operation_unref(query_);
      query_ = nullptr;
    }
    if (c_->ctx()) pa_context_set_subscribe_callback(c_->ctx(), nullptr, nullptr);
  }

  Status cork(int b) {
    if (auto st = alive(); !st) return st;
    struct result {
      bool done = false;
      int ok = 0;
    } r;
    pa_operation* op = pa_stream_cork(
        stream_, b,
        [](pa_stream*, int success, void* u) {
          auto* r = static_cast<result*>(u);
          r->done = true;
          r->ok = success;
        },
        &r);
    if (auto st = c_->finish(op, "pa_stream_cork"); !st) return st;
    if (!r.ok) return Fail(pulseError("pa_stream_cork", pa_context_errno(c_->ctx())));
    return {};
  }

  void dropStream() {
    if (!stream_) return;
    if (held_) pa_stream_drop(stream_);
    held_ = false;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  std::shared_ptr<connection> c_;
  sinkInfo sink_;
  pa_stream* stream_ = nullptr;
  size_t frameBytes_ = 1;
  bool held_ = false;
  size_t heldBytes_ = 0;
  bool counted_ = false;  // audio was counted since the start
  // The default-sink watch (since WatchDefault) and its open question.
  std::optional<defaultWatch> watch_;
  pa_operation* query_ = nullptr;
};

class pulseBackend final : public Backend {
 public:
  explicit pulseBackend(std::shared_ptr<connection> c) : c_(std::move(c)) {}

  cw::Result<std::vector<EndpointEntry>> EnumRenderEndpoints() override {
    CW_TRY(c_->ensureReady());
    std::vector<sinkInfo> sinks;
    pa_operation* op = pa_context_get_sink_info_list(
        c_->ctx(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          if (eol || !i) return;
          sinkInfo s;
          s.name = i->name ? i->name : "";
          s.description = i->description ? i->description : "";
          s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
          s.spec = i->sample_spec;
          static_cast<std::vector<sinkInfo>*>(u)->push_back(std::move(s));
        },
        &sinks);
    CW_TRY(c_->finish(op, "pa_context_get_sink_info_list"));
    listing_ = sinks;
    std::vector<EndpointEntry> out;
    for (const auto& s : sinks) out.push_back({s.name, s.description});
    return out;
  }

  cw::Result<std::string> DefaultEndpointID(Role) override {
    CW_TRY(c_->ensureReady());
    std::string name;
    pa_operation* op = pa_context_get_server_info(
        c_->ctx(),
        [](pa_context*, const pa_server_info* i, void* u) {
          if (i && i->default_sink_name) *static_cast<std::string*>(u) = i->default_sink_name;
        },
        &name);
    CW_TRY(c_->finish(op, "pa_context_get_server_info"));
    if (name.empty()) return Fail(BackendError(code::kNotFound, "pa_context_get_server_info: no default sink"));
    return name;
  }

  cw::Result<std::unique_ptr<AudioClient>> Activate(size_t position) override {
    if (position >= listing_.size()) {
      return Fail(BackendError(code::kInvalidArg, Sprintf("sink position %d not in the listing", position)));
    }
    CW_TRY(c_->ensureReady());
    struct lookup {
      std::optional<sinkInfo> sink;
      int err = PA_OK;
    } l;
    const std::string& name = listing_[position].name;
    pa_operation* op = pa_context_get_sink_info_by_name(
        c_->ctx(), name.c_str(),
        [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
          auto* l = static_cast<lookup*>(u);
          if (eol < 0) l->err = pa_context_errno(c);
          if (eol || !i) return;
          sinkInfo s;
          s.name = i->name ? i->name : "";
          s.description = i->description ? i->description : "";
          s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
          s.spec = i->sample_spec;
          l->sink = std::move(s);
        },
        &l);
    CW_TRY(c_->finish(op, "pa_context_get_sink_info_by_name"));
    if (!l.sink) {
      return Fail(pulseError(Sprintf("pa_context_get_sink_info_by_name(%s)", name), l.err == PA_OK ? PA_ERR_NOENTITY : l.err,
                             code::kDeviceInvalidated));
    }
    return std::unique_ptr<AudioClient>(std::make_unique<pulseClient>(c_, std::move(*l.sink)));
  }

 private:
  std::shared_ptr<connection> c_;
  std::vector<sinkInfo> listing_;
};

}  // namespace

std::string ServerChoice() {
  const char* v = std::getenv("PULSE_SERVER");
  if (!v || !*v) return "";
  return std::string("PULSE_SERVER=") + v;
}

BackendFactory PlatformBackend() {
  return []() -> cw::Result<std::unique_ptr<Backend>> {
    auto c = std::make_shared<connection>();
    if (!c->ok()) return Fail(BackendError(code::kFail, "pa_mainloop_new: out of memory"));
    return std::unique_ptr<Backend>(std::make_unique<pulseBackend>(std::move(c)));
  };
}

}  // namespace cw::capture
