// The live routes: the hub's state, start and stop, the render endpoints
// for the device choice, and the server-sent event stream that follows the
// session.
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/capture/capture.h"
#include "internal/server/answers.h"
#include "internal/server/handlers.h"
#include "internal/server/live_hub.h"
#include "internal/server/route_bodies.h"

namespace cw::server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPingEvery = std::chrono::seconds(15);

struct DeviceDTO {
  const capture::Device& d;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("index", d.Index)
        .Field("name", d.Name)
        .Field("id", d.ID)
        .Field("default", d.Default)
        .Field("defaultComms", d.DefaultComms)
        .EndObject();
  }
};

// The render endpoints; the capturer is closed on every way out.
Result<std::vector<capture::Device>> listRenderDevices() {
  auto c = capture::New();
  if (!c) return Fail(c.error());
  ScopeExit closeCapturer([&] { (void)(*c)->Close(); });
  return (*c)->Enumerate();
}

std::string frame(const sseMessage& m) { return "event: " + m.event + "\ndata: " + *m.data + "\n\n"; }

// What one stream's pull function keeps between calls.
struct streamState {
  int step = 0;  // 0 retry, 1 hello, 2 state, 3 messages
  bool running = false;
  bool ending = false;
  Clock::time_point nextPing;
};

}  // namespace

void handleLive(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed(w, "GET");
  writeJSON(w, 200, s.live().state());
}

void handleLiveStart(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST") return methodNotAllowed(w, "POST");
  auto body = readBody(r, kJSONLimit);
  if (!body) return writeError(w, 400, "读取请求体失败: " + body.error().Text());
  LiveConfig cfg;
  if (auto st = readJSON(*body, true, [&](json::Decoder& d) { return cfg.Decode(d); }); !st)
    return writeError(w, 400, st.error().Text());
  if (auto st = s.live().start(cfg); !st) return writeError(w, Is(st.error(), ErrLiveRunning()) ? 409 : 400,
                                                            st.error().Text());
  writeJSON(w, 200, s.live().state());
}

void handleLiveStop(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST") return methodNotAllowed(w, "POST");
  writeJSON(w, 200, s.live().stop());
}

void handleLiveDevices(Server&, Resp& w, const Req& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed(w, "GET");
  auto devices = listRenderDevices();
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Key("devices").BeginArray();
    if (devices)
      for (const auto& d : *devices) DeviceDTO{d}.WriteJSON(j);
    j.EndArray();
    if (!devices) j.Field("error", devices.error().Text());
    j.EndObject();
  });
}

void handleLiveStream(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed(w, "GET");
  // The stream runs after this handler has returned: it holds the hub.
  std::shared_ptr<liveHub> hub = s.live().shared_from_this();
  liveSubPtr sub = r.Method() == "HEAD" ? nullptr : hub->subscribe();  // the head alone: no subscriber
  if (r.Method() != "HEAD" && !sub) {
    w.Header().Set("Retry-After", "1");
    return writeError(w, 503, Sprintf("实时事件流的连接已满（最多 %d 个），请稍后再试", kMaxStreamClients));
  }
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  if (!sub) return w.Send(200, "");
  auto st = std::make_shared<streamState>();
  auto pull = [hub, sub, st](http::StreamIO& io) -> http::StreamStep {
    switch (st->step) {
      case 0:
        st->step = 1;
        return http::StreamStep::Data("retry: 1000\n\n");
      case 1:
        st->step = 2;
        return http::StreamStep::Data(frame(hub->hello(&st->running)));
      case 2: {
        st->step = 3;
        st->nextPing = Clock::now() + kPingEvery;
        json::Writer j;
        j.BeginObject().Field("running", st->running).EndObject();
        return http::StreamStep::Data(frame({"state", std::make_shared<const std::string>(j.Text())}));
      }
    }
    for (;;) {
      if (st->ending) return http::StreamStep::End();
      // Whatever is queued goes out in one piece.
      std::string out;
      while (auto m = sub->ch.TryRecv()) out += frame(*m);
      if (!out.empty()) return http::StreamStep::Data(std::move(out));
      if (sub->ch.Closed()) return http::StreamStep::End();
      sub->waiting = true;
      if (sub->ch.Size() > 0 || sub->ch.Closed()) continue;  // came before the flag was up
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(st->nextPing - Clock::now());
      switch (io.Wait(&sub->wake, std::max(left, std::chrono::milliseconds(0)))) {
        case http::WaitResult::Woken:
          continue;
        case http::WaitResult::Timeout:
          st->nextPing += kPingEvery;
          return http::StreamStep::Data(": ping\n\n");
        case http::WaitResult::ClientGone:
          return http::StreamStep::Abort();
        case http::WaitResult::Stopping: {
          // The server is going away: what is queued (the session's last
          // "state" among it) still goes out, then the stream ends at once.
          st->ending = true;
          std::string rest;
          while (auto m = sub->ch.TryRecv()) rest += frame(*m);
          if (rest.empty()) return http::StreamStep::End();
          return http::StreamStep::Data(std::move(rest));
        }
      }
    }
  };
  w.SendStream(200, std::move(pull), [hub, sub] { hub->unsubscribe(sub); });
}

}  // namespace cw::server
