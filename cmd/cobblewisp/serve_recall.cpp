#include "cmd/cobblewisp/serve_recall.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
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

}  // namespace

struct serveRecall::state {
  deskapp::recallRecorder rec;
  captureOpener opener;
  index::IndexPtr ix;
  std::shared_ptr<Logger> log;

  std::mutex mu;  // the fields below
  std::condition_variable released;
  bool liveActive = false;
  uint64_t generation = 0;  // grows with every live start
  deskapp::captureRecorder current;
  bool closed = false;

  // Holds mu while the endpoint opens, so a live-state change waits for it.
  void startLocked() {
    if (closed || liveActive || current) return;
    auto cr = opener(rec, ix);
    if (!cr) {
      log->Printf("[serve] 回溯采集未能启动（%v）；候选项收件箱仍可用，但需要实时识别正在采音才能保存新片段", cr.error());
      app::reportCaptureFailure(nullptr, cr.error());
      return;
    }
    current = *cr;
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
    }
    (void)taken.stop();  // outside the lock: up to 3 s
  }
};

Result<std::shared_ptr<serveRecall>> serveRecall::start(const config::Config& settings, bool quiet,
                                                        const std::string& libraryPath, const dsp::Params& params,
                                                        server::Server& srv, std::shared_ptr<Logger> log,
                                                        captureOpener opener) {
  if (!settings.Recall.Enabled) return std::shared_ptr<serveRecall>();
  std::shared_ptr<Logger> lg = log ? std::move(log) : StdErrLogger();
  deskapp::RecallHooks hooks;
  hooks.notify = [lg](const recall::Candidate& c) {
    lg->Printf("[recall] 已保存候选项 %s（%.2f 秒，峰值 %s dBFS）", c.ID, c.Seconds,
               c.Silent ? std::string("-inf") : wav::FormatDBFS(c.PeakDBFS));
  };
  auto rec = deskapp::startRecaller(&settings, quiet, std::move(hooks));
  if (!rec) return Fail(Errorf("初始化回溯保存失败: %w", rec.error()));

  auto st = std::make_shared<state>();
  st->rec = *rec;
  st->log = lg;
  // The guess is best effort: no index, or an empty one, leaves it off.
  const app::SessionIndex guess = app::LoadIndex(libraryPath, index::DefaultPathFor(libraryPath), params);
  if (!guess.Err && guess.HasTemplates()) st->ix = guess.Index;
  st->opener = opener ? std::move(opener)
                      : [device = settings.Capture.Device](const deskapp::recallRecorder& r, index::IndexPtr ix) {
                          return deskapp::startCaptureRecorder(Context::Background(), device, r, std::move(ix));
                        };
  st->start();

  auto wiring = std::make_shared<serveRecall>(st);
  std::weak_ptr<state> weak = st;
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
    }
    st_->stop();
    return;
  }
  uint64_t g;
  {
    std::lock_guard lk(st_->mu);
    st_->liveActive = false;
    g = st_->generation;
  }
  // A run that starts again within the delay keeps capture off.
  std::thread([st = st_, g] {
    std::unique_lock lk(st->mu);
    if (st->released.wait_for(lk, kRestartDelay, [&] { return st->closed; })) return;
    if (!st->liveActive && st->generation == g && !st->current) st->startLocked();
  }).detach();
}

Status serveRecall::ensureCapture() {
  std::lock_guard lk(st_->mu);
  st_->startLocked();
  if (st_->current || st_->liveActive) return {};
  return Fail("回溯采集未启动");
}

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
