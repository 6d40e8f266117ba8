#include "cmd/cobblewisp/serve_recall.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/app/capture_open.h"
#include "internal/app/session.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/server/recall_sink.h"
#include "internal/wav/wav.h"

namespace cw::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartDelay = 150ms;
// Between the reopenings of a capture: the first soon (a changed default
// output is there at once), then slower while the device or the server is
// away; about 20 s in all.
const std::vector<std::chrono::milliseconds> kReopenDelays = {250ms,  500ms,  1000ms, 2000ms, 2000ms, 2000ms,
                                                              2000ms, 2000ms, 2000ms, 2000ms, 2000ms, 2000ms};
// How long a save waits for the recorder's next piece of audio: two of its
// pieces and some.
constexpr auto kFreshWait = 3 * deskapp::kRecorderFragment;

// What a source records, to tell whether two feeds of the ring are one: the
// endpoint of a capture, the file of a replay.
std::string feedOf(const live::SourceInfo& si) {
  if (si.Kind == "capture") return "capture:" + (si.DeviceID.empty() ? si.Device : si.DeviceID);
  if (si.Kind == "file") return "file:" + si.Path;
  return si.Kind + ":" + si.Detail;
}

// The error a source's stream ended with by itself; none while it runs or
// once it was stopped.
std::optional<Error> endOf(const live::FrameSource* src) {
  const auto* er = dynamic_cast<const live::ErrorReporter*>(src);
  return er ? er->Err() : std::nullopt;
}

live::SourceInfo infoOf(const live::FrameSource* src) {
  const auto* ir = dynamic_cast<const live::InfoReporter*>(src);
  return ir ? ir->Info() : live::SourceInfo{};
}

}  // namespace

struct serveRecall::state : std::enable_shared_from_this<serveRecall::state> {
  deskapp::recallRecorder rec;
  captureOpener opener;
  std::function<std::string()> device;  // the settings' capture device now
  index::IndexPtr ix;
  std::shared_ptr<Logger> log;
  std::vector<std::chrono::milliseconds> reopenDelays;

  std::mutex mu;  // the fields below
  std::condition_variable released;  // also wakes a reopening when its round is over
  bool liveActive = false;
  uint64_t generation = 0;  // grows with every live start
  deskapp::captureRecorder current;
  uint64_t serial = 0;      // of current: grows with every recorder made
  bool closed = false;
  // Why no recorder runs (empty while one does), for a refused save.
  std::string idle;
  uint64_t round = 0;       // grows with every round of reopenings, ends the one before
  bool reopening = false;   // a round runs
  std::string reopenWhat;   // what ended, for the round's log line
  // A live run has ended and capture takes over in 150 ms: the ring holds
  // the run's audio up to its end, as good as fresh until then.
  bool handover = false;
  // What the ring's audio was recorded from (feedOf); empty: nothing, or
  // not known.
  std::string ringFeed;
  // The source of the live run, kept until the run has ended: what it
  // ended with tells whether its audio may stay.
  live::FrameSourcePtr liveSrc;

  // The recorder's end callback: the pump's thread calls it once the
  // stream ended by itself.
  deskapp::CaptureEndFunc endFor(uint64_t id) {
    std::weak_ptr<state> weak = weak_from_this();
    return [weak, id](const Error& cause) {
      if (auto st = weak.lock()) st->ended(id, cause);
    };
  }

  // The ring's audio ended with a stream that is gone, or with a failed
  // opening: it is not the last seconds of what plays now.
  void forgetLocked() {
    if (auto r = rec.Recaller()) r->Reset();
    ringFeed.clear();
  }
  // `feed` feeds the ring from now on; audio of another feed goes.
  void feedLocked(const std::string& feed) {
    if (feed.empty() || feed != ringFeed) forgetLocked();
    ringFeed = feed;
  }

  Result<deskapp::captureRecorder> openLocked() {
    auto cr = opener(device(), rec, ix, endFor(serial + 1));
    if (cr) {
      current = *cr;
      serial++;
      idle.clear();
      feedLocked(feedOf(cr->Info()));
    }
    return cr;
  }

  // Holds mu while the endpoint opens, so a live-state change waits for it.
  // A failed opening empties the ring and starts a round of reopenings.
  void startLocked() {
    if (closed || liveActive || current) return;
    auto cr = openLocked();
    if (cr) {
      // Opened before the round of reopenings got to it: its line says so.
      if (reopening) roundOpened(*cr);
      return;
    }
    forgetLocked();
    idle = Sprintf("回溯采集没有在录音：打不开采集端点（%v）", cr.error());
    log->Printf("[serve] 回溯采集未能启动（%v）；候选项收件箱仍可用，但需要实时识别正在采音才能保存新片段", cr.error());
    app::reportCaptureFailure(nullptr, cr.error());
    if (!reopening) reopenLocked("[serve] 回溯采集重新打开采集端点");
  }
  void start() {
    std::lock_guard lk(mu);
    startLocked();
  }
  // The line that ends a round of reopenings: what ended, and what is
  // recorded now.
  void roundOpened(const deskapp::captureRecorder& opened) {
    reopening = false;
    log->Printf("%s；现在录制 %s", reopenWhat, opened.Device());
  }
  // Takes the current recorder away (a reopening in progress gives way);
  // the caller stops it outside the lock.
  deskapp::captureRecorder takeLocked() {
    deskapp::captureRecorder taken = current;
    current = deskapp::captureRecorder();
    round++;
    reopening = false;
    return taken;
  }
  void stop() {
    deskapp::captureRecorder taken;
    {
      std::lock_guard lk(mu);
      taken = takeLocked();
    }
    released.notify_all();
    (void)taken.stop();  // outside the lock: up to 3 s
  }

  // The recorder `id` lost its stream: its audio ends there, so the ring's
  // content is no longer the last seconds of what plays; the capture is
  // reopened on what the settings name now.
  void ended(uint64_t id, const Error& cause) {
    std::lock_guard lk(mu);
    if (closed || id != serial || !current) return;
    const std::string was = current.Device();
    current = deskapp::captureRecorder();
    forgetLocked();
    idle = Sprintf("回溯采集没有在录音：%s 的音频流已结束（%v）", was, cause);
    reopenLocked(Sprintf("[serve] 回溯采集的音频流已结束：%s（%v）", was, cause));
  }

  // A round of reopenings at growing intervals; the first that opens ends
  // it, with the log line that says what ended (`what`) and what is
  // recorded now. A live start, a release or a newer round ends it too.
  void reopenLocked(std::string what) {
    const uint64_t r = ++round;
    reopening = true;
    reopenWhat = what;
    released.notify_all();
    std::thread([st = shared_from_this(), r, what = std::move(what)] {
      std::optional<Error> last;  // the delays are never none
      for (const auto delay : st->reopenDelays) {
        std::unique_lock lk(st->mu);
        auto over = [&] { return st->closed || st->round != r || st->liveActive || st->current; };
        if (st->released.wait_for(lk, delay, over)) {
          if (st->round == r) st->reopening = false;
          return;
        }
        auto cr = st->openLocked();
        if (cr) {
          st->roundOpened(*cr);
          return;
        }
        last = cr.error();
      }
      std::lock_guard lk(st->mu);
      if (st->round != r) return;
      st->reopening = false;
      st->idle = Sprintf("回溯采集没有在录音：打不开采集端点（%v）", *last);
      st->log->Printf("%s；试了 %d 次都没能重新打开（%v），现在没有在录音：保存会被拒绝，下次保存时再试", what,
                      st->reopenDelays.size(), *last);
    }).detach();
  }

  // The error the last live run's stream ended with by itself; none while
  // it runs or when it was stopped.
  std::optional<Error> liveEndLocked() const { return endOf(liveSrc.get()); }

  // Why a save is refused while nothing feeds the ring.
  std::string unfedWhyLocked() const {
    return (idle.empty() ? std::string("回溯采集没有在录音") : idle) + "，正在重新打开";
  }

  // The recall recorder's check before a save: a recorder or a live run
  // feeds the ring, or the save is refused. A refusal with nothing being
  // reopened starts a round, so that a device that came back is found.
  Status ready() {
    deskapp::captureRecorder recording;
    {
      std::lock_guard lk(mu);
      if (closed) return Fail("回溯采集已停止");
      if (!liveActive && !current && !handover) {
        const std::string why = unfedWhyLocked();
        if (!reopening) reopenLocked("[serve] 回溯采集重新打开采集端点");
        return Fail(why);
      }
      // The live run's stream has ended, and the run is about to: its
      // audio is of what no longer plays.
      if (liveActive)
        if (auto cause = liveEndLocked())
          return Fail(Sprintf("回溯采集没有在录音：实时识别的音频流已结束（%v），正在重新打开", *cause));
      if (!liveActive && !handover) recording = current;
    }
    // The sound server hands the recorder its audio a piece at a time: what
    // played up to now comes with the next piece.
    (void)recording.WaitForAudio(kFreshWait);
    if (!recording) return {};
    // The stream may have ended meanwhile, and the ring been emptied with
    // it: the refusal then says so, not that the ring has no audio yet.
    std::lock_guard lk(mu);
    if (closed) return Fail("回溯采集已停止");
    if (!liveActive && !current && !handover) return Fail(unfedWhyLocked());
    return {};
  }
};

Result<std::shared_ptr<serveRecall>> serveRecall::start(const config::Config& settings, bool quiet,
                                                        const std::string& libraryPath, const dsp::Params& params,
                                                        server::Server& srv, std::shared_ptr<Logger> log,
                                                        captureOpener opener,
                                                        std::vector<std::chrono::milliseconds> reopenDelays) {
  if (!settings.Recall.Enabled) return std::shared_ptr<serveRecall>();
  std::shared_ptr<Logger> lg = log ? std::move(log) : StdErrLogger();
  auto st = std::make_shared<state>();
  std::weak_ptr<state> weak = st;
  deskapp::RecallHooks hooks;
  hooks.notify = [lg](const recall::Candidate& c) {
    lg->Printf("[recall] 已保存候选项 %s（%.2f 秒，峰值 %s dBFS）", c.ID, c.Seconds,
               c.Silent ? std::string("-inf") : wav::FormatDBFS(c.PeakDBFS));
  };
  // Every save, the hotkey's and the page's alike, asks the wiring first.
  hooks.ready = [weak]() -> Status {
    if (auto s = weak.lock()) return s->ready();
    return Fail("回溯采集已停止");
  };
  auto rec = deskapp::startRecaller(&settings, quiet, std::move(hooks));
  if (!rec) return Fail(Errorf("初始化回溯保存失败: %w", rec.error()));

  st->rec = *rec;
  st->log = lg;
  st->reopenDelays = reopenDelays.empty() ? kReopenDelays : std::move(reopenDelays);
  // The guess is best effort: no index, or an empty one, leaves it off.
  const app::SessionIndex guess = app::LoadIndex(libraryPath, index::DefaultPathFor(libraryPath), params);
  if (!guess.Err && guess.HasTemplates()) st->ix = guess.Index;
  st->opener = opener ? std::move(opener)
                      : [](const std::string& device, const deskapp::recallRecorder& r, index::IndexPtr ix,
                           deskapp::CaptureEndFunc onEnd) {
                          return deskapp::startCaptureRecorder(Context::Background(), device, r, std::move(ix),
                                                               std::move(onEnd));
                        };
  // The server outlives the wiring's openings: release ends them first.
  st->device = [&srv] { return srv.currentConfig().Capture.Device; };
  st->start();

  auto wiring = std::make_shared<serveRecall>(st);
  srv.SetAudioFeed([r = st->rec](std::span<const float> b) { r.Buffer(b); },
                   [weak](bool running) {
                     if (auto s = weak.lock()) serveRecall(s).onLive(running);
                   });
  const deskapp::recallRecorder& r = st->rec;
  auto store = r.Store();
  server::RecallSinkParts p;
  p.enabled = true;
  p.dir = store->Dir();
  p.ringSec = r.RingSeconds();
  p.maxFiles = store->MaxFiles();
  p.coverSec = [r] { return r.CoverSeconds(); };
  p.hotkey = [r] { return r.HotkeyStatus(); };
  p.saveFn = [r](const std::string& source) { return r.Save(source); };
  p.triggerFn = [r] { return r.Trigger(); };
  p.listFn = [store] { return store->List(); };
  p.getFn = [store](const std::string& id) { return store->Get(id); };
  p.wavFn = [store](const std::string& id) { return store->Open(id); };
  p.deleteFn = [store](const std::string& id) { return store->Delete(id); };
  p.ensureFn = [weak]() -> Status {
    if (auto s = weak.lock()) return serveRecall(s).ensureCapture();
    return Fail("回溯采集未启动");
  };
  p.deviceFn = [weak] {
    if (auto s = weak.lock()) serveRecall(s).deviceChanged();
  };
  srv.SetRecall(server::NewRecallSink(std::move(p)));
  return wiring;
}

void serveRecall::onLive(bool running) {
  if (running) {
    {
      std::lock_guard lk(st_->mu);
      st_->generation++;
      st_->liveActive = true;
      st_->handover = false;
    }
    st_->stop();
    return;
  }
  uint64_t g;
  live::FrameSourcePtr ended;  // let go of outside the lock
  {
    std::lock_guard lk(st_->mu);
    st_->liveActive = false;
    g = st_->generation;
    ended = std::move(st_->liveSrc);
    st_->liveSrc.reset();
    // A run whose stream ended by itself (the output changed, the device
    // went) leaves audio of what no longer plays: it goes, and capture
    // reopens on what the settings name now.
    if (auto cause = endOf(ended.get()); cause && !st_->closed) {
      const live::SourceInfo si = infoOf(ended.get());
      const std::string was = si.Device.empty() ? si.Detail : si.Device;
      st_->handover = false;
      st_->forgetLocked();
      st_->idle = Sprintf("回溯采集没有在录音：实时识别的音频流已结束（%v）", *cause);
      st_->reopenLocked(Sprintf("[serve] 实时识别的音频流已结束：%s（%v）", was, *cause));
      return;
    }
    st_->handover = true;
  }
  // A run that starts again within the delay keeps capture off.
  std::thread([st = st_, g] {
    std::unique_lock lk(st->mu);
    if (st->released.wait_for(lk, kRestartDelay, [&] { return st->closed; })) return;
    if (st->generation != g) return;
    st->handover = false;
    if (!st->liveActive && !st->current) st->startLocked();
  }).detach();
}

Result<live::FrameSourcePtr> serveRecall::openLive(const server::LiveConfig& req, const server::LiveStarter& open) {
  onLive(true);
  auto src = open(req);
  if (!src) {
    onLive(false);
    return src;
  }
  std::lock_guard lk(st_->mu);
  st_->liveSrc = *src;
  st_->feedLocked(feedOf(infoOf(src->get())));
  return src;
}

void serveRecall::deviceChanged() {
  deskapp::captureRecorder taken;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->liveActive) return;
    taken = st_->takeLocked();
    st_->handover = false;
    st_->forgetLocked();
    st_->idle = "回溯采集没有在录音：采集端点改了，正在打开新端点";
  }
  st_->released.notify_all();
  (void)taken.stop();
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->liveActive || st_->current) return;
  const std::string what = Sprintf("[serve] 回溯采集的端点改为 %s", [&] {
    const std::string d = st_->device();
    return TrimSpace(d).empty() ? std::string("系统默认渲染端点") : d;
  }());
  auto cr = st_->openLocked();
  if (cr) {
    st_->log->Printf("%s；现在录制 %s", what, cr->Device());
    return;
  }
  st_->idle = Sprintf("回溯采集没有在录音：打不开采集端点（%v）", cr.error());
  st_->reopenLocked(what);
}

Status serveRecall::ensureCapture() {
  std::lock_guard lk(st_->mu);
  st_->startLocked();
  if (st_->current || st_->liveActive) return {};
  return Fail("回溯采集未启动");
}

Status serveRecall::ready() { return st_->ready(); }

void serveRecall::release() {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  st_->released.notify_all();
  st_->stop();
  st_->rec.Close();
}

const deskapp::recallRecorder& serveRecall::recorder() const { return st_->rec; }

bool serveRecall::capturing() const {
  std::lock_guard lk(st_->mu);
  return bool(st_->current);
}

std::string serveRecallBanner(const serveRecall* wiring, const config::Config& settings) {
  if (!wiring) return "[serve] 回溯保存   : 未启用（config 里 recall.enabled=false）\n";
  std::string device = settings.Capture.Device;
  if (TrimSpace(device).empty()) device = "系统默认渲染端点";
  return deskapp::RecallBanner("[serve] ", wiring->recorder()) +
         Sprintf("[serve] 回溯采集   : %s。实时识别运行时由识别链路写入缓冲，避免和采集抢同一个耳机端点\n", device) +
         "[serve] 内部触发   : POST /api/recall/trigger（不需要按键）\n";
}

}  // namespace cw::cmd
