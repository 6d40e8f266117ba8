// The tray's own logic over a fake window system: start-up and its
// failures, the command queue and its errors, clicks, the menu, the icon's
// image and the cut texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/tray/ico.h"
#include "internal/tray/program_icon.h"
#include "internal/tray/tray.h"
#include "internal/tray/tray_internal.h"

namespace cw::tray {
namespace {

using namespace std::chrono_literals;

// What the fake window system saw and what it is told to do. Shared by the
// test and the backend, which the tray owns.
struct fakeState {
  // Guards calls and the recorded values below. The tests set the block flags and the errors
  // before newFake starts the tray, so they write those without the lock.
  std::mutex mu;
  std::vector<std::string> calls;  // "open", "add", "tip", "icon", "balloon", "remove", "menu", "release"
  std::string className;
  std::string tip;
  draw::ImagePtr icon;
  std::vector<Item> menu;
  std::string title, text;
  int iconSize = 0;
  std::optional<Error> openErr, addErr, tipErr;
  Signal openBlock;      // Open waits for it when blockOpen
  bool blockOpen = false;
  Signal balloonGo;      // ShowBalloon waits for it when blockBalloon
  bool blockBalloon = false;
  // Raised at the end of Release, so a test can wait for the tray's thread to finish with the
  // backend.
  Signal released;
  int threadID = 0;  // the tray thread's id, as seen by Open
  std::atomic<bool> areaPresent{false};
  bool left = false;  // the loop's thread only: the sink left the loop

  // Tasks run on the tray's thread by the fake loop.
  Channel<std::function<bool(Backend::Sink&)>> tasks{64};

  // Takes mu itself, and std::mutex can't be locked twice by one thread. The backend's methods
  // therefore call it before they take their own lock.
  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy, so comparisons run without the lock. Code that already holds mu must read
  // calls directly instead.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Runs fn on the tray's thread and waits until it has.
  void onThread(std::function<void(Backend::Sink&)> fn) {
    // The task shares ownership of the signal, so one that runs after the wait below has given up
    // still raises a live object.
    auto ran = std::make_shared<Signal>();
    ASSERT_TRUE(tasks.TrySend([fn, ran](Backend::Sink& s) {
      fn(s);
      ran->Raise();
      return true;
    }));
    // A failed ASSERT returns from onThread only; the calling test goes on with its next line.
    ASSERT_TRUE(ran->WaitFor(5s));
  }
};

// The tray owns this object and may destroy it while the test still looks at the results, so
// everything worth checking lives in the shared fakeState. The tasks channel stands in for the
// event queue: Run drains it, Post and onThread fill it, and Release closes it.
class fakeBackend : public Backend {
 public:
  explicit fakeBackend(std::shared_ptr<fakeState> st) : st_(std::move(st)) {}
  Status Open(const std::string& className, const std::string&) override {
    st_->record("open");
    // Waits before taking mu, so the test can still use the state while Open hangs.
    if (st_->blockOpen) st_->openBlock.Wait();
    std::lock_guard lk(st_->mu);
    st_->className = className;
    st_->threadID = x11::CurrentThreadID();
    if (st_->openErr) return Fail(*st_->openErr);
    return {};
  }
  // A fixed value other than 0, so that HWND() can be told apart from the 0 a closed tray gives.
  unsigned long Window() const override { return 0x1234; }
  // A task that returns false ends the loop as a lost connection does; a
  // message the sink takes as its last ends it with success.
  Status Run(Sink& sink) override {
    while (auto task = st_->tasks.Recv()) {
      // left separates the two ways a task can return false. Post's task sets it when the sink
      // takes its last message, and Run succeeds; a plain task that returns false leaves it unset,
      // and Run fails with "连接断开".
      if (!(*task)(sink)) return st_->left ? Status{} : Fail("连接断开");
    }
    return {};
  }
  Status Post(int msg, long) override {
    // The message is queued rather than handed to the sink here, so Message runs on the loop's
    // thread whichever thread posts. The task holds a raw pointer because it is stored inside the
    // state's own channel: a shared one would make the state keep itself alive. The backend's st_
    // keeps the state valid while Run executes the task.
    st_->tasks.TrySend([st = st_.get(), msg](Sink& s) {
      st->left = !s.Message(msg);
      return !st->left;
    });
    return {};
  }
  void Release() override {
    // Recorded before the signal is raised, so a test woken by released already finds "release" in
    // calls.
    st_->record("release");
    st_->tasks.Close();
    st_->released.Raise();
  }
  int IconSize() override {
    std::lock_guard lk(st_->mu);
    return st_->iconSize;
  }
  bool AreaPresent() const override { return st_->areaPresent.load(); }
  Status AddIcon(const std::string& tooltip, draw::ImagePtr icon) override {
    st_->record("add");
    std::lock_guard lk(st_->mu);
    st_->tip = tooltip;
    st_->icon = std::move(icon);
    // The call and its arguments are recorded even when it fails, which is how the start-up test
    // can see "add" before the error.
    if (st_->addErr) return Fail(*st_->addErr);
    return {};
  }
  Status ModifyTip(const std::string& tooltip) override {
    st_->record("tip");
    std::lock_guard lk(st_->mu);
    st_->tip = tooltip;
    if (st_->tipErr) return Fail(*st_->tipErr);
    return {};
  }
  Status ModifyIcon(draw::ImagePtr icon) override {
    st_->record("icon");
    std::lock_guard lk(st_->mu);
    st_->icon = std::move(icon);
    return {};
  }
  Status ShowBalloon(const std::string& title, const std::string& text) override {
    st_->record("balloon");
    // Holds up the tray's thread itself, so later commands queue behind the balloon. mu is not
    // held yet, so the test can still read the state.
    if (st_->blockBalloon) st_->balloonGo.Wait();
    std::lock_guard lk(st_->mu);
    st_->title = title;
    st_->text = text;
    return {};
  }
  void RemoveIcon() override { st_->record("remove"); }
  void ShowMenu(const std::vector<Item>& items) override {
    st_->record("menu");
    std::lock_guard lk(st_->mu);
    st_->menu = items;
  }

 private:
  std::shared_ptr<fakeState> st_;
};

// Short limits, so that a test which runs into one on purpose ends quickly. Start-up gets more
// time because most tests need it to succeed.
trayOptions quick() {
  trayOptions t;
  t.readyTimeout = 2s;
  t.commandTimeout = 300ms;
  t.closeTimeout = 300ms;
  return t;
}

// The caller keeps its own reference to st, so it can read the state after the tray has released
// the backend.
Result<Tray> newFake(std::shared_ptr<fakeState> st, Options opts = {}, trayOptions t = quick()) {
  return newWith(std::move(opts), std::make_unique<fakeBackend>(std::move(st)), t);
}

// Counts callback runs and the threads they ran on.
struct calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ids;      // actions, or 0 for an activation
  std::vector<int> threads;  // thread ids
  void add(int id) {
    std::lock_guard lk(mu);
    ids.push_back(id);
    threads.push_back(x11::CurrentThreadID());
    cv.notify_all();
  }
  // Waits up to 2 s for n calls, then a moment more so that an extra one shows.
  std::vector<int> settle(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 2s, [&] { return ids.size() >= n; });
    // Returns early only if an extra call arrives. With n = 1 and one id present, the first wait
    // ends at once and this one lasts the full 150 ms; with n = 0 it is the whole check that
    // nothing was called.
    cv.wait_for(lk, 150ms, [&] { return ids.size() > n; });
    return ids;
  }
};

TEST(TrayTest, NothingSetGivesTheDefaultTooltipMenuAndGenericIcon) {
  auto st = std::make_shared<fakeState>();
  auto t = newFake(st);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->HWND(), 0x1234u);
  {
    // The block ends the lock before onThread runs: ShowMenu takes mu on the tray's thread, and
    // holding it here would stall that task until the wait fails.
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->tip, "cobblewisp");
    EXPECT_EQ(st->icon, genericAppIcon());
    // The fake noted the id of the thread that ran Open, so this ties the class name to the tray's
    // own thread, not the test's.
    EXPECT_EQ(st->className, "CobbleWispTray_" + std::to_string(st->threadID));
  }
  st->onThread([](Backend::Sink& s) { s.TrayEvent(kEventRightUp); });
  std::vector<Item> menu;
  {
    std::lock_guard lk(st->mu);
    menu = st->menu;
  }
  const std::vector<std::pair<int, std::string>> want = {
      {1, "打开管理界面"},      {4, "查看实时识别状态"}, {2, "显示/隐藏命中悬浮窗"}, {0, ""},
      {3, "打开候选项目录"},    {5, "打开程序数据目录"}, {0, ""},                   {6, "退出 cobblewisp"}};
  ASSERT_EQ(menu.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(menu[i].ID, want[i].first) << i;
    EXPECT_EQ(menu[i].Label, want[i].second) << i;
    EXPECT_EQ(menu[i].Separator, want[i].first == 0) << i;
    EXPECT_FALSE(menu[i].Checked || menu[i].Disabled) << i;
  }
  EXPECT_TRUE(t->Close());
  // The whole list is compared, so an unneeded "tip" or "icon" call would fail the test too.
  EXPECT_EQ(st->seen(), (std::vector<std::string>{"open", "add", "menu", "remove", "release"}))
      << "the icon goes before the window";
  EXPECT_EQ(t->HWND(), 0u);
}

TEST(TrayTest, TheIconImageSuitsTheSizeTheAreaGives) {
  struct tc {
    int areaSize;  // 0: the area has not said yet
    int want;      // the chosen image's side
  };
  // The expected choice is the smallest image at least as large as the area: 24 takes 32 and 40
  // takes 48. Above the largest image, 96 still takes 48, and an unknown size takes 16.
  for (const tc& c : {tc{0, 16}, tc{16, 16}, tc{24, 32}, tc{32, 32}, tc{40, 48}, tc{96, 48}}) {
    SCOPED_TRACE(c.areaSize);
    auto st = std::make_shared<fakeState>();
    st->iconSize = c.areaSize;
    Options o;
    o.ICO = std::string(ProgramIcon());
    auto t = newFake(st, o);
    ASSERT_TRUE(t) << t.error().Text();
    std::lock_guard lk(st->mu);
    ASSERT_TRUE(st->icon);
    EXPECT_EQ(st->icon->width, c.want);
    EXPECT_EQ(st->icon->height, c.want);
  }

  // The area changes its mind: a better image for the new size.
  auto st = std::make_shared<fakeState>();
  Options o;
  o.ICO = std::string(ProgramIcon());
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  {
    std::lock_guard lk(st->mu);
    // Start-up saw size 0 and chose the 16 pixel image. The new size must be stored, and the lock
    // released, before the tray is told to look again.
    st->iconSize = 48;
  }
  st->onThread([](Backend::Sink& s) { s.IconSizeChanged(); });
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->icon->width, 48);
  // Read directly, since seen() would lock mu a second time.
  EXPECT_EQ(st->calls.back(), "icon");
}

TEST(TrayTest, UnusableIconBytesGiveTheGenericIconAndSetIconReplacesIt) {
  auto st = std::make_shared<fakeState>();
  Options o;
  // Bytes that can't be read as an icon don't make start-up fail.
  o.ICO = "not an icon file";
  auto t = newFake(st, o);
  ASSERT_TRUE(t) << t.error().Text();
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->icon, genericAppIcon());
  }
  ASSERT_TRUE(t->SetIcon(std::string(ProgramIcon())));
  {
    std::lock_guard lk(st->mu);
    // Can be checked straight away because SetIcon returns only after the tray's thread has made
    // the change. The area size is still 0, hence 16.
    EXPECT_EQ(st->icon->width, 16);
  }
  ASSERT_TRUE(t->SetIcon(""));
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->icon, genericAppIcon());
}

TEST(TrayTest, TextsAreCutByUTF16Units) {
  struct tc {
    std::string in;
    size_t units;
    std::string want;
  };
  const std::string a200(200, 'a');
  // In "ab😀c" the letters take one unit each and the emoji two. A limit of 3 leaves one unit after
  // "ab", so the emoji is dropped whole and the c is not pulled forward; a limit of 4 fits it
  // exactly. A byte that isn't valid UTF-8 becomes U+FFFD. Its literal is split because "\xffb"
  // would be read as one escape.
  for (const tc& c : {
           tc{a200, 127, std::string(127, 'a')},
           tc{"托盘图标", 3, "托盘图"},
           tc{"ab😀c", 3, "ab"},  // the emoji takes two units and does not fit in one
           tc{"ab😀c", 4, "ab😀"},
           tc{"a\xff" "b", 5, "a\uFFFD" "b"},
           tc{"", 10, ""},
       }) {
    EXPECT_EQ(cutUTF16(c.in, c.units), c.want) << c.in;
  }

  auto st = std::make_shared<fakeState>();
  Options o;
  o.Tooltip = a200;
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  {
    std::lock_guard lk(st->mu);
    // The 127 unit limit holds for the tooltip given at start-up and, below, for one set later.
    // Balloon titles are cut at 63 units and balloon texts at 255.
    EXPECT_EQ(st->tip, std::string(127, 'a'));
  }
  ASSERT_TRUE(t->Notify(std::string(100, 't'), std::string(300, 'x')));
  ASSERT_TRUE(t->SetTooltip(std::string(130, 'b')));
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->title, std::string(63, 't'));
  EXPECT_EQ(st->text, std::string(255, 'x'));
  EXPECT_EQ(st->tip, std::string(127, 'b'));
}

TEST(TrayTest, ClicksActivateOnceAndMenuChoicesReachOnAction) {
  auto st = std::make_shared<fakeState>();
  // The callbacks hold the recorder by value through a shared pointer, so one still running late
  // has something valid to write to.
  auto got = std::make_shared<calls>();
  Options o;
  o.OnActivate = [got] { got->add(0); };
  o.OnAction = [got](Action a) { got->add(a); };
  auto t = newFake(st, o);
  ASSERT_TRUE(t);

  struct tc {
    const char* name;
    std::vector<uint32_t> events;
    size_t activations;
  };
  // The three events of a double click count as one activation, while two button releases with no
  // double-click event between them count as two.
  for (const tc& c : {tc{"click", {kEventLeftUp}, 1},
                      tc{"double click", {kEventLeftUp, kEventLeftDoubleClick, kEventLeftUp}, 1},
                      tc{"two clicks", {kEventLeftUp, kEventLeftUp}, 2},
                      tc{"right click", {kEventRightUp}, 0},
                      tc{"other", {0x200, 0x201}, 0}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(got->mu);
      got->ids.clear();
    }
    // All events of a case go in one task, so the tray sees them in order with nothing in between.
    st->onThread([&](Backend::Sink& s) {
      for (uint32_t e : c.events) s.TrayEvent(e);
    });
    // Parentheses matter here: they build a list of that many zeros, where braces would build a
    // list of two numbers.
    EXPECT_EQ(got->settle(c.activations), std::vector<int>(c.activations, 0));
  }

  {
    std::lock_guard lk(got->mu);
    got->ids.clear();
    got->threads.clear();
  }
  // Choosing nothing reports no command; a chosen entry its id.
  st->onThread([](Backend::Sink& s) {
    s.Command(0);
    s.Command(3);
  });
  EXPECT_EQ(got->settle(1), std::vector<int>{3});

  // A replaced callback is the one the next choice uses.
  auto other = std::make_shared<calls>();
  t->OnAction([other](Action a) { other->add(a); });
  st->onThread([](Backend::Sink& s) { s.Command(6); });
  EXPECT_EQ(other->settle(1), std::vector<int>{6});
  EXPECT_EQ(got->settle(1), std::vector<int>{3});
  std::lock_guard lk(got->mu);
  EXPECT_NE(got->threads.at(0), st->threadID) << "callbacks run on threads of their own";
}

TEST(TrayTest, ACallbackMayUseTheTrayItRunsFor) {
  auto st = std::make_shared<fakeState>();
  auto t = newFake(st);
  ASSERT_TRUE(t);
  // A copy is another handle to the same tray, so closing it inside the callback ends the tray
  // that t refers to.
  Tray tray = *t;
  // Room for both answers, so the callback never depends on the test having read the first.
  auto result = std::make_shared<Channel<std::string>>(2);
  tray.OnAction([tray, result](Action) mutable {
    auto n = tray.Notify("托盘", "来自菜单");
    result->TrySend(n ? "ok" : n.error().Text());
    // Works because callbacks run off the tray's thread. On that thread, Close would wait for a
    // loop that can't move on until the callback returns.
    auto c = tray.Close();
    result->TrySend(c ? "ok" : c.error().Text());
  });
  st->onThread([](Backend::Sink& s) { s.Command(6); });
  std::string r;
  ASSERT_EQ(result->RecvFor(3s, r), Channel<std::string>::RecvStatus::Value);
  EXPECT_EQ(r, "ok");
  ASSERT_EQ(result->RecvFor(3s, r), Channel<std::string>::RecvStatus::Value);
  EXPECT_EQ(r, "ok");
  EXPECT_TRUE(st->released.WaitFor(1s));
  // Breaks a cycle: the tray keeps the callback, and the callback keeps the tray.
  tray.OnAction(nullptr);  // the callback held a handle
}

TEST(TrayTest, ANewNotificationAreaGetsTheIconAgain) {
  auto st = std::make_shared<fakeState>();
  Options o;
  o.Tooltip = "CobbleWisp 声音识别（双击打开管理界面）";
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  draw::ImagePtr first;
  {
    std::lock_guard lk(st->mu);
    first = st->icon;
    // Cleared so that the text found below can only come from the second AddIcon.
    st->tip.clear();
  }
  st->onThread([](Backend::Sink& s) { s.TaskbarCreated(); });
  std::lock_guard lk(st->mu);
  // One "add" from start-up and one from TaskbarCreated.
  EXPECT_EQ(std::count(st->calls.begin(), st->calls.end(), "add"), 2);
  EXPECT_EQ(st->tip, "CobbleWisp 声音识别（双击打开管理界面）");
  EXPECT_EQ(st->icon, first);
}

TEST(TrayTest, CommandsAfterCloseAndWithoutATrayFail) {
  Tray none;
  EXPECT_EQ(none.Notify("a", "b").error().Text(), "托盘未创建");
  EXPECT_EQ(none.SetTooltip("a").error().Text(), "托盘未创建");
  EXPECT_TRUE(none.Close());
  EXPECT_EQ(none.HWND(), 0u);

  auto st = std::make_shared<fakeState>();
  std::atomic<int> lost = 0;
  Options o;
  o.OnLost = [&](const Error&) { lost++; };
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  // A value that names no kind is answered, and the tray goes on.
  EXPECT_EQ(TrayAccess::Send(*t, commandKind(99)).error().Text(), "未知托盘命令 \"99\"");
  EXPECT_TRUE(t->Notify("a", "b")) << "an unknown command leaves the tray running";
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Close()) << "a second Close succeeds at once";
  EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘已关闭");
  EXPECT_EQ(t->SetIcon("x").error().Text(), "托盘已关闭");
  EXPECT_EQ(t->SetTooltip("x").error().Text(), "托盘已关闭");
  // A callback set after an ordinary Close must stay silent, unlike one set after a lost
  // connection, which is told late.
  t->OnLost([&](const Error&) { lost++; });
  // Callbacks run on their own threads, so a wrong one needs a moment to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lost, 0) << "a closed tray was told as lost";
}

TEST(TrayTest, AFailedChangeIsReportedAndTheTrayGoesOn) {
  auto st = std::make_shared<fakeState>();
  st->tipErr = Error("提示更新失败");
  auto t = newFake(st);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SetTooltip("新提示").error().Text(), "提示更新失败");
  EXPECT_TRUE(t->Notify("还在", "运行"));
}

TEST(TrayTest, ALostConnectionEndsTheTrayAndIsToldOnce) {
  auto st = std::make_shared<fakeState>();
  std::mutex mu;
  std::vector<std::string> told;  // by the callback given to New, then by one set afterwards
  Signal toldFirst;
  // The callback must be in the options before the tray exists, so it reaches the tray through
  // this pointer. It is filled in before the task that breaks the connection is sent.
  Tray* self = nullptr;
  // Starts as true, so a false found later was written by the callback.
  bool areaWhenTold = true;
  std::vector<std::string> seenWhenTold;
  Options o;
  o.OnLost = [&](const Error& why) {
    std::lock_guard lk(mu);
    // What the callback itself finds: the tray already ended.
    areaWhenTold = self->AreaPresent();
    seenWhenTold = st->seen();
    told.push_back("new: " + why.Text());
    toldFirst.Raise();
  };
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  self = &*t;
  // The fake keeps saying true to the end, so the false expected after the loss must come from the
  // tray itself and not from the backend.
  st->areaPresent = true;
  EXPECT_TRUE(t->AreaPresent());
  // Returns false without setting left, which Run reports as a lost connection.
  ASSERT_TRUE(st->tasks.TrySend([](Backend::Sink&) { return false; }));
  ASSERT_TRUE(st->released.WaitFor(2s));
  ASSERT_TRUE(toldFirst.WaitFor(2s));
  EXPECT_FALSE(t->AreaPresent()) << "an ended tray holds no icon";
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(areaWhenTold) << "told while the tray had not ended";
    ASSERT_FALSE(seenWhenTold.empty());
    EXPECT_EQ(seenWhenTold.back(), "release") << "told before the window was released";
  }
  Signal toldLate;
  // Set after the tray has ended, it is still called with the kept reason. The first callback is
  // not told again, so the list below holds exactly two entries.
  t->OnLost([&](const Error& why) {
    std::lock_guard lk(mu);
    told.push_back("late: " + why.Text());
    toldLate.Raise();
  });
  ASSERT_TRUE(toldLate.WaitFor(2s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(told, (std::vector<std::string>{"new: 连接断开", "late: 连接断开"}));
  }
  EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘已关闭");
  EXPECT_EQ(t->Close().error().Text(), "托盘已关闭") << "the thread had ended before";
  // The early end is reported by the first Close only; the next one succeeds.
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(st->seen().back(), "release");
}

TEST(TrayTest, AThreadThatDoesNotAnswerTimesOut) {
  auto st = std::make_shared<fakeState>();
  st->blockBalloon = true;
  auto t = newFake(st);
  ASSERT_TRUE(t);
  // The thread is stuck in ShowBalloon, so the 300 ms command limit runs out.
  EXPECT_EQ(t->Notify("a", "b").error().Text(), "托盘命令 \"notify\" 超时");
  // Close's command waits behind the balloon: its own time-out is reported.
  EXPECT_EQ(t->Close().error().Text(), "托盘命令 \"close\" 超时");
  // Frees the thread, which then reaches the close command still in its queue and releases the
  // backend.
  st->balloonGo.Raise();
  EXPECT_TRUE(st->released.WaitFor(2s)) << "the thread still ends once it can";
}

TEST(TrayTest, StartUpFailuresLeaveNothingBehind) {
  {
    auto st = std::make_shared<fakeState>();
    st->openErr = Error("XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
    auto t = newFake(st);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "XOpenDisplay() 失败: 没有设置 DISPLAY，找不到 X 显示");
    // No "add" and no "remove": the icon was never tried, yet the backend is still released.
    EXPECT_EQ(st->seen(), (std::vector<std::string>{"open", "release"}));
  }
  {
    auto st = std::make_shared<fakeState>();
    st->addErr = Error("XSendEvent(SYSTEM_TRAY_REQUEST_DOCK) 失败: BadValue");
    auto t = newFake(st);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "XSendEvent(SYSTEM_TRAY_REQUEST_DOCK) 失败: BadValue");
    // The failed "add" is not followed by "remove", since there is no icon to take away.
    EXPECT_EQ(st->seen(), (std::vector<std::string>{"open", "add", "release"}));
  }
  {
    auto st = std::make_shared<fakeState>();
    st->blockOpen = true;
    trayOptions to = quick();
    to.readyTimeout = 100ms;
    auto t = newFake(st, {}, to);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "创建托盘图标超时（10 秒内消息线程没有就绪）");
    st->openBlock.Raise();  // the thread left to itself still ends
    // Open now succeeds, so a loop that still starts finds its queue closed and ends instead of
    // waiting for tasks.
    st->tasks.Close();
    EXPECT_TRUE(st->released.WaitFor(2s));
  }
}

TEST(TrayTest, AGivenMenuIsShownWithItsMarks) {
  auto st = std::make_shared<fakeState>();
  Options o;
  // After the id and label come the separator, checked and disabled marks, in that order.
  o.Menu = {{7, "只有一项", false, true, false}, {0, "", true}, {8, "不可用", false, false, true}};
  auto t = newFake(st, o);
  ASSERT_TRUE(t);
  st->onThread([](Backend::Sink& s) { s.TrayEvent(kEventContextMenu); });
  std::lock_guard lk(st->mu);
  // The given entries replace the default menu instead of being added to it.
  ASSERT_EQ(st->menu.size(), 3u);
  EXPECT_EQ(st->menu[0].Label, "只有一项");
  EXPECT_TRUE(st->menu[0].Checked);
  EXPECT_TRUE(st->menu[2].Disabled);
}

}  // namespace
}  // namespace cw::tray
