// The live hub: the one live recognition session of the management server.
// It prepares the session's fingerprint index, opens the frame source, runs
// the live engine on a task of its own, hands the per-item thresholds to the
// engine's match engine, turns ticks and hits into the records the page
// shows, keeps the newest 50 hits, forwards hits to the overlay and offers
// every message to the subscribers of the live event stream.
//
// Threading: every operation may be called from any thread. One lock guards
// the hub's fields; it is never held while preparing an index, opening or
// stopping a source, running an engine, reading the library store, calling
// a hook or the overlay, logging or writing to a client. Delivery to a
// subscriber never waits: a full queue loses the message and counts it.
// Ownership: the server owns the hub through a shared pointer; a session's
// task shares it, so a task abandoned by a forced stop may end after the
// server has gone (the server detaches itself first, see detach).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/session.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/http/response.h"
#include "internal/index/index.h"
#include "internal/library/library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/match/engine.h"
#include "internal/server/live_dto.h"
#include "internal/server/overlay_bridge.h"

namespace cw::server {

class Server;

// The start request of a live session (JSON keys "device", "library",
// "wav", "realtime", "topN", "tickMs").
struct LiveConfig {
  std::string Device;   // endpoint name fragment for capture
  std::string Library;  // library file; empty: the open store's file
  std::string WAV;      // a WAV or MP3 file replayed instead of capturing
  bool Realtime = false;  // replay at real-time speed
  int TopN = 0;         // ranking length per tick; 0 or less: 8
  int TickMs = 0;       // tick interval in ms; 0 or less: 50

  // Reads the members present; a member of the wrong type is an error.
  Status Decode(json::Decoder& d);
};

// "实时识别已经在运行（先 POST /api/live/stop）": a start while a session runs
// or is being prepared.
const Error& ErrLiveRunning();

// One message of the event stream. The payload is encoded once for all
// subscribers; one that cannot be encoded is {"error":"无法序列化"}.
struct sseMessage {
  std::string event;
  std::shared_ptr<const std::string> data;  // compact JSON
};

// The most subscribers of the event stream at once.
inline constexpr size_t kMaxStreamClients = 32;

// One subscriber of the event stream: a queue of 64 messages and the
// wake-up its stream waits on. The queue is closed when it is removed.
// The reader sets waiting before it sleeps (and looks at the queue once
// more); a producer wakes it only then, so a reader that is still busy
// costs the producer no wake-up.
struct liveSub {
  Channel<sseMessage> ch{64};
  http::Wakeup wake;
  std::atomic<bool> waiting{false};
};
using liveSubPtr = std::shared_ptr<liveSub>;

// A per-item threshold handed to a new session's match engine.
using itemThreshold = app::itemThreshold;

class liveHub : public std::enable_shared_from_this<liveHub> {
 public:
  explicit liveHub(Server* owner);
  ~liveHub();
  liveHub(const liveHub&) = delete;
  liveHub& operator=(const liveHub&) = delete;

  // Starts a session; ErrLiveRunning while one runs or is being prepared.
  Status start(const LiveConfig& cfg);
  // Cancels the session and waits for its task at most 4 s, then ends it
  // by force; never fails.
  LiveStateDTO stop();
  // Records a start failure (or the error that ended a session).
  void fail(const Error& err);
  LiveStateDTO state();
  LiveConfig currentConfig();
  bool runningNow();
  int tickMs();  // of the last start request; 50 when not above 0
  int topN();    // of the last start request; 8 when not above 0
  // Passes a changed item threshold to a running session's match engine.
  void setThreshold(const std::string& id, double threshold);
  void setOverlaySink(std::shared_ptr<OverlayBridge> bridge);

  // The index of a library file (empty: the open store's), loaded or
  // rebuilt with the server's parameters. The file must exist: a path that
  // names none is refused rather than created.
  Result<app::SessionIndex> indexFor(const std::string& library);
  std::vector<itemThreshold> thresholds(const index::IndexPtr& ix, const std::string& libPath);

  // The engine's callbacks.
  void onTick(const live::Tick& t);
  void onEvent(const match::Event& ev);
  TickDTO tickToDTO(const live::Tick& t);
  EventDTO eventToDTO(const match::Event& ev);
  // The item's display hints as the label cache holds them (none for an
  // item it does not know).
  std::vector<library::DisplayHint> hintsFor(const std::string& id);
  std::string formatHitName(const std::string& id, const std::string& name, int64_t limit);
  void showOnOverlay(const std::shared_ptr<OverlayBridge>& bridge, const match::Event& ev, const EventDTO& rec);

  // The event stream's subscribers: null when kMaxStreamClients are.
  liveSubPtr subscribe();
  void unsubscribe(const liveSubPtr& sub);
  void send(const std::vector<liveSubPtr>& list, std::string_view event,
            const std::function<void(json::Writer&)>& payload);
  void publish(std::string_view event, const std::function<void(json::Writer&)>& payload);

  // The "hello" message of a new stream, read under the lock; *running
  // gets the running flag it shows.
  sseMessage hello(bool* running);

  // Reads every item's hints and hint pictures from the store into the
  // label cache. A session's ticks and hits read only the cache, which this
  // refreshes every second on a thread of its own, so that a library save
  // holding the store's lock never holds up the engine's task.
  void refreshLabels();

  // Called by the server as it goes away: cancels the session and waits
  // for callbacks that use the server; a task still running afterwards
  // neither reads the server nor calls its hooks.
  void detach();

 private:
  struct session;  // one claimed session's engine, cancellation and end signal
  class waker;     // wakes sleeping stream readers off the producers' threads

  // The steps of start, in their order.
  Status claimStart(const LiveConfig& req);
  Result<live::FrameSourcePtr> openSource(const LiveConfig& req);
  Result<std::shared_ptr<live::Engine>> makeEngine(const LiveConfig& req, const app::SessionIndex& prep,
                                                  const live::FrameSourcePtr& src);
  std::string beginSession(bool& claimed, const std::shared_ptr<live::Engine>& engine,
                           const app::SessionIndex& prep);
  void runSession(std::shared_ptr<session> ses, uint64_t g);
  std::vector<liveSubPtr> subscriberList();  // under mu
  void sendEncoded(const std::vector<liveSubPtr>& list, const sseMessage& msg);
  // Runs f with the server while it is attached; false when it has gone.
  template <class F>
  bool withServer(F&& f) {
    std::shared_lock lk(srvMu);
    if (!srv) return false;
    f(*srv);
    return true;
  }

  std::shared_mutex srvMu;  // guards srv against detach
  Server* srv;

  std::mutex mu;  // the hub lock; guards every field below
  std::shared_ptr<live::Engine> eng;
  std::function<void()> cancel;
  std::shared_ptr<Signal> done;
  uint64_t gen = 0;
  bool running = false;
  bool preparing = false;  // a start holds the claim between its check and the session's claim
  LiveConfig cfg;
  live::SourceInfo srcInfo;
  std::string libPath;
  std::string idxPath;
  index::IndexPtr ix;
  SysTime startedAt{};
  live::Stats stats;
  std::shared_ptr<const TickDTO> lastTick;
  std::deque<std::shared_ptr<const EventDTO>> events;  // newest first, at most 50
  int64_t eventN = 0;
  int64_t degrades = 0;
  std::set<liveSubPtr> subs;
  std::string lastErr;
  std::shared_ptr<OverlayBridge> overlay;

  // What a hit label and a hit record need of one item.
  struct itemLabel {
    std::vector<library::DisplayHint> hints;
    std::vector<library::SharedBytes> pictures;  // by hint position; empty: none
    SysTime updatedAt{};
  };
  using labelMap = std::map<std::string, itemLabel>;
  std::shared_ptr<const labelMap> labelsNow();
  std::mutex labelMu;  // guards labels only; never held while reading the store
  std::shared_ptr<const labelMap> labels = std::make_shared<const labelMap>();

  std::unique_ptr<waker> waker_;  // last: it goes first, before the subscribers
};

// The frame source of a start request without a starter of its own: a file
// replay when the trimmed "wav" is not empty, else loopback capture.
Result<live::FrameSourcePtr> defaultLiveSource(const LiveConfig& cfg);
// The index's parameter fingerprint; without one, that of the default parameters.
std::string fingerprintOf(const index::IndexPtr& ix);
// Shows one hit on the server's overlay: grid cards when "showAll" is on and
// the item has hints, else one card with the label.
// The hint pictures come from the store, or from pictures when given.
void showOverlayHit(Server& s, const std::string& id, const std::string& name,
                    const std::vector<library::DisplayHint>& hints, double score,
                    const std::vector<library::SharedBytes>* pictures = nullptr);

}  // namespace cw::server
