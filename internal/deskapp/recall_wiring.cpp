/*
 * Connects audio sources to the recall ring and turns a hotkey press, a trigger or a direct call
 * into a saved candidate. Blocks from a source go two ways: to the guesser, which searches the
 * index and passes its best match to the recaller as the current guess, and to the piecer, which
 * fills the ring. The capture recorder does this on a detached pump thread until its context is
 * cancelled or its source ends, while the file feeders do it on the caller's thread. Both
 * recorders keep their state behind a shared pointer, so detached threads can outlive the handles
 * that started them.
 */
#include "internal/deskapp/recall_wiring.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/params.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/config/path.h"
#include "internal/dsp/analyzer.h"
#include "internal/hotkey/manager.h"

namespace cw::deskapp {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = kCanonicalBlock;
// The shortest time between two index searches in the pump, which limits them to about 20 a second
// however small the blocks are.
constexpr auto kGuessEvery = 50ms;
constexpr auto kStopWait = 3s;
constexpr const char* kHotkeyName = "recall";

// Clamped before the narrowing, so a huge setting cannot wrap: 0 and negative values give 1, 45
// gives 30.
int ringSecondsFor(int64_t s) { return int(std::clamp<int64_t>(s, 1, 30)); }

// One whole write per line, so lines of concurrent saves never interleave.
void writeLine(std::ostream& o, const std::string& line) {
  o.write(line.data(), std::streamsize(line.size()));
  o.flush();
}

// Exact zeros only; a single faint sample makes the block count as sound.
bool digitalSilence(std::span<const float> b) {
  return std::all_of(b.begin(), b.end(), [](float v) { return v == 0; });
}

// The save-time guess: an analyser over the incoming audio, searched for
// the single best item of the newest full window. Blocks of digital
// silence cost nothing: they are only counted, and the guess stays the one
// of the last audio (as a silent tick of live recognition leaves it); when
// sound comes again, the silence it follows goes in first, at most a
// window's worth of it, so that the windows over the onset are those the
// whole silence would have given.
class guesser {
 public:
  // Without an index, with an empty one or when the analyser cannot be made, an_ stays unset and
  // push, guess and trim do nothing. The ring is still filled then; saves merely get no guess from
  // here.
  guesser(const index::IndexPtr& ix) : ix_(ix) {
    if (!ix_ || ix_->Empty()) return;
    auto an = dsp::NewAnalyzer(recallScoringParams());
    if (an) an_.emplace(std::move(*an));
  }
  bool on() const { return an_.has_value(); }
  void push(std::span<const float> b) {
    if (!an_ || b.empty()) return;
    if (digitalSilence(b)) {
      silent_ += b.size();
      return;
    }
    if (silent_ > 0) {
      const dsp::Params& p = an_->params();
      // span is the sample count a full window needs, with one frame to spare. With a hop of 100
      // and a span of 1000, 1250 silent samples are pushed as 1000 + 250 % 100 = 1050: two whole
      // hops are skipped and the odd 50 samples keep later frames aligned.
      const size_t hop = size_t(p.HopSize), span = size_t(p.FrameSize + p.WindowFrames * p.HopSize);
      // Beyond a window's worth, whole hops are left out: the frames keep
      // their places on the hop grid.
      const size_t n = silent_ <= span ? silent_ : span + (silent_ - span) % hop;
      an_->Push(std::vector<float>(n, 0.0f));
      silent_ = 0;
    }
    an_->Push(b);
    fresh_ = true;
  }
  // Searches the newest window when audio came since the last search.
  void guess(recall::Recaller& rec) {
    if (!an_ || !fresh_ || !an_->Ready()) return;
    // Cleared before the window is fetched, so a failed fetch is not retried until more audio has
    // come.
    fresh_ = false;
    auto w = an_->WindowAt(an_->FrameCount() - 1);
    if (!w) return;
    auto top = ix_->Search(*w, 1);
    rec.Tick(top);
  }
  void trim() {
    // Keeps two windows of frames, enough for the newest window to stay searchable, and bounds the
    // analyser's memory on a recording that runs for hours.
    if (an_) an_->Trim(2 * an_->params().WindowFrames);
  }

 private:
  index::IndexPtr ix_;
  std::optional<dsp::Analyzer> an_;
  size_t silent_ = 0;   // samples of digital silence not pushed yet
  bool fresh_ = false;  // audio was pushed since the last search
};

// Collects samples and hands them to the recaller in 960-sample pieces.
class piecer {
 public:
  void add(std::span<const float> b, recall::Recaller& rec) {
    // Blocks may have any size. With 700 samples pending, a block of 1300 makes 2000: two pieces
    // of 960 go out and 80 wait for the next call. The used part is erased once after the loop, so
    // the remainder is moved only once.
    pending_.insert(pending_.end(), b.begin(), b.end());
    size_t off = 0;
    while (pending_.size() - off >= kPiece) {
      rec.PushBlock(std::span<const float>(pending_.data() + off, kPiece));
      off += kPiece;
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(off));
  }
  void flush(recall::Recaller& rec) {
    // The one place where a piece shorter than kPiece goes out; call it only when no more audio
    // will follow.
    if (!pending_.empty()) rec.PushBlock(pending_);
    pending_.clear();
  }

 private:
  std::vector<float> pending_;
};

}  // namespace

// ---- recall recorder ----

struct recallRecorder::Impl {
  std::shared_ptr<recall::Recaller> rec;
  std::shared_ptr<recall::Store> store;
  mutable std::mutex hkMu;  // hk and registered: changed by Close, read by Trigger and HotkeyStatus
  hotkey::Manager hk;
  std::string label;
  bool registered = false;
  // Set only while startRecaller builds the recorder, so HotkeyStatus can read it without a lock.
  std::string regErr;
  bool quiet = false;
  RecallHooks hooks;      // fixed at construction
  mutable std::mutex mu;  // saves
  int64_t saves = 0;
};

Result<recallRecorder> startRecaller(const config::Config* settings, bool quiet, RecallHooks hooks) {
  // Disabled recall is a success with an empty handle, not an error; callers tell the two apart by
  // testing the handle.
  if (!settings || !settings->Recall.Enabled) return recallRecorder();
  auto dir = config::ResolveRecallDir(settings->Recall.Dir);
  if (!dir) return Fail(dir.error());
  // The clamp makes the cast to int lossless; every negative setting arrives as -1.
  auto store = recall::NewStore(*dir, int(std::clamp<int64_t>(settings->Recall.MaxFiles, -1, 1 << 30)));
  if (!store) return Fail(store.error());

  auto impl = std::make_shared<recallRecorder::Impl>();
  impl->store = *store;
  impl->rec = recall::NewRecaller(ringSecondsFor(settings->Recall.Seconds), impl->store);
  impl->label = std::string(TrimSpace(settings->Hotkeys.RecallLabel));
  if (impl->label.empty()) impl->label = "none";
  impl->quiet = quiet;
  impl->hooks = std::move(hooks);

  auto hk = hotkey::NewManager();
  if (!hk) {
    // A hotkey that cannot be had does not fail the recorder: the reason is kept for HotkeyStatus,
    // and Save still works when called directly.
    impl->regErr = hk.error().Text();
  } else {
    impl->hk = *hk;
    // A weak reference: the manager's callback must not keep the recorder alive.
    std::weak_ptr<recallRecorder::Impl> weak = impl;
    // The callback rebuilds a handle from the weak reference for the length of the call. Once the
    // last handle is gone, lock() gives null and a press does nothing.
    auto cb = [weak] {
      recallRecorder r;
      if (auto p = weak.lock()) {
        r.impl_ = std::move(p);
        r.OnHotkey();
      }
    };
    // There are two ways to fail: Register may return an error, or it may succeed and leave the
    // binding not OK. Both end in regErr.
    if (auto st = impl->hk.Register(kHotkeyName, impl->label, cb); !st) {
      impl->regErr = st.error().Text();
    } else if (impl->hk.OK(kHotkeyName)) {
      impl->registered = true;
    } else {
      impl->regErr = impl->hk.Error(kHotkeyName);
    }
  }
  recallRecorder r;
  r.impl_ = std::move(impl);
  return r;
}

Result<recall::Candidate> recallRecorder::Save(std::string_view source) const {
  if (!impl_ || !impl_->rec) return Fail("回溯保存未启用（配置里 recall.enabled=false）");
  const auto start = std::chrono::steady_clock::now();
  // A placeholder, replaced in both branches below.
  Result<recall::Candidate> c = Fail("");
  // Asked before the ring is touched; a refusal then takes the same path as a failed save, with
  // its console line and its returned error.
  if (Status ok = impl_->hooks.ready ? impl_->hooks.ready() : Status(); !ok) {
    c = Fail(ok.error());
  } else {
    c = impl_->rec->Save(source.empty() ? std::string_view("hotkey") : source);
  }
  const auto& say = impl_->hooks.say;
  if (!c) {
    // quiet holds back the console line only; the caller still gets the error.
    if (!impl_->quiet) {
      const std::string line = Sprintf("[recall] 保存失败: %v\n", c.error());
      say ? say(line) : writeLine(std::cerr, line);
    }
    return c;
  }
  {
    // Held for the count alone, so the say and notify hooks run unlocked and may call Saves()
    // themselves.
    std::lock_guard lock(impl_->mu);
    impl_->saves++;
  }
  if (!impl_->quiet) {
    const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string line = Sprintf("[recall] 已保存候选项 %s（耗时 %s）\n", recall::Describe(*c), Duration(took));
    say ? say(line) : writeLine(std::cout, line);
  }
  // Runs on the saving thread, after the count has gone up, and delays Save's return until it is
  // done.
  if (impl_->hooks.notify) impl_->hooks.notify(*c);
  return c;
}

Status recallRecorder::Trigger() const {
  hotkey::Manager hk;
  if (impl_) {
    // Only the handle is copied under the lock; triggering outside it keeps HotkeyStatus and Close
    // from waiting on the manager. After Close the copy is empty and the call fails.
    std::lock_guard lock(impl_->hkMu);
    hk = impl_->hk;
  }
  if (!hk) return Fail("回溯保存未启用（没有热键管理器）");
  return hk.Trigger(kHotkeyName);
}

void recallRecorder::OnHotkey() const {
  if (!impl_) return;
  // The thread owns a copy of the handle, so the recorder lives until the save has finished even
  // if every other handle is dropped. Nobody waits for this thread.
  std::thread([self = *this] { (void)self.Save("hotkey"); }).detach();
}

double recallRecorder::CoverSeconds() const {
  if (!impl_ || !impl_->rec) return 0;
  return double(impl_->rec->Ring()->Len()) / kCanonicalRate;
}

double recallRecorder::RingSeconds() const {
  if (!impl_ || !impl_->rec) return 0;
  return double(impl_->rec->Ring()->Cap()) / kCanonicalRate;
}

std::string recallRecorder::HotkeyStatus() const {
  if (!impl_) return "未启用（配置 recall.enabled=false）";
  bool registered;
  {
    std::lock_guard lock(impl_->hkMu);
    registered = impl_->registered;
  }
  if (registered) return Sprintf("%s（X11 XGrabKey 成功，保存最近 %.1f 秒）", impl_->label, RingSeconds());
  // Reached after Close on a recorder whose hotkey had been registered: the flag is cleared, but
  // there is no error to show.
  if (impl_->regErr.empty()) return "未注册";
  return Sprintf("%s 注册失败（%s）；仍可用管理端「立即保存」或 /api/recall/trigger", impl_->label, impl_->regErr);
}

int64_t recallRecorder::Saves() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->saves;
}

void recallRecorder::Buffer(std::span<const float> block) const {
  if (impl_ && impl_->rec) impl_->rec->PushBlock(block);
}

void recallRecorder::Observe(const live::Tick& tick) const {
  if (tick.Silent) return;
  if (impl_ && impl_->rec) impl_->rec->Tick(tick.Top);
}

bool recallRecorder::Enabled() const { return impl_ && impl_->rec; }

std::shared_ptr<recall::Store> recallRecorder::Store() const { return impl_ ? impl_->store : nullptr; }

std::shared_ptr<recall::Recaller> recallRecorder::Recaller() const { return impl_ ? impl_->rec : nullptr; }

void recallRecorder::Close() const {
  if (!impl_) return;
  hotkey::Manager hk;
  {
    std::lock_guard lock(impl_->hkMu);
    // The manager is taken out under the lock and closed after it, because closing can take
    // seconds. A second Close finds an empty handle and does nothing.
    hk = std::move(impl_->hk);
    impl_->hk = hotkey::Manager();
    impl_->registered = false;
  }
  if (hk) (void)hk.Close();
}

LiveRecall StartLiveRecall(const std::string& configPath, bool forceRecall, bool quiet,
                           std::function<void(const std::string& line)> say) {
  // The fallback for both early returns below. Since forceRecall is applied only to settings that
  // were loaded, a file that cannot be loaded means no recorder even when recall is forced.
  LiveRecall out{config::Default(), recallRecorder()};
  // Recall and the noise settings then stay off; the user should know why.
  auto unusable = [](const Error& e) {
    writeLine(std::cerr, Sprintf("[live] 警告: %v；本次按默认设置运行，不启用回溯保存\n", e));
  };
  std::string path(TrimSpace(configPath));
  if (path.empty()) {
    auto def = config::ResolvePath();
    if (!def) {
      unusable(def.error());
      return out;
    }
    path = def->Path;
  }
  auto cfg = config::Load(path);
  if (!cfg) {
    unusable(cfg.error());
    return out;
  }
  if (forceRecall) cfg->Recall.Enabled = true;
  if (cfg->Recall.Enabled) {
    RecallHooks hooks;
    hooks.say = std::move(say);
    // startRecaller copies what it needs and keeps no pointer to the settings, which is why they
    // can be moved out further down.
    auto r = startRecaller(&*cfg, quiet, std::move(hooks));
    if (!r) {
      // The loaded settings are still returned in this case; only Recorder stays empty.
      writeLine(std::cerr, Sprintf("[live] 回溯保存初始化失败: %v\n", r.error()));
    } else {
      out.Recorder = *r;
    }
  }
  out.Settings = std::move(*cfg);
  return out;
}

std::string RecallBanner(std::string_view prefix, const recallRecorder& rec) {
  auto store = rec.Store();
  std::string s = Sprintf("%s回溯保存   : %s\n", prefix, rec.HotkeyStatus());
  // Without a store the banner is the status line alone.
  if (store) {
    s += Sprintf("%s候选项目录 : %s（最近 %.1f 秒，最多 %d 个）\n", prefix, store->Dir(), rec.RingSeconds(),
                 store->MaxFiles());
  }
  return s;
}

// ---- capture recorder ----

struct captureRecorder::state {
  live::FrameSourcePtr src;
  recallRecorder rec;
  index::IndexPtr ix;
  Context ctx;
  std::function<void()> cancel;
  Signal done;
  std::once_flag once;
  // Written only inside the call_once of stop and read after it, which orders the two without a
  // lock.
  Status err;
  CaptureEndFunc onEnd;
  std::mutex mu;  // blocks
  std::condition_variable fed;
  uint64_t blocks = 0;  // blocks whose audio is in the ring
};

namespace {

// What ended a source that ended by itself.
Error endCause(const live::FrameSource& src) {
  // Reporting an error is optional for a source; one that does not, or has none to report, gets
  // the general "stream ended" text.
  if (const auto* er = dynamic_cast<const live::ErrorReporter*>(&src))
    if (auto e = er->Err()) return *e;
  return Error("音频流结束");
}

// Sleeps until the source has a block (one per piece the server delivers)
// or the recorder is stopped; each block goes into the ring at once.
void pump(const std::shared_ptr<captureRecorder::state>& st) {
  bool endedByItself = false;
  // Declared before the guesser and the piecer, so it runs after both are destroyed, on every way
  // out of the pump.
  ScopeExit onExit([&] {
    st->done.Raise();
    st->fed.notify_all();
    // After done: a stop waiting for it is not held up by the callback.
    if (endedByItself && st->onEnd && !st->ctx.Done()) st->onEnd(endCause(*st->src));
  });
  auto rec = st->rec.Recaller();
  guesser g(st->ix);
  piecer pieces;
  auto& q = st->src->Frames();
  auto lastGuess = std::chrono::steady_clock::now();
  const std::stop_token stop = st->ctx.Token();
  for (;;) {
    auto b = q.Recv(stop);
    if (!b) {
      (void)st->src->Stop();
      // An empty receive means either a stop or a source that ended; the context tells them apart.
      // The exit handler looks at the context once more, so a stop that arrives before that second
      // look also suppresses the callback.
      endedByItself = !st->ctx.Done();
      return;
    }
    g.push(b->Samples());
    if (rec) pieces.add(b->Samples(), *rec);
    {
      // Counted after the samples were handed on, so a waiter woken by the count finds the block's
      // whole pieces in the ring. A remainder shorter than a piece waits in the piecer for the
      // next block.
      std::lock_guard lk(st->mu);
      st->blocks++;
    }
    st->fed.notify_all();
    if (g.on() && rec) {
      const auto t = std::chrono::steady_clock::now();
      if (t - lastGuess >= kGuessEvery) {
        lastGuess = t;
        g.guess(*rec);
      }
    }
    g.trim();
  }
}

}  // namespace

Result<captureRecorder> startCaptureRecorder(const Context& ctx, const std::string& device,
                                             const recallRecorder& rec, index::IndexPtr ix, CaptureEndFunc onEnd) {
  auto src = live::NewCaptureSource(device, capture::StreamOptions{kRecorderFragment});
  if (!src) return Fail(src.error());
  return StartCaptureRecorderOn(ctx, *src, rec, std::move(ix), std::move(onEnd));
}

Result<captureRecorder> StartCaptureRecorderOn(const Context& ctx, live::FrameSourcePtr src,
                                               const recallRecorder& rec, index::IndexPtr ix, CaptureEndFunc onEnd) {
  if (!src) return Fail("回溯采集没有音频源");
  auto st = std::make_shared<captureRecorder::state>();
  st->src = std::move(src);
  st->rec = rec;
  st->ix = std::move(ix);
  st->onEnd = std::move(onEnd);
  // A child context: cancelling the caller's ends the pump too, while stop() cancels only this
  // recorder and leaves the caller's context alone.
  auto [c, cancel] = Context::WithCancel(ctx);
  st->ctx = c;
  st->cancel = cancel;
  if (auto s = st->src->Start(); !s) {
    // No pump exists yet, so nothing else would stop a source that started halfway.
    st->cancel();
    (void)st->src->Stop();
    return Fail(s.error());
  }
  // Detached: a pump that outlives stop's 3 s wait keeps its state alive.
  std::thread([st] { pump(st); }).detach();
  captureRecorder r;
  r.st_ = std::move(st);
  return r;
}

Status captureRecorder::stop() const {
  if (!st_) return {};
  // Concurrent callers wait here until the first is through. A timeout is final: later calls
  // report it even if the pump has ended since. The end callback may call stop() without delay, as
  // done is already raised by then.
  std::call_once(st_->once, [this] {
    st_->cancel();
    if (!st_->done.WaitFor(kStopWait)) st_->err = Fail("停止回溯采集超时（3 秒）");
  });
  return st_->err;
}

bool captureRecorder::Ended() const { return !st_ || st_->done.Raised(); }

bool captureRecorder::WaitForAudio(std::chrono::milliseconds limit) const {
  if (!st_) return false;
  std::unique_lock lk(st_->mu);
  // Taken under the lock, so blocks that arrived earlier do not count. With seen at 7, a count of
  // 8 gives true; a pump that ends with the count still at 7 wakes the wait, but the last
  // comparison makes the answer false.
  const uint64_t seen = st_->blocks;
  return st_->fed.wait_for(lk, limit, [&] { return st_->blocks != seen || st_->done.Raised(); }) &&
         st_->blocks != seen;
}

std::string captureRecorder::Device() const {
  const live::SourceInfo si = Info();
  return si.Device.empty() ? si.Detail : si.Device;
}

live::SourceInfo captureRecorder::Info() const {
  const auto* ir = st_ ? dynamic_cast<const live::InfoReporter*>(st_->src.get()) : nullptr;
  return ir ? ir->Info() : live::SourceInfo{};
}

// ---- helpers ----

dsp::Params recallScoringParams() { return app::dspParamsFor(app::loadNoiseConfig("")); }

Status feedFrameSource(live::FrameSource& src, recall::Recaller& rec, index::IndexPtr ix, const Context& ctx) {
  guesser g(ix);
  piecer pieces;
  auto& q = src.Frames();
  const std::stop_token stop = ctx.Token();
  while (auto b = q.Recv(stop)) {
    g.push(b->Samples());
    pieces.add(b->Samples(), rec);
    // Searched after every block with fresh sound, without the pump's 50 ms limit, so a replay
    // faster than real time gets the same guesses on every run.
    g.guess(rec);
    g.trim();
  }
  // Also reached when ctx is cancelled, so the last samples taken from the queue still get into
  // the ring.
  pieces.flush(rec);
  return {};
}

Status feedFileRecaller(const std::string& path, bool realtime, recall::Recaller& rec, index::IndexPtr ix,
                        const Context& ctx) {
  auto src = live::NewFileSource(path, realtime);
  if (!src) return Fail(src.error());
  CW_TRY((*src)->Start());
  // Set up only once the source has started; it then stops the source on every return, including a
  // replay that was cancelled.
  ScopeExit stopOnExit([&] { (void)(*src)->Stop(); });
  return feedFrameSource(**src, rec, std::move(ix), ctx);
}

}  // namespace cw::deskapp
