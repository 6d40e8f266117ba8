// A window system for the overlay's tests: it records what the overlay asks
// of it (the timer it sets included), runs the loop only on what the test
// posts (no timer of its own: the test ticks), and lets the test fail,
// block or answer each call as it needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/overlay/window_internal.h"

namespace cw::overlay::testing {

using namespace std::chrono_literals;

// What the test sees and steers; shared, as the overlay owns the backend.
struct fakeWindowSystem {
  std::mutex mu;
  std::condition_variable cv;

  // loop
  std::deque<std::pair<int, long>> msgs;
  bool loopClosed = false;
  bool ignoreQuit = false;
  uint64_t barrierSeen = 0, barrierNext = 0;

  // start-up
  bool blockOpen = false;
  std::optional<std::string> openErr, createErr;
  bool opened = false, released = false;

  // window
  std::vector<config::MonitorInfo> monitors;
  uint64_t window = 0;
  std::string className, title;
  config::Rect rect;
  bool shown = false;
  std::vector<config::Rect> places;
  std::vector<bool> shows;
  int presents = 0;
  int failPresents = 0;  // the next n presents fail
  std::optional<windowRect> rectOverride;
  std::optional<std::string> rectErr;
  std::optional<std::chrono::milliseconds> timer;  // the period the overlay set last; none: no ticks

  // toggle hotkey
  std::vector<std::string> grabs;  // canonical texts, in order
  int ungrabs = 0;
  std::optional<std::string> refuseGrab;
  std::map<int, uint32_t> watches;  // id -> key polled
  std::set<uint32_t> held;          // keys KeyHeld finds held
  int heldAsked = 0;
  std::function<void()> onKeyHeld;  // runs on the window thread, without mu
  std::deque<std::function<void(Backend::Sink&)>> steps;  // run by kStep messages

  void push(int msg, long param = 0) {
    std::lock_guard lk(mu);
    msgs.emplace_back(msg, param);
    cv.notify_all();
  }

  // Waits until the loop has handled everything posted before.
  void sync() {
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = ++barrierNext;
      msgs.emplace_back(kBarrier, long(id));
      cv.notify_all();
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return barrierSeen >= id || loopClosed; })) << "the loop is stuck";
  }
  void tick() {
    push(kTick);
    sync();
  }
  // The grab's events: the combination pressed, its key let go.
  void hotkeyPress() {
    push(kPress);
    sync();
  }
  void hotkeyRelease() {
    push(kRelease);
    sync();
  }
  // A step on the window thread, as the window system would call the overlay.
  void run(std::function<void(Backend::Sink&)> fn) {
    {
      std::lock_guard lk(mu);
      steps.push_back(std::move(fn));
    }
    push(kStep);
    sync();
  }
  // The key poll reports the key watched under id down (with mods) or up.
  void poll(int id, bool down, uint32_t mods = 0) {
    run([=](Backend::Sink& s) { s.Polled(id, down, mods); });
  }
  void modifiersChanged() {
    run([](Backend::Sink& s) { s.ModifiersChanged(); });
  }
  // The id the toggle's key is polled under; 0 when it is not.
  int watchOf(uint32_t vk) {
    std::lock_guard lk(mu);
    for (auto [id, k] : watches)
      if (k == vk) return id;
    return 0;
  }
  void unblockOpen() {
    std::lock_guard lk(mu);
    blockOpen = false;
    cv.notify_all();
  }
  bool waitReleased(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return released; });
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu);
    return f();
  }

  static constexpr int kTick = -1, kPress = -2, kBarrier = -3, kRelease = -4, kStep = -5;
};

class fakeBackend : public Backend {
 public:
  explicit fakeBackend(std::shared_ptr<fakeWindowSystem> s) : s_(std::move(s)) {}

  Status Post(int msg, long param) override {
    std::lock_guard lk(s_->mu);
    if (s_->loopClosed) return Fail("X 消息循环已结束");
    s_->msgs.emplace_back(msg, param);
    s_->cv.notify_all();
    return {};
  }
  std::vector<config::MonitorInfo> Monitors() override {
    std::lock_guard lk(s_->mu);
    return s_->monitors;
  }
  Result<windowRect> ReadRect(uint64_t window) override {
    std::lock_guard lk(s_->mu);
    if (s_->rectErr) return Fail(*s_->rectErr);
    if (window != s_->window || s_->released) return Fail("BadDrawable (invalid Pixmap or Window parameter)");
    if (s_->rectOverride) return *s_->rectOverride;
    const auto& r = s_->rect;
    return windowRect{r.X, r.Y, r.X + r.Width, r.Y + r.Height};
  }
  Status Open(const std::string& className, const std::string& title) override {
    std::unique_lock lk(s_->mu);
    s_->className = className, s_->title = title;
    s_->cv.wait(lk, [&] { return !s_->blockOpen; });
    if (s_->openErr) return Fail(*s_->openErr);
    s_->opened = true;
    return {};
  }
  Status Create(const config::Rect& r) override {
    std::lock_guard lk(s_->mu);
    if (s_->createErr) return Fail(*s_->createErr);
    s_->window = 0x400001;
    s_->rect = r;
    return {};
  }
  unsigned long Window() const override {
    std::lock_guard lk(s_->mu);
    return s_->window;
  }
  Styles WindowStyles() const override { return Styles{0x2A0A, 0x20004}; }
  Status Run(Sink& sink) override {
    for (;;) {
      std::pair<int, long> m;
      std::function<void(Sink&)> step;
      {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->msgs.empty(); });
        m = s_->msgs.front();
        s_->msgs.pop_front();
        if (m.first == fakeWindowSystem::kBarrier) {
          s_->barrierSeen = uint64_t(m.second);
          s_->cv.notify_all();
          continue;
        }
        if (m.first == kMsgQuit && s_->ignoreQuit) continue;
        if (m.first == fakeWindowSystem::kStep) {
          step = std::move(s_->steps.front());
          s_->steps.pop_front();
        }
      }
      if (step) step(sink);
      else if (m.first == fakeWindowSystem::kTick) sink.Tick();
      else if (m.first == fakeWindowSystem::kPress) sink.HotkeyPressed();
      else if (m.first == fakeWindowSystem::kRelease) sink.HotkeyReleased();
      else if (!sink.Message(m.first, m.second)) return {};
    }
  }
  void Release() override {
    std::lock_guard lk(s_->mu);
    s_->loopClosed = true;
    s_->msgs.clear();
    s_->released = true;
    s_->cv.notify_all();
  }
  Status Place(const config::Rect& r) override {
    std::lock_guard lk(s_->mu);
    s_->rect = r;
    s_->places.push_back(r);
    return {};
  }
  void Show(bool shown) override {
    std::lock_guard lk(s_->mu);
    s_->shown = shown;
    s_->shows.push_back(shown);
  }
  void SetTimer(std::optional<std::chrono::milliseconds> period) override {
    std::lock_guard lk(s_->mu);
    s_->timer = period;
  }
  Status Present(std::span<const uint8_t> bgra, int w, int h, double) override {
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(bgra.size(), size_t(w) * size_t(h) * 4);
    if (s_->failPresents > 0) {
      s_->failPresents--;
      return Fail("XPutImage 失败: BadAlloc (insufficient resources for operation)");
    }
    s_->presents++;
    s_->rect.Width = w, s_->rect.Height = h;
    return {};
  }
  Status Grab(const keys::Hotkey& hk) override {
    std::lock_guard lk(s_->mu);
    s_->grabs.push_back(hk.String());
    if (s_->refuseGrab) return Fail(*s_->refuseGrab);
    return {};
  }
  void Ungrab() override {
    std::lock_guard lk(s_->mu);
    s_->ungrabs++;
  }
  Status Watch(int id, uint32_t vk) override {
    std::lock_guard lk(s_->mu);
    s_->watches[id] = vk;
    return {};
  }
  void Unwatch(int id) override {
    std::lock_guard lk(s_->mu);
    s_->watches.erase(id);
  }
  bool KeyHeld(uint32_t vk) override {
    std::function<void()> f;
    {
      std::lock_guard lk(s_->mu);
      s_->heldAsked++;
      f = s_->onKeyHeld;
    }
    if (f) f();
    std::lock_guard lk(s_->mu);
    return s_->held.contains(vk);
  }

 private:
  std::shared_ptr<fakeWindowSystem> s_;
};

// One 1920 x 1080 display with a 40-pixel panel at the bottom.
inline config::MonitorInfo testMonitor() {
  config::MonitorInfo m;
  m.Device = "screen";
  m.X1 = 1920, m.Y1 = 1080;
  m.WX1 = 1920, m.WY1 = 1040;
  m.DPI = 96, m.Scale = 1, m.Primary = true;
  return m;
}

// An overlay on the fake window system with a clock the test moves.
struct fakeOverlay {
  std::shared_ptr<fakeWindowSystem> sys = std::make_shared<fakeWindowSystem>();
  std::shared_ptr<std::atomic<int64_t>> nowMs = std::make_shared<std::atomic<int64_t>>(1000000);
  overlayOptions opts;
  Overlay ov;

  fakeOverlay() {
    sys->monitors = {testMonitor()};
    opts.now = [n = nowMs] { return MonoTime(std::chrono::milliseconds(n->load())); };
    opts.fontFiles = {};  // the built-in face: fast and the same everywhere
    opts.dumpPrefix = "";
  }
  Result<Overlay> start(const config::OverlayConfig& cfg, std::string_view toggle = "F9",
                        std::shared_ptr<IconProvider> icons = nullptr) {
    auto o = newOverlayWith(std::make_unique<fakeBackend>(sys), toggle, std::move(icons), cfg, opts);
    if (o) ov = *o;
    return o;
  }
  void advance(int64_t ms) { *nowMs += ms; }
  ~fakeOverlay() {
    if (ov) {
      EXPECT_TRUE(ov.Close());
    }
  }
};

}  // namespace cw::overlay::testing
