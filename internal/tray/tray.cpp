#include "internal/tray/tray.h"

#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tray/ico.h"
#include "internal/tray/tray_internal.h"
#include "internal/x11/component.h"
#include "internal/x11/task.h"

namespace cw::tray {

namespace {

constexpr int kMsgCommands = 1;  // commands are waiting in the queue
constexpr int kQueueCapacity = 8;
constexpr int kDefaultIconSize = 16;  // until the notification area gives one

struct command {
  commandKind kind;
  std::string title;
  std::string text;
  std::vector<Item> items;
  std::string ico;

  explicit command(commandKind k, std::string t = {}, std::string x = {})
      : kind(k), title(std::move(t)), text(std::move(x)) {}
};

// A command's answer: its error, or none.
struct reply {
  std::optional<Error> err;
};

reply answer(const Status& st) { return st ? reply{} : reply{st.error()}; }

}  // namespace

std::string commandName(commandKind k) {
  switch (k) {
    case commandKind::Icon: return "icon";
    case commandKind::Menu: return "menu";
    case commandKind::Notify: return "notify";
    case commandKind::Tooltip: return "tooltip";
    case commandKind::Close: return "close";
  }
  return Sprintf("%d", int(k));
}

std::vector<Item> DefaultMenu() {
  auto entry = [](MenuAction a, std::string label) { return Item{Action(a), std::move(label)}; };
  return {
      entry(MenuAction::OpenPage, "打开管理界面"),
      entry(MenuAction::LiveStatus, "查看实时识别状态"),
      entry(MenuAction::ToggleOverlay, "显示/隐藏命中悬浮窗"),
      {0, "", true},
      entry(MenuAction::OpenCandidates, "打开候选项目录"),
      entry(MenuAction::OpenDataDir, "打开程序数据目录"),
      {0, "", true},
      entry(MenuAction::Quit, "退出 cobblewisp"),
  };
}

std::string cutUTF16(std::string_view text, size_t units) {
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    const char32_t r = DecodeRune(text, i, &w);
    const size_t u = r >= 0x10000 ? 2 : 1;
    if (used + u > units) break;
    used += u;
    AppendRune(out, r);
    i += w;
  }
  return out;
}

// The state shared by the handles and the thread.
struct core : Backend::Sink, x11::ComponentHooks {
  using component = x11::Component<Backend::Sink, command, reply>;

  Options opts;  // Tooltip and ICO under mu, the callbacks under optsMu
  std::mutex mu;
  std::vector<Item> menu;
  std::mutex optsMu;
  std::optional<Error> lost;  // under optsMu: why the loop ended, once the display is gone

  const std::unique_ptr<Backend> backend;
  const trayOptions topts;
  component comp{*backend, component::Options{kQueueCapacity, kMsgCommands}};

  // The thread's own: the icon shown now, and whether the last left
  // release ends a double click.
  draw::ImagePtr icon;
  bool inDoubleClick = false;
  std::optional<Error> loopErr;  // why the loop ended, when the connection was lost

  core(Options o, std::unique_ptr<Backend> b, trayOptions t)
      : opts(std::move(o)), backend(std::move(b)), topts(t) {}

  // ---- callers' side

  // Waits until queued (or the thread ends), then at most 5 s for the reply.
  Status send(command cmd) {
    const commandKind kind = cmd.kind;
    auto sent = comp.Send(std::move(cmd), std::chrono::nanoseconds::max(), topts.commandTimeout);
    using O = component::Outcome;
    switch (sent.Result) {
      case O::Done:
        if (sent.Reply.err) return Fail(*sent.Reply.err);
        return {};
      case O::Timeout: return Fail(Sprintf("托盘命令 %q 超时", commandName(kind)));
      case O::Ended: break;
    }
    if (sent.Queued && kind == commandKind::Close) return {};
    return Fail("托盘已关闭");
  }

  Status close() {
    return comp.Close([&]() -> component::HandOver { return {send(command(commandKind::Close))}; }, topts.closeTimeout,
                      "托盘线程未在 5 秒内退出");
  }

  // ---- the thread

  void messageThread(const std::function<void(Status)>& ready) {
    comp.Run(*this, *this, [](int tid) { return Sprintf("CobbleWispTray_%d", tid); }, "CobbleWisp", ready);
    // Told only once the tray has ended, so that whoever hears of the loss
    // (or asks afterwards) finds the icon gone and the commands refused.
    if (!loopErr) return;
    std::function<void(const Error&)> fn;
    {
      std::lock_guard lk(optsMu);
      lost = loopErr;
      fn = opts.OnLost;
    }
    if (fn) tellLost(std::move(fn), *loopErr);
  }

  Status Started() override { return addIcon(); }

  // The loop ends with an error only when the connection is lost.
  void LoopEnded(const Status& res) override {
    if (!res) loopErr = res.error();
  }

  static void tellLost(std::function<void(const Error&)> fn, Error why) {
    (void)x11::StartTask([fn = std::move(fn), why = std::move(why)] { fn(why); });
  }

  // The icon goes first, on every way out; a lost connection ends the tray
  // like a close, and later commands see it closed.
  void Stopping(bool iconAdded) override {
    if (iconAdded) backend->RemoveIcon();
    icon.reset();
  }

  bool Message(int msg) override { return msg != kMsgCommands || !drainCommands(); }

  // True when "close" was taken.
  bool drainCommands() {
    while (auto it = comp.Take()) {
      command& c = it->cmd;
      switch (c.kind) {
        case commandKind::Icon: it->Reply(answer(modifyIcon(std::move(c.ico)))); break;
        case commandKind::Menu: {
          std::lock_guard lk(mu);
          menu = c.items;
          it->Reply(reply{});
          break;
        }
        case commandKind::Notify:
          it->Reply(answer(
              backend->ShowBalloon(cutUTF16(c.title, kBalloonTitleUnits), cutUTF16(c.text, kBalloonTextUnits))));
          break;
        case commandKind::Tooltip: it->Reply(answer(modifyTip(c.text))); break;
        case commandKind::Close: it->Reply(reply{}); return true;
        default: it->Reply(reply{Errorf("未知托盘命令 %q", commandName(c.kind))}); break;
      }
    }
    return false;
  }

  void TrayEvent(uint32_t event) override {
    switch (event) {
      case kEventContextMenu:
      case kEventRightUp:
        inDoubleClick = false;
        showMenu();
        break;
      case kEventLeftUp:
        // The first click of a double click has already activated.
        if (std::exchange(inDoubleClick, false)) break;
        activate();
        break;
      case kEventLeftDoubleClick:
        inDoubleClick = true;
        break;
      default:
        break;
    }
  }

  void Command(Action id) override {
    if (id != 0) dispatch(id);
  }

  void TaskbarCreated() override { (void)addIcon(); }

  void IconSizeChanged() override {
    icon.reset();
    ensureIcon();
    (void)backend->ModifyIcon(icon);
  }

  void showMenu() {
    std::vector<Item> items;
    {
      std::lock_guard lk(mu);
      items = menu;
    }
    backend->ShowMenu(items);
  }

  void dispatch(Action id) {
    std::function<void(Action)> fn;
    {
      std::lock_guard lk(optsMu);
      fn = opts.OnAction;
    }
    if (fn) (void)x11::StartTask([fn = std::move(fn), id] { fn(id); });
  }

  void activate() {
    std::function<void()> fn;
    {
      std::lock_guard lk(optsMu);
      fn = opts.OnActivate;
    }
    if (fn) (void)x11::StartTask(std::move(fn));
  }

  std::string tooltip() {
    std::lock_guard lk(mu);
    return cutUTF16(opts.Tooltip, kTipUnits);
  }

  Status addIcon() {
    ensureIcon();
    return backend->AddIcon(tooltip(), icon);
  }

  Status modifyTip(std::string text) {
    {
      std::lock_guard lk(mu);
      opts.Tooltip = std::move(text);
    }
    return backend->ModifyTip(tooltip());
  }

  Status modifyIcon(std::string ico) {
    {
      std::lock_guard lk(mu);
      opts.ICO = std::move(ico);
    }
    icon.reset();
    ensureIcon();
    return backend->ModifyIcon(icon);
  }

  // An ICO that cannot be used silently gives the generic icon.
  void ensureIcon() {
    if (icon) return;
    std::string ico;
    {
      std::lock_guard lk(mu);
      ico = opts.ICO;
    }
    if (!ico.empty()) {
      int size = backend->IconSize();
      if (size <= 0) size = kDefaultIconSize;
      if (auto img = iconFromICO(ico, size)) {
        icon = *img;
        return;
      }
    }
    icon = genericAppIcon();
  }
};

struct Tray::Impl {
  std::shared_ptr<core> c;
  ~Impl() { (void)c->close(); }
};

Tray TrayAccess::Make(std::shared_ptr<Tray::Impl> impl) {
  Tray t;
  t.impl_ = std::move(impl);
  return t;
}

Status TrayAccess::Send(Tray& t, commandKind kind) {
  if (!t.impl_) return Fail("托盘未创建");
  return t.impl_->c->send(command(kind));
}

Result<Tray> newWith(Options opts, std::unique_ptr<Backend> backend, trayOptions topts) {
  if (opts.Menu.empty()) opts.Menu = DefaultMenu();
  if (opts.Tooltip.empty()) opts.Tooltip = "cobblewisp";
  auto c = std::make_shared<core>(std::move(opts), std::move(backend), topts);
  c->menu = c->opts.Menu;
  auto st = core::component::Start([c](std::function<void(Status)> ready) { c->messageThread(ready); },
                                   topts.readyTimeout);
  if (!st) return Fail("创建托盘图标超时（10 秒内消息线程没有就绪）");
  if (!*st) return Fail(st->error());
  auto impl = std::make_shared<Tray::Impl>();
  impl->c = std::move(c);
  return TrayAccess::Make(std::move(impl));
}

Result<Tray> New(Options opts) { return newWith(std::move(opts), newPlatformBackend(), trayOptions{}); }

void Tray::OnAction(std::function<void(Action)> fn) {
  if (!impl_) return;
  std::lock_guard lk(impl_->c->optsMu);
  impl_->c->opts.OnAction = std::move(fn);
}

void Tray::OnActivate(std::function<void()> fn) {
  if (!impl_) return;
  std::lock_guard lk(impl_->c->optsMu);
  impl_->c->opts.OnActivate = std::move(fn);
}

void Tray::OnLost(std::function<void(const Error& why)> fn) {
  if (!impl_) return;
  std::optional<Error> already;
  {
    std::lock_guard lk(impl_->c->optsMu);
    impl_->c->opts.OnLost = fn;
    already = impl_->c->lost;
  }
  if (already && fn) core::tellLost(std::move(fn), *already);
}

Status Tray::Notify(std::string_view title, std::string_view text) {
  if (!impl_) return Fail("托盘未创建");
  return impl_->c->send(command(commandKind::Notify, std::string(title), std::string(text)));
}

Status Tray::SetIcon(std::string ico) {
  if (!impl_) return Fail("托盘未创建");
  command c(commandKind::Icon);
  c.ico = std::move(ico);
  return impl_->c->send(std::move(c));
}

Status Tray::SetTooltip(std::string_view text) {
  if (!impl_) return Fail("托盘未创建");
  return impl_->c->send(command(commandKind::Tooltip, "", std::string(text)));
}

Status Tray::Close() {
  if (!impl_) return {};
  return impl_->c->close();
}

bool Tray::AreaPresent() const { return impl_ && !impl_->c->comp.Ended() && impl_->c->backend->AreaPresent(); }

unsigned long Tray::HWND() const { return impl_ ? impl_->c->comp.Window() : 0; }

}  // namespace cw::tray
