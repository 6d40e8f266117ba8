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
// Between the reopenings of a capture whose stream ended by itself: the
// first soon (a changed default output is there at once), then slower while
// the device or the server is away; about 20 s in all.
const std::vector<std::chrono::milliseconds> kReopenDelays = {250ms,  500ms,  1000ms, 2000ms, 2000ms, 2000ms,
                                                              2000ms, 2000ms, 2000ms, 2000ms, 2000ms, 2000ms};

}  // namespace

struct serveRecall::state : std::enable_shared_from_this<serveRecall::state> {
  deskapp::recallRecorder rec;
  captureOpener opener;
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
  // A live run has ended and capture takes over in 150 ms: the ring holds
  // the run's audio up to its end, as good as fresh until then.
  bool handover = false;

  // The recorder's end callback: the pump's thread calls it once the
  // stream ended by itself.
  deskapp::CaptureEndFunc endFor(uint64_t id) {
    std::weak_ptr<state> weak = weak_from_this();
    return [weak, id](const Error& cause) {
      if (auto st = weak.lock()) st->ended(id, cause);
    };
  }

  Result<deskapp::captureRecorder> openLocked() {
    auto cr = opener(rec, ix, endFor(serial + 1));
    if (cr) {
      current = *cr;
      serial++;
      idle.clear();
    }
    return cr;
  }

  // Holds mu while the endpoint opens, so a live-state change waits for it.
  void startLocked() {
    if (closed || liveActive || current) return;
    auto cr = openLocked();
    if (!cr) {
      idle = Sprintf("回溯采集没有在录音：打不开采集端点（%v）", cr.error());
      log->Printf("[serve] 回溯采集未能启动（%v）；候选项收件箱仍可用，但需要实时识别正在采音才能保存新片段", cr.error());
      app::reportCaptureFailure(nullptr, cr.error());
    }
  }
  void start() {
    std::lock_guard lk(mu);
    startLocked();
  }
  void stop() {
    deskapp::captureRecorder taken;
    {
      std::lock_guard lk(mu);
      taken = current;
      current = deskapp::captureRecorder();
      round++;  // a reopening in progress gives way
      reopening = false;
    }
    released.notify_all();
    (void)taken.stop();  // outside the lock: up to 3 s
  }

  // The recorder `id` lost its stream: its audio ends there, so the ring's
  // content is no longer the last seconds of what plays; the capture is
  // reopened on what the settings name now.
  void ended(uint64_t id, const Error& cause) {
    std::string was;
    {
      std::lock_guard lk(mu);
      if (closed || id != serial || !current) return;
      was = current.Device();
      current = deskapp::captureRecorder();
      if (auto r = rec.Recaller()) r->Reset();
      idle = Sprintf("回溯采集没有在录音：%s 的音频流已结束（%v）", was, cause);
    }
    reopen(Sprintf("[serve] 回溯采集的音频流已结束：%s（%v）", was, cause));
  }

  // A round of reopenings at growing intervals; the first that opens ends
  // it, with the log line that says what ended (`what`) and what is
  // recorded now. A live start, a release or a newer round ends it too.
  void reopen(std::string what) {
    uint64_t r;
    {
      std::lock_guard lk(mu);
      r = ++round;
      reopening = true;
    }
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
          st->reopening = false;
          st->log->Printf("%s；现在录制 %s", what, cr->Device());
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

  // The recall recorder's check before a save: a recorder or a live run
  // feeds the ring, or the save is refused. A refusal with nothing being
  // reopened starts a round, so that a device that came back is found.
  Status ready() {
    std::string why;
    bool again = false;
    {
      std::lock_guard lk(mu);
      if (closed) return Fail("回溯采集已停止");
      if (liveActive || current || handover) return {};
      why = (idle.empty() ? std::string("回溯采集没有在录音") : idle) + "，正在重新打开";
      again = !reopening;
    }
    if (again) reopen("[serve] 回溯采集重新打开采集端点");
    return Fail(why);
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
                      : [device = settings.Capture.Device](const deskapp::recallRecorder& r, index::IndexPtr ix,
                                                           deskapp::CaptureEndFunc onEnd) {
                          return deskapp::startCaptureRecorder(Context::Background(), device, r, std::move(ix),
                                                               std::move(onEnd));
                        };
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
  {
    std::lock_guard lk(st_->mu);
    st_->liveActive = false;
    st_->handover = true;
    g = st_->generation;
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
