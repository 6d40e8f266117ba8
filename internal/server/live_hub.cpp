/*
 * Runs at most one live recognition session and fans its ticks, hits and state changes out to
 * stream subscribers and the overlay. A start claims the hub, prepares index, source and engine
 * without holding the lock, then hands the engine to a detached thread whose callbacks build
 * shared records and queue them. The mutex mu guards session state and the subscriber set, labelMu
 * guards the label map, and srvMu guards the pointer to the server, which detach clears. A
 * generation number tells a session that was forcibly abandoned that its results no longer count.
 */
#include "internal/server/live_hub.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "internal/app/durations.h"
#include "internal/app/library_path.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/server/server.h"
#include "internal/wav/wav.h"

namespace cw::server {
namespace {

// Bounds only the list of recent hits; the running total in eventN goes on counting.
constexpr size_t kKeptEvents = 50;
// How long stop waits for the engine's task before it abandons the session.
constexpr auto kStopWait = std::chrono::seconds(4);
// Edits to items' hints or pictures reach a running session within about this interval.
constexpr auto kLabelRefresh = std::chrono::seconds(1);
// Valid JSON in itself, so a client can still parse the message when encoding fails.
constexpr const char* kUnencodable = R"({"error":"无法序列化"})";

// A start request or a match may only name a library file that exists:
// opening a missing one would create it.
Status existingLibrary(const std::string& path) {
  CW_TRY(CheckPath(path));
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the library cannot exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(Sprintf("音效库文件 %s 不存在（不会新建库文件）", path));
    return Fail(ErrnoError("stat", path, errno));
  }
  // stat follows symbolic links, so a link to a regular file passes while a directory is refused.
  if (!S_ISREG(sb.st_mode)) return Fail(Sprintf("音效库 %s 不是普通文件", path));
  return {};
}

// Encodes once into an immutable shared string, so the queues of all subscribers can refer to the
// same text without a copy for each.
std::shared_ptr<const std::string> encode(const std::function<void(json::Writer&)>& payload) {
  json::Writer w;
  payload(w);
  auto text = w.Finish();
  return std::make_shared<const std::string>(text ? *text : std::string(kUnencodable));
}

// The tick interval and ranking length a request stands for.
int tickMsOf(const LiveConfig& c) { return c.TickMs > 0 ? c.TickMs : 50; }
// A zero or negative request stands for 8 here, and for 50 in tickMsOf. Both serve only what the
// hub reports; makeEngine passes the request's raw values on.
int topNOf(const LiveConfig& c) { return c.TopN > 0 ? c.TopN : 8; }

// Floor rounds towards the past, also for times before 1970, where a plain cast would round
// towards zero.
int64_t unixSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Lowercasing first lets one replacement cover both cases: "2X3" and "2x3" each give "2×3".
std::string gridLabel(const std::string& grid) { return ReplaceAll(ToLower(grid), "x", "×"); }

}  // namespace

const Error& ErrLiveRunning() {
  static const Error e = Error::Sentinel("实时识别已经在运行（先 POST /api/live/stop）");
  return e;
}

Status LiveConfig::Decode(json::Decoder& d) {
  // Each field is read before the status is looked at, so one check at the end covers the whole
  // request.
  d.Get("device", Device).Get("library", Library).Get("wav", WAV).Get("realtime", Realtime);
  d.Get("topN", TopN).Get("tickMs", TickMs);
  return d.status();
}

Result<live::FrameSourcePtr> defaultLiveSource(const LiveConfig& cfg) {
  return app::OpenSource({cfg.WAV, cfg.Realtime, {cfg.Device, false}, app::CaptureFailure::Return, ""});
}

// Without an index the fingerprint of the default parameters stands in, and an empty string if
// even that cannot be computed.
std::string fingerprintOf(const index::IndexPtr& ix) {
  if (ix) return ix->Fingerprint();
  auto fp = dsp::DefaultParams().Fingerprint();
  return fp ? *fp : std::string();
}

// Shows either one card per hint or a single plain hit. Pictures are matched to hints by position;
// a null pointer makes the function read them from the store, while a caller that already holds
// them avoids that read.
void showOverlayHit(Server& s, const std::string& id, const std::string& name,
                    const std::vector<library::DisplayHint>& hints, double score,
                    const std::vector<library::SharedBytes>* pictures) {
  std::shared_ptr<OverlayBridge> bridge = s.overlay();
  if (!bridge) return;
  const config::Config cfg = s.currentConfig();
  if (cfg.Overlay.ShowAll && !hints.empty()) {
    std::vector<library::SharedBytes> fromStore;
    // fromStore lives in the enclosing block because pictures may point at it until the cards are
    // built.
    if (!pictures) {
      if (auto item = s.hasStore() ? s.store().Get(id) : std::nullopt)
        for (size_t i = 0; i < hints.size(); i++) fromStore.push_back(item->HintIcon(int64_t(i)));
      pictures = &fromStore;
    }
    std::vector<OverlayCard> cards;
    // Fewer pictures than hints is allowed: with 3 hints and 1 picture, the last two cards get an
    // empty picture.
    for (size_t i = 0; i < hints.size(); i++)
      cards.push_back({gridLabel(hints[i].Grid), hints[i].Name, i < pictures->size() ? (*pictures)[i].str() : ""});
    bridge->ShowCards(id, score, cards);
    return;
  }
  // Reached when show-all is off or the item has no hints; an empty name falls back to the id.
  bridge->ShowHit(id, name.empty() ? id : name, score);
}

// ------------------------------------------------------------------ session

struct liveHub::session {
  std::shared_ptr<live::Engine> eng;
  Context ctx;
  // Raised once the session's task has stored its results. Shared, because stop and the label
  // thread wait on it after the hub may have dropped its own pointer.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
};

// Wakes sleeping stream readers on a thread of its own: waking a thread
// is a system call that costs the waker tens of microseconds on a virtual
// machine, which the engine's task should not pay once per subscriber.
// A producer hands over the list and wakes this thread only when it sleeps.
class liveHub::waker {
 public:
  waker() : th_([this] { run(); }) {}
  ~waker() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    // The lock is released before notify and join: run needs mu_ to see quit_ and leave, so
    // joining while holding it would deadlock.
    cv_.notify_one();
    th_.join();
  }
  void post(std::vector<liveSubPtr> subs) {
    {
      std::lock_guard lk(mu_);
      // Appends to what is already due, so posts made while the thread is busy merge into its next
      // batch.
      due_.insert(due_.end(), std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()));
    }
    cv_.notify_one();  // no system call while this thread is busy
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || !due_.empty(); });
      // Quitting is checked before the list, so wake-ups still due at destruction are dropped.
      if (quit_) return;
      std::vector<liveSubPtr> batch = std::move(due_);
      // A moved-from vector is only guaranteed to be valid, not empty, and the wait condition
      // relies on it being empty.
      due_.clear();
      // Waking happens without the lock, so post never waits for the system calls made here.
      lk.unlock();
      for (const auto& sub : batch) sub->wake.Notify();
      // Releases the subscribers before locking again, so that one whose last owner was this batch
      // is not destroyed under the lock.
      batch.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<liveSubPtr> due_;
  bool quit_ = false;
  // Must stay the last member: members are initialised in declaration order, and the thread starts
  // using the mutex, condition and list at once.
  std::thread th_;
};

liveHub::liveHub(Server* owner) : srv(owner), waker_(std::make_unique<waker>()) {}

// Closes the queues of subscribers still registered and wakes their readers, so that none sleeps
// on a hub that is gone. The waker is a member and still exists while this body runs.
liveHub::~liveHub() {
  std::lock_guard lk(mu);
  for (const auto& sub : subs) {
    sub->ch.Close();
    sub->wake.Notify();
  }
}

// Cancels a running session without waiting for it, then cuts the tie to the server. Work that
// goes through withServer afterwards finds no server, which lets an abandoned task end on its own.
void liveHub::detach() {
  std::function<void()> c;
  {
    std::lock_guard lk(mu);
    // Copied so that the call happens without mu, which the ending session needs in runSession.
    c = cancel;
  }
  if (c) c();
  std::unique_lock lk(srvMu);
  srv = nullptr;
}

// The order matters: the claim keeps other starts out while the slow steps run without mu, and the
// session only becomes visible in beginSession. A failure before that is recorded as the last
// error and leaves no session behind.
Status liveHub::start(const LiveConfig& req) {
  CW_TRY(claimStart(req));
  // The claim lasts until the session is claimed or this start returns
  // (also when something below throws).
  bool claimed = true;
  ScopeExit unclaim([&] {
    // claimed is tested under the same lock that beginSession clears it under. Once the session is
    // claimed, preparing may already belong to a later start and must not be reset here.
    std::lock_guard lk(mu);
    if (claimed) preparing = false;
  });
  auto failed = [&](const Error& err) {
    fail(err);
    return Fail(err);
  };

  Server& s = *srv;  // a request thread: the server outlives its requests
  auto prep = indexFor(req.Library);
  if (!prep) return failed(prep.error());
  if (prep->Rebuilt && !prep->Reason.empty()) s.logger().Printf("[live] 索引已自动重建：%s", prep->Reason);
  auto src = openSource(req);
  if (!src) return failed(src.error());
  auto engine = makeEngine(req, *prep, *src);
  if (!engine) return failed(engine.error());

  // Fills the label map before the engine's task exists, so even the first tick can show hints.
  refreshLabels();
  const std::string detail = beginSession(claimed, *engine, *prep);
  s.logger().Printf("[live] 开始: 源=%s 库=%s 索引=%s", detail, prep->Library, prep->Path);
  publish("state", [&](json::Writer& w) { w.BeginObject().Field("running", true).Field("source", detail).EndObject(); });
  return {};
}

// Refuses a start while a session runs or another start prepares one;
// otherwise takes the claim and clears what the last session left.
Status liveHub::claimStart(const LiveConfig& req) {
  std::lock_guard lk(mu);
  // preparing closes the gap in which a first start is still loading its index and running is not
  // yet true.
  if (running || preparing) return Fail(ErrLiveRunning());
  preparing = true;
  cfg = req;
  lastErr.clear();
  // Records of the last session go now, but its paths, index and start time stay until
  // beginSession replaces them, so a failed start still reports those.
  lastTick.reset();
  events.clear();
  eventN = 0;
  stats = live::Stats{};
  return {};
}

// The request's source: the server's own starter, else the default one.
Result<live::FrameSourcePtr> liveHub::openSource(const LiveConfig& req) {
  Server& s = *srv;
  return s.newLiveSource() ? s.newLiveSource()(req) : defaultLiveSource(req);
}

// The engine with the hub's callbacks, the server's audio feed and the
// session's thresholds. The live-state hook hears true before the engine
// is made and false when that fails (the source is stopped then).
Result<std::shared_ptr<live::Engine>> liveHub::makeEngine(const LiveConfig& req, const app::SessionIndex& prep,
                                                         const live::FrameSourcePtr& src) {
  Server& s = *srv;
  app::EngineSetup setup;
  setup.TopN = req.TopN;
  setup.TickMs = req.TickMs;
  setup.Params = prep.Params;
  // Callbacks hold a bare this; that is valid because the task running the engine owns a shared
  // pointer to the hub.
  setup.OnBlock = s.audioFeedFn();
  setup.OnTick = [this](const live::Tick& t) { onTick(t); };
  setup.OnEvent = [this](const match::Event& e) { onEvent(e); };
  setup.Thresholds = thresholds(prep.Index, prep.Library);
  const LiveHook hook = s.onLiveFn();
  // The hook hears true before anything can fail, so each failure from here on has to send the
  // matching false.
  if (hook) hook(true);
  auto made = app::NewEngine(src, prep.Index, setup);
  if (!made) {
    if (hook) hook(false);
    // No task will ever run this source, so it has to be stopped here. The result is ignored
    // because the engine's error is the one to report.
    if (src) (void)src->Stop();
    return Fail(made.error());
  }
  return made;
}

// Claims the session (its generation, engine and paths) and starts its
// task; the source's description.
std::string liveHub::beginSession(bool& claimed, const std::shared_ptr<live::Engine>& engine,
                                  const app::SessionIndex& prep) {
  auto ses = std::make_shared<session>();
  ses->eng = engine;
  // Built on the background context and not on the request's, so the session goes on after the
  // start request has been answered.
  auto [ctx, cancelFn] = Context::WithCancel(Context::Background());
  ses->ctx = ctx;
  uint64_t g;
  std::string detail;
  {
    std::lock_guard lk(mu);
    // Each session gets its own number, which its task carries as g to find out later whether it
    // is still the current one.
    g = ++gen;
    eng = engine;
    cancel = cancelFn;
    done = ses->done;
    running = true;
    // preparing and claimed change together with running under one lock, so no other start can
    // slip in between.
    preparing = false;
    claimed = false;
    ix = prep.Index;
    idxPath = prep.Path;
    libPath = prep.Library;
    srcInfo = engine->SourceInfo();
    startedAt = Now();
    detail = srcInfo.Detail;
  }
  // Detached: a task that a forced stop abandons may outlive the request
  // and the server; it holds the hub itself.
  std::thread([self = shared_from_this(), ses, g] { self->runSession(ses, g); }).detach();
  // Refreshes labels every second until done is raised: WaitFor returns false on a timeout and
  // true once the session has ended.
  std::thread([self = shared_from_this(), done = ses->done] {
    while (!done->WaitFor(kLabelRefresh)) self->refreshLabels();
  }).detach();
  return detail;
}

// Blocks in Run for the whole session, then stores the outcome, announces it, raises done and
// tells the hook. Only the current generation may touch hub state; an abandoned task skips
// straight to done.
void liveHub::runSession(std::shared_ptr<session> ses, uint64_t g) {
  const Status st = ses->eng->Run(ses->ctx);
  const std::string errText = st ? std::string() : st.error().Text();
  bool current;
  {
    std::lock_guard lk(mu);
    current = gen == g;
    if (current) {
      running = false;
      // The final counters are saved before the engine is let go, since state reads them from
      // stats afterwards.
      stats = ses->eng->Stats();
      eng.reset();
      cancel = nullptr;
      done.reset();
      if (!st) lastErr = errText;
    }
  }
  if (current) {
    publish("state", [&](json::Writer& w) {
      w.BeginObject().Field("error", errText).Field("running", false).EndObject();
    });
    withServer([&](Server& s) { s.logger().Printf("[live] 会话结束: %v", st ? std::string("<nil>") : errText); });
  }
  // Raised after the state is stored, so a stop that wakes here sees the finished session. Raised
  // for abandoned sessions too, because their label thread ends only on this signal.
  ses->done->Raise();
  withServer([&](Server& s) {
    const LiveHook hook = s.onLiveFn();
    if (!hook) return;
    // A superseded task may arrive after a new session has begun. It then sends false only if
    // nothing is running, so it cannot switch the hook off under the new session.
    bool call = current;
    if (!current) {
      std::lock_guard lk(mu);
      call = !running;
    }
    if (call) hook(false);
  });
}

// Cancels the session and waits for it up to kStopWait, then reports the state. Without a session
// it only reports. The handles are copied first because the ending task needs mu and clears the
// hub's own copies.
LiveStateDTO liveHub::stop() {
  std::function<void()> c;
  std::shared_ptr<Signal> d;
  std::shared_ptr<live::Engine> e;
  uint64_t g;
  {
    std::lock_guard lk(mu);
    c = cancel;
    d = done;
    e = eng;
    g = gen;
  }
  if (c) {
    c();
    if (!d->WaitFor(kStopWait)) {
      {
        std::lock_guard lk(mu);
        // Another stop or the task itself may have acted during the wait, so the generation is
        // checked again before it is forced on.
        if (gen == g) {
          // Moving the number on disowns the task. If g is 3, gen becomes 4; the late task
          // compares 4 with 3 and leaves the hub alone, and the next start takes 5.
          gen = g + 1;
          running = false;
          cancel = nullptr;
          done.reset();
          eng.reset();
          lastErr.clear();
        }
      }
      srv->logger().Print("[live] 停止超时，已强制结束会话");
    }
    std::lock_guard lk(mu);
    // Skipped after a forced stop, where gen has moved on, and when a newer session has taken
    // over.
    if (e && gen == g) stats = e->Stats();
    if (gen == g) running = false;
  }
  return state();
}

void liveHub::fail(const Error& err) {
  std::lock_guard lk(mu);
  lastErr = err.Text();
  running = false;
}

// Copies the hub's fields under mu in one go, so they fit together, then adds thresholds and match
// settings from the engine outside it. Without an engine or index those keep their defaults.
LiveStateDTO liveHub::state() {
  LiveStateDTO d;
  std::shared_ptr<live::Engine> e;
  index::IndexPtr x;
  {
    std::lock_guard lk(mu);
    d.Running = running;
    d.Device = srcInfo.Device;
    d.Source = srcInfo.Detail;
    d.SourceKind = srcInfo.Kind;
    d.RealtimeSource = srcInfo.Realtime;
    d.Library = libPath;
    d.Index = idxPath;
    if (ix) {
      const index::IndexStats is = ix->Stats();
      d.IndexItems = is.Items;
      d.IndexTemplates = is.Templates;
      d.IndexDim = is.Dim;
      // One byte per dimension of each template: 200 templates of 64 dimensions give 12800. The
      // cast makes the multiplication 64-bit.
      d.IndexBytes = int64_t(is.Templates) * is.Dim;
    }
    d.Fingerprint = fingerprintOf(ix);
    d.TickMs = tickMsOf(cfg);
    d.TopN = topNOf(cfg);
    d.StartedAt = startedAt;
    d.Stats = statsToDTO(stats, running);
    d.Tick = lastTick;
    d.Events.assign(events.begin(), events.end());
    d.EventCount = eventN;
    d.Subscribers = int64_t(subs.size());
    d.DroppedByBackpressure = degrades;
    d.Error = lastErr;
    e = eng;
    x = ix;
  }
  if (!e || !x) return d;
  // The store is read without the hub lock, so that a library save holding
  // the store's lock cannot hold up the engine's callbacks behind it.
  std::shared_ptr<match::Engine> m = e->Matcher();
  if (srv->hasStore())
    for (const std::string& id : srv->store().Order()) d.Thresholds[id] = m->Threshold(id);
  const match::Options o = m->Options();
  d.Match = {o.DefaultThreshold, o.MinMargin, o.SilenceDBFS, o.CooldownMs, o.RefractoryMs};
  return d;
}

LiveConfig liveHub::currentConfig() {
  std::lock_guard lk(mu);
  return cfg;
}

bool liveHub::runningNow() {
  std::lock_guard lk(mu);
  return running;
}

int liveHub::tickMs() {
  std::lock_guard lk(mu);
  return tickMsOf(cfg);
}

int liveHub::topN() {
  std::lock_guard lk(mu);
  return topNOf(cfg);
}

// Reaches only the engine that is running now and does nothing without one; the hub keeps no copy.
// The engine is called after mu is released.
void liveHub::setThreshold(const std::string& id, double threshold) {
  std::shared_ptr<live::Engine> e;
  {
    std::lock_guard lk(mu);
    e = eng;
  }
  if (e) e->SetThreshold(id, threshold);
}

void liveHub::setOverlaySink(std::shared_ptr<OverlayBridge> bridge) {
  std::lock_guard lk(mu);
  overlay = std::move(bridge);
}

// ------------------------------------------------------------ index, thresholds

Result<app::SessionIndex> liveHub::indexFor(const std::string& library) {
  // Resolves the library, with a blank name standing for the open store's path, and loads or
  // rebuilds its index. The existence check has to come before LoadIndex.
  Server& s = *srv;
  std::string path(TrimSpace(library));
  if (path.empty() && s.hasStore()) path = s.store().Path();
  if (path.empty()) return Fail("没有可用的音效库路径");
  const std::string lib = app::AbsPath(path);
  if (auto st = existingLibrary(lib); !st) return Fail(Errorf("准备索引失败: %w", st.error()));
  app::SessionIndex si = app::LoadIndex(lib, index::DefaultPathFor(lib), s.params());
  CW_TRY(si.Ready());
  // A problem with saving the index is only logged; an index that is ready can still serve the
  // session.
  if (std::string w = si.SaveWarning("[live] "); !w.empty()) s.logger().Print(w);
  return si;
}

std::vector<itemThreshold> liveHub::thresholds(const index::IndexPtr& x, const std::string& lib) {
  Server& s = *srv;
  return app::ItemThresholds(s.hasStore() ? &s.store() : nullptr, x, lib);
}

// ------------------------------------------------------------------- records

void liveHub::refreshLabels() {
  auto next = std::make_shared<labelMap>();
  const bool attached = withServer([&](Server& s) {
    if (!s.hasStore()) return;
    for (const std::string& id : s.store().Order()) {
      auto it = s.store().Get(id);
      // An item can vanish between listing the ids and reading it; it is then left without a
      // label.
      if (!it) continue;
      itemLabel& l = (*next)[id];
      l.hints = std::move(it->DisplayHints);
      // One entry per hint, so pictures[i] always belongs to hints[i].
      for (size_t i = 0; i < l.hints.size(); i++) l.pictures.push_back(it->HintIcon(int64_t(i)));
      l.updatedAt = it->UpdatedAt;
    }
  });
  // Without a server the map just built is empty, so the previous labels are kept.
  if (!attached) return;
  std::lock_guard lk(labelMu);
  labels = std::move(next);
}

std::shared_ptr<const liveHub::labelMap> liveHub::labelsNow() {
  std::lock_guard lk(labelMu);
  return labels;
}

std::vector<library::DisplayHint> liveHub::hintsFor(const std::string& id) {
  // Holding the shared pointer keeps the map alive during the lookup even if a refresh replaces
  // it.
  auto all = labelsNow();
  auto it = all->find(id);
  return it == all->end() ? std::vector<library::DisplayHint>{} : it->second.hints;
}

std::string liveHub::formatHitName(const std::string& id, const std::string& name, int64_t limit) {
  return library::FormatHitLabel(name, hintsFor(id), limit);
}

// Turns a tick into a self-contained record with hint labels in its names. It must be called
// without mu, which eventToDTO takes when the tick carries a hit.
TickDTO liveHub::tickToDTO(const live::Tick& t) {
  TickDTO d;
  d.T = t.Time;
  d.AudioMs = app::DurationMs(t.AudioTime);
  d.Level = t.LevelDBFS;
  d.Denoised = t.DenoisedDBFS;
  d.Silent = t.Silent;
  d.Top.reserve(t.Top.size());
  for (const auto& sc : t.Top)
    d.Top.push_back({sc.ID, formatHitName(sc.ID, sc.Name, 0), sc.Score.Float(), sc.Score.TemplateIndex()});
  if (t.Event) d.Event = std::make_shared<const EventDTO>(eventToDTO(*t.Event));
  d.Stats = statsToDTO(t.Stats, true);
  return d;
}

EventDTO liveHub::eventToDTO(const match::Event& ev) {
  EventDTO d;
  SysTime started;
  {
    std::lock_guard lk(mu);
    started = startedAt;
  }
  d.T = ev.Time;
  // Measured as wall-clock distance from startedAt, with 0 when no start is recorded.
  d.AudioMs = library::IsZeroTime(started) ? 0 : app::DurationMs(ev.Time - started);
  d.ID = ev.ID;
  // l refers into this map, so all has to live as long as l is used.
  auto all = labelsNow();
  auto found = all->find(ev.ID);
  static const itemLabel unknown;
  const itemLabel& l = found == all->end() ? unknown : found->second;
  d.Name = library::FormatHitLabel(ev.Name, l.hints, 0);
  d.ClassName = ev.Name;
  if (!l.hints.empty()) d.Hint = d.Name;
  for (size_t i = 0; i < l.hints.size(); i++) {
    DisplayHintDTO h{l.hints[i].Grid, l.hints[i].Name, ""};
    // The address is left empty for a hint without a picture. The v parameter is the item's update
    // time in seconds, so an edited item gets a new address and a browser does not reuse the
    // cached picture.
    if (i < l.pictures.size() && !l.pictures[i].empty())
      h.IconURL = Sprintf("/api/items/%s/hints/%d/icon.png?v=%d", ev.ID, i, unixSeconds(l.updatedAt));
    d.DisplayHints.push_back(std::move(h));
  }
  d.IconURL = "/api/items/" + ev.ID + "/icon.png";
  d.Score = ev.Score;
  d.Margin = ev.Margin;
  d.Level = ev.LevelDBFS;
  return d;
}

void liveHub::onTick(const live::Tick& t) {
  // Built before mu is taken, because building it may lock mu.
  auto rec = std::make_shared<const TickDTO>(tickToDTO(t));
  std::vector<liveSubPtr> list;
  {
    std::lock_guard lk(mu);
    stats = t.Stats;
    lastTick = rec;
    list = subscriberList();
  }
  // Encoding and queueing happen after the lock is released. A subscriber that joined in between
  // misses this tick, but finds it in hello.
  send(list, "tick", [&](json::Writer& w) { rec->WriteJSON(w); });
}

void liveHub::onEvent(const match::Event& ev) {
  auto rec = std::make_shared<const EventDTO>(eventToDTO(ev));
  std::shared_ptr<OverlayBridge> bridge;
  std::vector<liveSubPtr> list;
  {
    std::lock_guard lk(mu);
    eventN++;
    events.push_front(rec);
    // The oldest hits fall off the back: after 60 hits, events holds the newest 50 while eventN
    // says 60.
    if (events.size() > kKeptEvents) events.resize(kKeptEvents);
    bridge = overlay;
    list = subscriberList();
  }
  // The hub's bridge only decides whether to show anything; showOverlayHit takes the one it calls
  // from the server.
  if (bridge) showOnOverlay(bridge, ev, *rec);
  withServer([&](Server& s) {
    s.logger().Printf("[live] 命中 %s（%s）分数 %.4f margin %.4f 电平 %s dBFS", rec->Name, ev.ID, ev.Score, ev.Margin,
                      wav::FormatDBFS(ev.LevelDBFS));
  });
  send(list, "event", [&](json::Writer& w) { rec->WriteJSON(w); });
}

void liveHub::showOnOverlay(const std::shared_ptr<OverlayBridge>& bridge, const match::Event& ev,
                            const EventDTO& rec) {
  if (!bridge) return;
  auto all = labelsNow();
  auto found = all->find(ev.ID);
  static const itemLabel unknown;
  const itemLabel& l = found == all->end() ? unknown : found->second;
  // Passing the label's pictures spares a store read on each hit.
  withServer([&](Server& s) { showOverlayHit(s, ev.ID, rec.Name, l.hints, ev.Score, &l.pictures); });
}

// ---------------------------------------------------------------- subscribers

liveSubPtr liveHub::subscribe() {
  auto sub = std::make_shared<liveSub>();
  std::lock_guard lk(mu);
  // A null result tells the caller that the limit on streams is reached.
  if (subs.size() >= kMaxStreamClients) return nullptr;
  subs.insert(sub);
  return sub;
}

void liveHub::unsubscribe(const liveSubPtr& sub) {
  if (!sub) return;
  std::lock_guard lk(mu);
  // Makes a second call for the same subscriber harmless: only the call that removes it closes the
  // queue.
  if (subs.erase(sub) == 0) return;
  sub->ch.Close();
  sub->wake.Notify();
}

// Reads subs without locking, so the caller must hold mu. The copied pointers keep subscribers
// alive after the lock is released.
std::vector<liveSubPtr> liveHub::subscriberList() { return {subs.begin(), subs.end()}; }

void liveHub::send(const std::vector<liveSubPtr>& list, std::string_view event,
                   const std::function<void(json::Writer&)>& payload) {
  // Skips the encoding altogether when nobody listens.
  if (list.empty()) return;
  sendEncoded(list, sseMessage{std::string(event), encode(payload)});
}

// Queues the message for each subscriber still registered and never waits for a slow one. Holding
// mu keeps unsubscribe from closing a queue between the check and the send.
void liveHub::sendEncoded(const std::vector<liveSubPtr>& list, const sseMessage& msg) {
  std::vector<liveSubPtr> asleep;
  {
    std::lock_guard lk(mu);
    for (const auto& sub : list) {
      if (!subs.contains(sub)) continue;  // left since the snapshot; its queue is closed
      // A failed send loses this message for that subscriber alone and adds one to the count that
      // state reports.
      if (!sub->ch.TrySend(msg)) degrades++;
      else if (sub->waiting.exchange(false)) asleep.push_back(sub);
    }
  }
  if (!asleep.empty()) waker_->post(std::move(asleep));
}

void liveHub::publish(std::string_view event, const std::function<void(json::Writer&)>& payload) {
  std::vector<liveSubPtr> list;
  {
    std::lock_guard lk(mu);
    list = subscriberList();
  }
  send(list, event, payload);
}

// Builds the first message of a stream from one consistent snapshot and encodes it outside the
// lock. Unlike state, it leaves the tick key out when there is no tick yet.
sseMessage liveHub::hello(bool* runningOut) {
  bool run;
  std::string device, detail, idx, lib, fp;
  std::shared_ptr<const TickDTO> tick;
  int tms, top;
  {
    std::lock_guard lk(mu);
    run = running;
    device = srcInfo.Device;
    detail = srcInfo.Detail;
    idx = idxPath;
    lib = libPath;
    fp = fingerprintOf(ix);
    tick = lastTick;
    tms = tickMsOf(cfg);
    top = topNOf(cfg);
  }
  // Optional: a caller that does not need the flag passes null.
  if (runningOut) *runningOut = run;
  return sseMessage{"hello", encode([&](json::Writer& w) {
                      w.BeginObject().Field("device", device).Field("fingerprint", fp).Field("index", idx);
                      w.Field("library", lib).Field("running", run).Field("source", detail);
                      if (tick) {
                        w.Key("tick");
                        tick->WriteJSON(w);
                      }
                      w.Field("tickMs", tms).Field("topN", top).EndObject();
                    })};
}

}  // namespace cw::server
