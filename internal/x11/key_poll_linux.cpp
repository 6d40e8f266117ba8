/*
 * Reports key presses and releases by reading the whole keyboard at intervals and comparing it
 * with what each watch last heard. Watchers of the same display name share one poll through a
 * registry; the first watch starts its thread, which opens its own connection and runs an event
 * loop. The loop's timer and the wake message both lead to the same tick, which reads the keymap
 * once and reports the differences. Where both are needed, callMu is taken before mu, and reports
 * run without mu so that they can change the watches. PolledKeys queues such reports for another
 * loop to drain.
 */
#include "internal/x11/key_poll.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/x11/connection.h"
#include "internal/x11/event_loop.h"
#include "internal/x11/keyboard.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

namespace {
constexpr int kTimer = 1;
constexpr int kMsgWake = 1;  // the watches changed
constexpr int kMsgQuit = 2;
constexpr auto kReadyTimeout = std::chrono::seconds(10);

std::atomic<int> activePolls{0};
// One serial for each watcher, so that two watchers using the same id on a shared poll keep
// separate watches.
std::atomic<uint64_t> nextSerial{1};
}  // namespace

struct KeyWatcher::poll {
  explicit poll(std::string d) : display(std::move(d)) {}

  // Runs in the thread that drops the last reference, which must not be the poll's own: a thread
  // cannot join itself.
  ~poll() {
    if (thread.joinable()) {
      (void)loop.Post(kMsgQuit);
      thread.join();
    }
  }

  // ---- any thread

  Status start() {
    // Held until the outcome is known, so watches that arrive together start one thread and share
    // its result. Later calls get the stored result and do not try again.
    std::lock_guard lk(startMu);
    if (started) return startErr;
    started = true;
    // Shared with the thread because the wait below can time out and return first. The one slot
    // lets the thread leave its result without anyone receiving.
    auto ready = std::make_shared<Channel<Status>>(1);
    thread = std::thread([this, ready] { run(*ready); });
    Status st;
    if (ready->RecvFor(kReadyTimeout, st) != Channel<Status>::RecvStatus::Value)
      st = Fail("键盘轮询线程没有就绪（10 秒）");
    startErr = st;
    return st;
  }

  Status watch(uint64_t owner, const Report& report, int id, uint32_t vk) {
    CW_TRY(start());
    {
      std::lock_guard lk(mu);
      if (ended) return Fail(endErr);
      reports[owner] = report;
      // A last of -1 equals neither 0 nor 1, so the next tick reports the key whatever its state,
      // also when the same id is watched again.
      watches[{owner, id}] = entry{vk, -1};
    }
    return loop.Post(kMsgWake);
  }

  void unwatch(uint64_t owner, int id) {
    std::lock_guard lk(mu);
    // The thread is not woken: its next tick finds the watch gone. This does not wait for a report
    // under way, so a report can end its own watch.
    watches.erase({owner, id});
  }

  bool watching(uint64_t owner, int id) const {
    std::lock_guard lk(mu);
    return watches.contains({owner, id});
  }

  // No report of owner runs once this returns.
  void forget(uint64_t owner) {
    {
      std::lock_guard lk(mu);
      std::erase_if(watches, [&](const auto& w) { return w.first.first == owner; });
      reports.erase(owner);
    }
    // Tick holds callMu for its whole round of reports, so taking it waits for that round to end.
    // The watches are erased first, so no later round finds them. From inside a report this would
    // wait for itself.
    std::lock_guard calls(callMu);
  }

  // ---- the poll's thread

  void run(Channel<Status>& ready) {
    auto c = Connection::Open(display);
    if (!c) {
      ready.TrySend(Fail(c.error()));
      end(c.error().Text());
      return;
    }
    conn = std::move(*c);
    kb = std::make_unique<Keyboard>(*conn);
    ready.TrySend(Status{});
    struct handler : EventLoop::Handler {
      poll& p;
      explicit handler(poll& p_) : p(p_) {}
      void Event(XEvent& ev) override {
        if (ev.type == MappingNotify) p.kb->MappingChanged(ev);
      }
      void Timer(int) override { p.tick(); }
      bool Message(int msg, long) override {
        if (msg == kMsgQuit) return false;
        p.tick();  // a new watch hears of its key at once
        return true;
      }
    } h(*this);
    const Status res = loop.Run(*conn, h);
    // The loop can also end with its timer still armed; the count of active polls must fall then
    // too.
    disarm();
    end(res ? std::string("键盘轮询已结束") : res.error().Text());
    // The keyboard borrows the connection, so it goes first.
    kb.reset();
    conn.reset();
    loop.Close();
  }

  void end(const std::string& why) {
    std::lock_guard lk(mu);
    ended = true;
    endErr = why;
  }

  void arm() {
    // Tick arms on every pass; the flag keeps the poll counted once.
    if (armed) return;
    armed = true;
    activePolls++;
    loop.SetTimer(kTimer, kKeyPollPeriod);
  }
  void disarm() {
    if (!armed) return;
    armed = false;
    activePolls--;
    loop.KillTimer(kTimer);
  }

  void tick() {
    struct item {
      std::pair<uint64_t, int> key;
      uint32_t vk;
      bool down = false;
    };
    // A copy, so that mu is not held while the X server is asked.
    std::vector<item> items;
    {
      std::lock_guard lk(mu);
      for (const auto& [key, e] : watches) items.push_back({key, e.vk});
    }
    if (items.empty()) {
      // Stops the timer as well; the wake message of the next watch brings tick back and arms it
      // again.
      disarm();
      return;
    }
    arm();
    kb->Snapshot();
    const uint32_t mods = kb->ModifiersDown();
    // A key without a keycode gives 0, which KeyDown takes as up.
    for (item& it : items) it.down = kb->KeyDown(kb->KeycodeForVK(it.vk));
    std::lock_guard calls(callMu);
    for (const item& it : items) {
      Report report;
      {
        std::lock_guard lk(mu);
        auto w = watches.find(it.key);
        // Looked up again because an earlier report or another thread may have changed the watch
        // since the copy. A key that goes down turns last from 0 to 1 and is reported; the next
        // tick finds 1 equal to 1 and skips it.
        if (w == watches.end() || w->second.vk != it.vk || w->second.last == int(it.down)) continue;
        w->second.last = int(it.down);
        report = reports[it.key.first];
      }
      // A release carries 0 for the modifiers, even while some are held.
      if (report) report(it.key.second, it.down, it.down ? mods : 0);
    }
  }

  const std::string display;
  std::mutex startMu;
  bool started = false;
  Status startErr;
  std::thread thread;
  EventLoop loop;  // Post is safe from any thread, before and after the loop runs

  struct entry {
    uint32_t vk = 0;
    int last = -1;  // the state last reported: -1 none yet, 0 up, 1 down
  };
  mutable std::mutex mu;  // what follows, up to the thread's own
  std::map<std::pair<uint64_t, int>, entry> watches;  // by (watcher, id)
  std::map<uint64_t, Report> reports;
  bool ended = false;
  std::string endErr;

  std::mutex callMu;  // held while reports run

  // The thread's own.
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Keyboard> kb;
  bool armed = false;
};

namespace {
std::mutex registryMu;
// Weak, so the registry does not keep a poll alive; an expired entry is replaced at the next
// request for that display.
std::map<std::string, std::weak_ptr<KeyWatcher::poll>> registry;

std::shared_ptr<KeyWatcher::poll> pollFor(const std::string& display) {
  std::lock_guard lk(registryMu);
  if (auto p = registry[display].lock()) return p;
  auto p = std::make_shared<KeyWatcher::poll>(display);
  registry[display] = p;
  return p;
}
}  // namespace

KeyWatcher::KeyWatcher(std::string display, Report report)
    : poll_(pollFor(display)), serial_(nextSerial++), report_(std::move(report)) {}

// The poll is released only after forget, when the members go; for the last watcher that also
// joins the thread.
KeyWatcher::~KeyWatcher() { poll_->forget(serial_); }

Status KeyWatcher::Watch(int id, uint32_t vk) { return poll_->watch(serial_, report_, id, vk); }
void KeyWatcher::Unwatch(int id) { poll_->unwatch(serial_, id); }
bool KeyWatcher::Watching(int id) const { return poll_->watching(serial_, id); }

int ActiveKeyPolls() { return activePolls.load(); }

// The display counts only when the watcher is made; later calls use that watcher until Close.
Status PolledKeys::Watch(const std::string& display, int id, uint32_t vk) {
  std::lock_guard lk(mu_);
  if (!watcher_) {
    watcher_ = std::make_unique<KeyWatcher>(display, [this](int i, bool down, uint32_t mods) {
      {
        std::lock_guard lk(mu_);
        queued_.emplace_back(i, down, mods);
      }
      (void)loop_.Post(msg_);
    });
  }
  return watcher_->Watch(id, vk);
}

void PolledKeys::Unwatch(int id) {
  std::lock_guard lk(mu_);
  if (watcher_) watcher_->Unwatch(id);
}

void PolledKeys::Drain(const Report& f) {
  for (;;) {
    std::tuple<int, bool, uint32_t> r;
    {
      std::lock_guard lk(mu_);
      if (queued_.empty()) return;
      r = queued_.front();
      queued_.pop_front();
    }
    // Called without the lock, so f can watch and unwatch. Reports queued meanwhile are taken in
    // the same pass, and a later message may find nothing left.
    std::apply(f, r);
  }
}

void PolledKeys::Close() {
  std::unique_ptr<KeyWatcher> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(watcher_);
  }
  // Outside the lock: a report running now waits for it.
  w.reset();
  std::lock_guard lk(mu_);
  // Cleared only now, since a report that was running during the reset may have queued one more.
  queued_.clear();
}

}  // namespace cw::x11
