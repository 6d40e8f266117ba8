// The manager's logic against a fake window system whose loop the test
// drives step by step, with a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/hotkey/manager.h"
#include "internal/hotkey/manager_internal.h"
#include "internal/base/testing.h"
#include "internal/hotkey/testing.h"

namespace cw::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::counter;

// What the test sees of the fake and controls in it; shared because the
// manager owns the backend.
enum class step { Continue, Quit, Lost };

// The keyboard as the window system shows it to the manager: a key going
// down with exactly a registered combination's modifiers is reported as
// that registration's press (its release too, the grab being active), a
// watched key's changes as polls, and every change of the modifiers.
// Auto-repeats are reported only where a test says so ("event").
struct fakeWorld {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<step(Backend::Sink&)>> queue;  // run on the loop thread
  std::set<uint32_t> down;
  uint32_t mods = 0;
  std::map<int, std::pair<uint32_t, uint32_t>> grabs;  // id -> key, modifiers
  std::set<int> active;                                // grabs whose press was reported
  std::map<int, std::pair<uint32_t, int>> watches;     // id -> key, state last reported (-1 none)
  std::vector<std::string> log;
  std::function<Status(const std::string&)> onRegister;  // default: accepted
  Status openResult;
  bool released = false;
  std::atomic<int64_t> nowMs{1'000'000};

  void push(std::function<step(Backend::Sink&)> fn) {
    std::lock_guard lk(mu);
    queue.push_back(std::move(fn));
    cv.notify_all();
  }
  // Runs fn on the loop thread and waits until it, and what it made the
  // loop do next (a poll's first report), have run.
  void run(std::function<void(Backend::Sink&)> fn) {
    for (int i = 0; i < 2; i++) {
      auto done = std::make_shared<Signal>();
      push([fn = i == 0 ? fn : nullptr, done](Backend::Sink& s) {
        if (fn) fn(s);
        done->Raise();
        return step::Continue;
      });
      ASSERT_TRUE(done->WaitFor(5s)) << "loop thread did not run the step";
    }
  }
  // Loop thread: the polls of watched keys that changed.
  void reportPolls(Backend::Sink& s) {
    std::vector<std::tuple<int, bool, uint32_t>> out;
    {
      std::lock_guard lk(mu);
      for (auto& [id, w] : watches) {
        const bool d = down.contains(w.first);
        if (w.second == int(d)) continue;
        w.second = int(d);
        out.emplace_back(id, d, mods);
      }
    }
    for (auto [id, d, m] : out) s.Polled(id, d, m);
  }
  void setMods(Backend::Sink& s, uint32_t m) {
    {
      std::lock_guard lk(mu);
      if (mods == m) return;
      mods = m;
    }
    s.ModifiersChanged();
  }
  void keyDown(Backend::Sink& s, uint32_t vk) {
    std::vector<int> pressed;
    {
      std::lock_guard lk(mu);
      down.insert(vk);
      for (auto& [id, g] : grabs) {
        if (g.first == vk && g.second == mods && active.insert(id).second) pressed.push_back(id);
      }
    }
    for (int id : pressed) s.Hotkey(id);
    reportPolls(s);
  }
  void keyUp(Backend::Sink& s, uint32_t vk) {
    std::vector<int> ended;
    {
      std::lock_guard lk(mu);
      down.erase(vk);
      for (auto& [id, g] : grabs) {
        if (g.first == vk && active.erase(id)) ended.push_back(id);
      }
    }
    for (int id : ended) s.HotkeyUp(id);
    reportPolls(s);
  }
  // The modifiers go down first, then the key.
  void press(uint32_t vk, uint32_t m = 0) {
    run([=, this](Backend::Sink& s) {
      setMods(s, m);
      keyDown(s, vk);
    });
  }
  // The key comes up first, then every modifier.
  void release(uint32_t vk) {
    run([=, this](Backend::Sink& s) {
      keyUp(s, vk);
      setMods(s, 0);
    });
  }
  void hold(uint32_t m) {
    run([=, this](Backend::Sink& s) { setMods(s, m); });
  }
  void setOnRegister(std::function<Status(const std::string&)> fn) {
    std::lock_guard lk(mu);
    onRegister = std::move(fn);
  }
  void advance(std::chrono::milliseconds d) { nowMs += d.count(); }
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return log;
  }
  size_t watching() {
    std::lock_guard lk(mu);
    return watches.size();
  }
};

class fakeBackend : public Backend {
 public:
  explicit fakeBackend(std::shared_ptr<fakeWorld> w) : w_(std::move(w)) {}
  Status Open(const std::string& className, const std::string&) override {
    std::lock_guard lk(w_->mu);
    w_->log.push_back("open " + className.substr(0, className.find('_')));
    return w_->openResult;
  }
  unsigned long Window() const override { return 42; }
  Status Run(Sink& sink) override {
    for (;;) {
      std::function<step(Sink&)> fn;
      {
        std::unique_lock lk(w_->mu);
        w_->cv.wait(lk, [&] { return !w_->queue.empty(); });
        fn = std::move(w_->queue.front());
        w_->queue.pop_front();
      }
      switch (fn(sink)) {
        case step::Continue: break;
        case step::Quit: return {};
        case step::Lost: return Fail("X 显示 :99 的连接已断开");
      }
    }
  }
  Status Post(int msg, long) override {
    w_->push([msg](Sink& s) { return s.Message(msg) ? step::Continue : step::Quit; });
    return {};
  }
  void Release() override {
    std::lock_guard lk(w_->mu);
    w_->released = true;
  }
  Status Register(int id, const keys::Hotkey& hk, const std::string& canonical) override {
    std::function<Status(const std::string&)> on;
    {
      std::lock_guard lk(w_->mu);
      w_->log.push_back(Sprintf("register %d %s", id, canonical));
      on = w_->onRegister;
    }
    Status st = on ? on(canonical) : Status{};
    if (st) {
      std::lock_guard lk(w_->mu);
      w_->grabs[id] = {hk.VK, hk.Modifiers & ~keys::kModNoRepeat};
    }
    return st;
  }
  void Unregister(int id) override {
    std::lock_guard lk(w_->mu);
    w_->log.push_back(Sprintf("unregister %d", id));
    w_->grabs.erase(id);
    w_->active.erase(id);
  }
  // The poll's first report comes through the loop, after this step.
  Status Watch(int id, uint32_t vk) override {
    {
      std::lock_guard lk(w_->mu);
      w_->log.push_back(Sprintf("watch %d", id));
      w_->watches[id] = {vk, -1};
    }
    w_->push([w = w_](Sink& s) {
      w->reportPolls(s);
      return step::Continue;
    });
    return {};
  }
  void Unwatch(int id) override {
    std::lock_guard lk(w_->mu);
    w_->log.push_back(Sprintf("unwatch %d", id));
    w_->watches.erase(id);
  }
  bool KeyHeld(uint32_t vk) override {
    std::lock_guard lk(w_->mu);
    return w_->down.contains(vk);
  }

 private:
  std::shared_ptr<fakeWorld> w_;
};

constexpr uint32_t kF8 = 119, kF9 = 120;
constexpr uint32_t kAlt = 1, kCtrl = 2, kShift = 4;

// A manager on a new fake world, whose firings tasks counts.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (mgr) {
      EXPECT_TRUE(mgr.Close());
    }
    EXPECT_TRUE(tasks.idle()) << "a callback outlives the test";
  }
  void start(managerOptions opts = {}) {
    if (mgr) {
      EXPECT_TRUE(mgr.Close());
    }
    world = std::make_shared<fakeWorld>();
    auto w = world;
    opts.now = [w] { return steadyClock::time_point(std::chrono::milliseconds(w->nowMs.load())); };
    auto m = newManagerWith(std::make_unique<fakeBackend>(world), tasks.options(opts));
    ASSERT_TRUE(m) << m.error().Text();
    mgr = *m;
  }
  // The callback's firings once every callback started so far has run.
  int fired(const counter& c) {
    EXPECT_TRUE(tasks.idle()) << "a callback did not return";
    return c.n->Get();
  }
  testing::tasks tasks;
  std::shared_ptr<fakeWorld> world;
  Manager mgr;
};

TEST_F(ManagerTest, DebounceIsOneWindowOf350msPerName) {
  struct tc {
    std::chrono::milliseconds gap;
    int fires;
  };
  for (tc c : {tc{349ms, 1}, tc{350ms, 2}}) {
    SCOPED_TRACE(c.gap.count());
    counter hits;
    ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
    world->press(kF8);
    world->release(kF8);
    world->advance(c.gap);
    world->press(kF8);
    world->release(kF8);
    EXPECT_EQ(fired(hits), c.fires);
    world->advance(1s);
  }
}

TEST_F(ManagerTest, ARegisteredCombinationFiresByItsEventsAndIsNotPolled) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  world->press(kF8);
  EXPECT_EQ(fired(hits), 1);
  world->release(kF8);
  EXPECT_EQ(world->watching(), 0u);
  // Of two system events inside one debounce window only the first fires;
  // an id that is not registered fires nothing.
  world->advance(400ms);
  world->run([](Backend::Sink& s) {
    s.Hotkey(1);
    s.Hotkey(1);
    s.Hotkey(77);
  });
  EXPECT_EQ(fired(hits), 2);
  EXPECT_EQ(world->logged(), (std::vector<std::string>{"open CobbleWispHotkey", "register 1 F8"}));
}

TEST_F(ManagerTest, TriggerFiresEveryTimeWithoutDebounce) {
  counter hits;
  ASSERT_TRUE(mgr.Register(" recall ", "F8", hits.fn()));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(mgr.Trigger("recall"));
  }
  EXPECT_EQ(fired(hits), 3);
  // Trigger does not touch the debounce: a press right after still fires.
  world->press(kF8);
  EXPECT_EQ(fired(hits), 4);
}

TEST_F(ManagerTest, EventsAndPollsDemandTheExactModifierSet) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "polled" : "registered");
    start();
    if (refused) world->setOnRegister([](const std::string& c) { return Status(Fail(c + " 已被其它程序占用")); });
    counter plain, chord;
    (void)mgr.Register("plain", "F8", plain.fn());
    (void)mgr.Register("chord", "ctrl+alt+f9", chord.fn());
    EXPECT_EQ(mgr.Spec("chord"), "Ctrl+Alt+F9");
    world->press(kF8, kShift);
    world->press(kF9, kCtrl | kAlt | kShift);
    world->press(kF9, kCtrl);
    EXPECT_EQ(fired(plain), 0);
    EXPECT_EQ(fired(chord), 0);
    world->release(kF8);
    world->release(kF9);
    world->press(kF8);
    world->press(kF9, kCtrl | kAlt);
    EXPECT_EQ(fired(plain), 1);
    EXPECT_EQ(fired(chord), 1);
  }
}

TEST_F(ManagerTest, ReRegisteringReplacesTheCombinationWithANewID) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  ASSERT_TRUE(mgr.Register("recall", "F9", hits.fn()));
  EXPECT_EQ(world->logged(), (std::vector<std::string>{"open CobbleWispHotkey", "register 1 F8",
                                                       "unregister 1", "register 2 F9"}));
  world->press(kF8);
  EXPECT_EQ(fired(hits), 0);
  world->release(kF8);
  world->press(kF9);
  EXPECT_EQ(fired(hits), 1);
  EXPECT_TRUE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Spec("recall"), "F9");
}

TEST_F(ManagerTest, NoneRegistersNothingAndRemovesAnEarlierBinding) {
  for (std::string spec : {"", "  ", "none", "NONE"}) {
    SCOPED_TRACE(spec);
    counter hits;
    ASSERT_TRUE(mgr.Register("idle", spec, hits.fn()));
    EXPECT_FALSE(mgr.OK("idle"));
    EXPECT_EQ(mgr.Error("idle"), "");
    EXPECT_EQ(mgr.Spec("idle"), "none");
    auto t = mgr.Trigger("idle");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "热键 \"idle\" 未注册");
  }
  EXPECT_EQ(world->logged().size(), 1u);  // only the window was opened

  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  ASSERT_TRUE(mgr.Register("recall", "none", hits.fn()));
  EXPECT_EQ(world->logged().back(), "unregister 1");
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_FALSE(mgr.Trigger("recall"));
  world->press(kF8);
  EXPECT_EQ(fired(hits), 0);
}

TEST_F(ManagerTest, RefusedRegistrationIsReportedAndPollingStillFires) {
  const std::string taken = "F8 已被其它程序占用（XGrabKey 返回 BadAccess=10）";
  world->setOnRegister([&](const std::string&) { return Status(Fail(taken)); });
  counter hits;
  auto r = mgr.Register("recall", "f8", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), taken);
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Error("recall"), taken);
  EXPECT_EQ(mgr.LastError(), taken);
  world->press(kF8);
  EXPECT_EQ(fired(hits), 1);
  // No system id was kept: a system event for it is not ours.
  world->advance(1s);
  world->run([](Backend::Sink& s) { s.Hotkey(1); });
  EXPECT_EQ(fired(hits), 1);
  ASSERT_TRUE(mgr.Trigger("recall"));
  EXPECT_EQ(fired(hits), 2);

  // A later success clears the failure.
  world->setOnRegister(nullptr);
  ASSERT_TRUE(mgr.Register("recall", "F9", hits.fn()));
  EXPECT_TRUE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Error("recall"), "");
  EXPECT_EQ(mgr.LastError(), "");
}

TEST_F(ManagerTest, ParseErrorsPassThroughAndAreRecorded) {
  counter hits;
  auto r = mgr.Register("recall", "ctrl+ctrl+x", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "修饰键 \"ctrl\" 重复");
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Error("recall"), "修饰键 \"ctrl\" 重复");
  EXPECT_EQ(mgr.Spec("recall"), "ctrl+ctrl+x");
  auto t = mgr.Trigger("recall");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "热键 \"recall\" 没有注册成功：修饰键 \"ctrl\" 重复");

  // After an earlier success the old callback stays and Trigger still fires it.
  ASSERT_TRUE(mgr.Register("other", "F9", hits.fn()));
  ASSERT_FALSE(mgr.Register("other", "hyper+x", hits.fn()));
  EXPECT_TRUE(mgr.Trigger("other"));
  EXPECT_EQ(fired(hits), 1);
}

TEST_F(ManagerTest, ArgumentChecksComeInOrder) {
  struct tc {
    std::string name;
    bool withCallback;
    std::string want;
  };
  for (const tc& c : {tc{"", false, "热键名称不能为空"}, tc{"  ", true, "热键名称不能为空"},
                      tc{"recall", false, "热键回调不能为空"}}) {
    auto r = mgr.Register(c.name, "F8", c.withCallback ? std::function<void()>([] {}) : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(world->logged().size(), 1u);
}

TEST_F(ManagerTest, CloseUnregistersEverythingAndRefusesLaterCommands) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  ASSERT_TRUE(mgr.Unregister("never"));  // sends nothing
  EXPECT_EQ(world->logged().back(), "register 1 F8");
  ASSERT_TRUE(mgr.Close());
  EXPECT_EQ(world->logged().back(), "unregister 1");
  {
    std::lock_guard lk(world->mu);
    EXPECT_TRUE(world->released);
  }
  for (auto r : {mgr.Register("recall", "F9", hits.fn()), mgr.Unregister("recall")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "热键管理器已关闭");
  }
  EXPECT_TRUE(mgr.Close());
  EXPECT_EQ(mgr.Window(), 0u);
}

TEST_F(ManagerTest, LostConnectionEndsTheManager) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  world->push([](Backend::Sink&) { return step::Lost; });  // the fake's connection breaks
  EXPECT_TRUE(cw::testing::WaitFor([&] { return !mgr.LastError().empty(); }));
  EXPECT_EQ(mgr.LastError(), "X 显示 :99 的连接已断开");
  auto r = mgr.Register("recall", "F9", hits.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "热键管理器已关闭");
  EXPECT_EQ(mgr.Window(), 0u);
  EXPECT_TRUE(mgr.Close());
}

TEST_F(ManagerTest, UnansweredCommandTimesOutButStillTakesEffect) {
  EXPECT_EQ(managerOptions{}.commandTimeout, 3s);
  managerOptions opts;
  opts.commandTimeout = 50ms;
  start(opts);
  // The thread answers only after the caller has given up.
  auto answer = std::make_shared<Signal>();
  world->setOnRegister([answer](const std::string&) {
    EXPECT_TRUE(answer->WaitFor(10s));
    return Status{};
  });
  counter hits;
  auto r = mgr.Register("recall", "F8", hits.fn());
  answer->Raise();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "热键消息线程没有响应（50ms 超时）");
  EXPECT_FALSE(mgr.OK("recall"));
  EXPECT_EQ(mgr.Error("recall"), "热键消息线程没有响应（50ms 超时）");
  world->setOnRegister(nullptr);
  world->press(kF8);  // runs after the slow registration: its poll binding is in place
  EXPECT_EQ(fired(hits), 1);
}

// Steps of a keyboard story: "+F8" / "-F8" a key goes down / up, "mods ctrl+shift"
// or "mods none" the modifiers held from then on; "event" / "event up" the
// system reports the press (an auto-repeat) / release of the first
// registration; "later" 400 ms pass.
TEST_F(ManagerTest, OnlyAPressOfTheKeyItselfFiresItsCombination) {
  struct tc {
    std::string spec;
    std::vector<std::string> steps;
    int fires;
  };
  const tc cases[] = {
      {"F8", {"+F8", "-F8"}, 1},
      {"Ctrl+F9", {"mods ctrl", "+F9"}, 1},
      // Ctrl+F8 pressed and Ctrl let go first is no press of F8.
      {"F8", {"mods ctrl", "+F8", "mods none", "-F8"}, 0},
      {"F8", {"mods ctrl", "+F8", "mods none", "-F8", "later", "+F8"}, 1},
      {"Ctrl+F9", {"+F9", "mods ctrl"}, 0},
      {"Ctrl+F9", {"mods ctrl+shift", "+F9", "mods ctrl"}, 0},
      // The system also reports the auto-repeat of F8 once Ctrl is let go.
      {"F8", {"mods ctrl", "+F8", "mods none", "event"}, 0},
      {"Ctrl+F9", {"+F9", "mods ctrl", "event", "event up", "-F9", "later", "+F9"}, 1},
      {"F8", {"mods ctrl", "+F8", "mods none", "-F8", "later", "event"}, 1},
      // A release the system reports ends the press.
      {"F8", {"event", "later", "event up", "event"}, 2},
      {"F8", {"event", "later", "event"}, 1},
  };
  const std::map<std::string, uint32_t> keys{{"F8", kF8}, {"F9", kF9}};
  const std::map<std::string, uint32_t> mods{{"ctrl", kCtrl}, {"shift", kShift}, {"alt", kAlt}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.spec + ": " + Join(c.steps, ", "));
    start();
    counter hits;
    ASSERT_TRUE(mgr.Register("k", c.spec, hits.fn()));
    for (const std::string& st : c.steps) {
      if (st == "event") {
        world->run([](Backend::Sink& s) { s.Hotkey(1); });
      } else if (st == "event up") {
        world->run([](Backend::Sink& s) { s.HotkeyUp(1); });
      } else if (st == "later") {
        world->advance(400ms);
      } else if (st.starts_with("mods ")) {
        uint32_t m = 0;
        for (auto part : Split(st.substr(5), "+")) {
          if (part != "none") m |= mods.at(std::string(part));
        }
        world->hold(m);
      } else {
        const uint32_t vk = keys.at(st.substr(1));
        world->run([&, vk, up = st[0] == '-'](Backend::Sink& s) {
          if (up) {
            world->keyUp(s, vk);
          } else {
            world->keyDown(s, vk);
          }
        });
      }
    }
    EXPECT_EQ(fired(hits), c.fires);
  }
}

// A key held while its modifiers change is polled, and only until it is let
// go; a key that is not held is not.
TEST_F(ManagerTest, AKeyHeldAcrossAModifierChangeIsPolledUntilLetGo) {
  counter hits;
  ASSERT_TRUE(mgr.Register("recall", "F8", hits.fn()));
  world->hold(kCtrl);
  EXPECT_EQ(world->watching(), 0u);
  world->press(kF8, kCtrl);
  world->hold(0);
  EXPECT_EQ(world->watching(), 1u);
  world->release(kF8);
  EXPECT_EQ(world->watching(), 0u);
  EXPECT_EQ(world->logged(),
            (std::vector<std::string>{"open CobbleWispHotkey", "register 1 F8", "watch 1", "unwatch 1"}));
  EXPECT_EQ(fired(hits), 0);
}

TEST_F(ManagerTest, CallbacksRunOnANewThreadAndMayCallBackIn) {
  // The callback registers another name: on the manager's own thread that
  // would wait for itself.
  auto done = std::make_shared<Signal>();
  ASSERT_TRUE(mgr.Register("recall", "F8", [this, done] {
    if (mgr.Register("other", "F9", [] {})) done->Raise();
  }));
  world->press(kF8);
  EXPECT_TRUE(done->WaitFor(5s));
  EXPECT_TRUE(mgr.OK("other"));
}

TEST(ManagerStartTest, WindowFailureFailsNewManager) {
  auto world = std::make_shared<fakeWorld>();
  world->openResult = Fail("XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
  auto m = newManagerWith(std::make_unique<fakeBackend>(world), managerOptions{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
  std::lock_guard lk(world->mu);
  EXPECT_TRUE(world->released);
}

TEST(RegisterErrorTest, NamesTheRefusal) {
  struct tc {
    int code;
    std::string want;
  };
  const Error cause("XGrabKey: BadAlloc (insufficient resources for operation)");
  for (const tc& c : {
           tc{3, "Ctrl+F9 注册失败：热键窗口句柄无效（X 错误 BadWindow=3）"},
           tc{2, "Ctrl+F9 注册失败：按键不被系统接受（X 错误 BadValue=2）"},
           tc{10, "Ctrl+F9 已被其它程序占用（XGrabKey 返回 BadAccess=10）"},
           tc{0, "Ctrl+F9 注册失败：XGrabKey: BadAlloc (insufficient resources for operation)（可能已被其它程序占用）"},
           tc{11, "Ctrl+F9 注册失败：XGrabKey: BadAlloc (insufficient resources for operation)（X 错误 11，可能已被其它程序占用）"},
       }) {
    EXPECT_EQ(registerError("Ctrl+F9", c.code, cause), c.want);
  }
}

TEST(ManagerStartTest, NoManager) {
  Manager none;
  EXPECT_FALSE(none);
  for (auto r : {none.Register("recall", "F8", [] {}), none.Trigger("recall")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "热键管理器未初始化");
  }
  EXPECT_FALSE(none.OK("recall"));
  EXPECT_EQ(none.Error("recall"), "");
  EXPECT_TRUE(none.Unregister("recall"));
  EXPECT_TRUE(none.Close());
}

}  // namespace
}  // namespace cw::hotkey
