#include "internal/hotkey/manager.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/hotkey/manager_internal.h"
#include "internal/keys/hotkey.h"
#include "internal/x11/component.h"
#include "internal/x11/press.h"

namespace cw::hotkey {

namespace {

using namespace std::chrono_literals;

constexpr int kMsgCommands = 1;  // commands are waiting in the queue
constexpr auto kQuitHandOver = 2s;
constexpr auto kLoopExit = 5s;

enum class commandKind { Register, Unregister, Quit };

struct command {
  commandKind kind;
  std::string name;
  std::string spec;  // canonical text
  std::chrono::nanoseconds timeout{0};
};

struct reply {
  std::optional<cw::Error> err;
  std::string note;
  int id = 0;  // the system registration's id, 0 when none
};

struct pollBind {
  uint32_t vk = 0;
  uint32_t mods = 0;  // Alt 1, Ctrl 2, Shift 4, Win 8; no-repeat bit removed
};

// Everything the manager knows of one name. A record exists from the first
// Register of the name on and is never removed.
struct binding {
  std::string spec;                 // last requested: canonical text, "none" or the text that did not parse
  std::optional<std::string> reg;   // canonical text of a completed registration, else the failure text
  std::function<void()> fn;         // empty when no callback is kept
  std::optional<std::string> err;   // failure text of the last failed registration
  int id = 0;                       // the system registration's id, 0 when none
  std::optional<pollBind> poll;     // the combination the thread watches for, registered or not
  int watchID = 0;                  // the id its key is polled under while it is, else 0
  x11::Press press;                 // the poll's and the system event's view of the key
};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// "" and "none" (any case) give "none"; otherwise the canonical text.
Result<std::string> normalizeSpec(std::string_view spec) {
  auto t = TrimSpace(spec);
  if (t.empty() || EqualFold(t, "none")) return std::string("none");
  auto hk = keys::ParseHotkey(t);
  if (!hk) return Fail(hk.error());
  if (hk->VK == 0) return std::string("none");
  return hk->String();
}

}  // namespace

// The state shared by the handles, the thread and nothing else.
struct core : Backend::Sink, x11::ComponentHooks {
  using component = x11::Component<Backend::Sink, command, reply>;

  const std::unique_ptr<Backend> backend;
  const managerOptions opts;
  component comp{*backend, component::Options{8, kMsgCommands}};
  mutable std::mutex mu;
  std::map<std::string, binding> binds;
  int nextID = 0;
  std::string lastEr;

  core(std::unique_ptr<Backend> b, managerOptions o) : backend(std::move(b)), opts(std::move(o)) {}

  // ---- callers' side

  Result<reply> send(command cmd) {
    if (comp.Closed()) return Fail("热键管理器已关闭");
    auto timeout = cmd.timeout > 0ns ? cmd.timeout : opts.commandTimeout;
    cmd.timeout = timeout;
    auto sent = comp.Send(std::move(cmd), timeout, timeout);
    using O = component::Outcome;
    switch (sent.Result) {
      case O::Done: return sent.Reply;
      case O::Timeout: return Fail(Sprintf("热键消息线程没有响应（%s 超时）", Duration(timeout)));
      case O::Ended: break;
    }
    return Fail("热键管理器已关闭");
  }

  // Locked: the name's record, or null.
  binding* findLocked(const std::string& name) {
    auto it = binds.find(name);
    return it == binds.end() ? nullptr : &it->second;
  }
  const binding* findLocked(const std::string& name) const {
    auto it = binds.find(name);
    return it == binds.end() ? nullptr : &it->second;
  }
  // Locked: the name that holds system id id, or null.
  binding* byIDLocked(int id) {
    for (auto& [name, b] : binds) {
      if (b.id == id) return &b;
    }
    return nullptr;
  }

  std::pair<std::string, bool> registration(const std::string& name) {
    std::lock_guard lk(mu);
    const binding* b = findLocked(name);
    if (!b) return {"", false};
    return {b->reg.value_or(""), true};
  }

  void setFailure(const std::string& name, const std::string& spec, const std::string& text) {
    std::lock_guard lk(mu);
    binding& b = binds[name];
    b.err = text;
    b.reg = text;
    b.spec = spec;
    lastEr = text;
  }

  Status unregisterName(std::string_view nameIn) {
    std::string name = trimmed(nameIn);
    if (name.empty()) return {};
    if (!registration(name).second) return {};
    auto r = send(command{commandKind::Unregister, name, "", opts.commandTimeout});
    if (!r) return Fail(r.error());
    if (r->err) return Fail(*r->err);
    std::lock_guard lk(mu);
    if (binding* b = findLocked(name)) {
      b->reg.reset();
      b->fn = nullptr;
      b->id = 0;
    }
    return {};
  }

  Status close() {
    using O = component::Outcome;
    return comp.Close(
        [&]() -> component::HandOver {
          switch (comp.Queue(command{commandKind::Quit, "", "", 0ns}, kQuitHandOver)) {
            case O::Done: return {};
            case O::Timeout: return {Fail("热键管理器关闭超时（2 秒）"), true};
            case O::Ended: break;
          }
          return {{}, true};
        },
        kLoopExit, "热键消息循环退出超时（5 秒）");
  }

  // ---- the thread

  void windowThread(const std::function<void(Status)>& ready) {
    comp.Run(
        *this, *this, [](int tid) { return Sprintf("CobbleWispHotkey_%d", tid); }, "CobbleWisp Hotkey", ready);
  }

  void LoopEnded(const Status& res) override {
    if (res) return;
    // The connection is gone: the manager ends, its callers see it closed.
    std::lock_guard lk(mu);
    lastEr = res.error().Text();
  }

  void Hotkey(int id) override { handleHotkey(id); }
  void HotkeyUp(int id) override { handleHotkeyUp(id); }
  void Polled(int id, bool down, uint32_t mods) override { handlePolled(id, down, mods); }
  void ModifiersChanged() override { handleModifiersChanged(); }
  bool Message(int msg) override { return msg != kMsgCommands || !drainCommands(); }

  // True when "quit" was taken.
  bool drainCommands() {
    while (auto it = comp.Take()) {
      const command& c = it->cmd;
      switch (c.kind) {
        case commandKind::Register: it->Reply(doRegister(c.name, c.spec)); break;
        case commandKind::Unregister:
          doUnregister(c.name);
          it->Reply(reply{});
          break;
        case commandKind::Quit: doUnregisterAll(); return true;
      }
    }
    return false;
  }

  reply doRegister(const std::string& name, const std::string& spec) {
    auto hk = keys::ParseHotkey(spec);
    if (!hk) return reply{hk.error(), "", 0};
    if (hk->VK == 0) return reply{};
    int id, unwatch;
    {
      std::lock_guard lk(mu);
      binding& b = binds[name];
      if (b.id != 0) {
        backend->Unregister(b.id);
        b.id = 0;
      }
      unwatch = std::exchange(b.watchID, 0);
      b.poll = pollBind{hk->VK, hk->Modifiers & ~keys::kModNoRepeat};
      b.press.Restart();
      id = ++nextID;
      b.id = id;
    }
    if (unwatch != 0) backend->Unwatch(unwatch);
    auto st = backend->Register(id, *hk, spec);
    if (st) return reply{std::nullopt, "", id};
    {
      // The poll binding stays: the combination keeps firing by polling.
      std::lock_guard lk(mu);
      binding* b = findLocked(name);
      if (!b || b->id != id) return reply{st.error(), "", 0};
      b->id = 0;
      b->watchID = id;
    }
    (void)backend->Watch(id, hk->VK);
    return reply{st.error(), "", 0};
  }

  void doUnregister(const std::string& name) {
    int id = 0, watch = 0;
    {
      std::lock_guard lk(mu);
      if (binding* b = findLocked(name)) {
        id = std::exchange(b->id, 0);
        watch = stopPollingLocked(*b);
      }
    }
    if (id != 0) backend->Unregister(id);
    if (watch != 0) backend->Unwatch(watch);
  }

  void doUnregisterAll() {
    std::vector<int> old, watches;
    {
      std::lock_guard lk(mu);
      for (auto& [name, b] : binds) {
        if (b.id != 0) old.push_back(std::exchange(b.id, 0));
        if (int w = stopPollingLocked(b)) watches.push_back(w);
      }
    }
    for (int id : old) backend->Unregister(id);
    for (int w : watches) backend->Unwatch(w);
  }

  // The watch to end, or 0.
  static int stopPollingLocked(binding& b) {
    b.poll.reset();
    b.press.Clear();
    return std::exchange(b.watchID, 0);
  }

  // Locked: the name whose key is polled under id, or null.
  binding* byWatchLocked(int id) {
    for (auto& [name, b] : binds) {
      if (b.watchID == id) return &b;
    }
    return nullptr;
  }

  // A polled key: a registration the system refused fires by it; a
  // registered one only learns that its held key is let go (its presses
  // are the system's to report), which ends its watch.
  void handlePolled(int id, bool down, uint32_t mods) {
    std::function<void()> fn;
    bool unwatch = false;
    {
      std::lock_guard lk(mu);
      binding* b = byWatchLocked(id);
      if (!b || !b->poll) return;
      const bool registered = b->id != 0;
      const uint32_t want = b->poll->mods;
      if (b->press.Polled(down, [&] { return x11::ExactModifiers(mods, want); }, opts.now(),
                          bool(b->fn) && !registered))
        fn = b->fn;
      if (registered && !down) unwatch = std::exchange(b->watchID, 0) != 0;
    }
    if (unwatch) backend->Unwatch(id);
    if (fn) (void)opts.start(std::move(fn));
  }

  // The system reports a registered combination's press only when its
  // modifiers match as the key goes down, and again at each auto-repeat: a
  // key held while its modifiers change is watched until it is let go, so
  // that a repeat that now matches is not taken for a press.
  void handleModifiersChanged() {
    std::vector<std::pair<int, uint32_t>> held;  // registration id, key
    {
      std::lock_guard lk(mu);
      for (auto& [name, b] : binds) {
        if (b.id != 0 && b.poll && b.watchID == 0 && !b.press.Down()) held.emplace_back(b.id, b.poll->vk);
      }
    }
    for (auto [id, vk] : held) {
      if (!backend->KeyHeld(vk)) continue;
      {
        std::lock_guard lk(mu);
        binding* b = byIDLocked(id);
        if (!b || b->watchID != 0) continue;
        b->press.Held();
        b->watchID = id;
      }
      (void)backend->Watch(id, vk);
    }
  }

  void handleHotkey(int id) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      binding* b = byIDLocked(id);
      if (!b || !b->press.Grabbed(opts.now())) return;
      fn = b->fn;
    }
    if (fn) (void)opts.start(std::move(fn));
  }

  // A release the system saw: a press right after it is a new one.
  void handleHotkeyUp(int id) {
    std::lock_guard lk(mu);
    if (binding* b = byIDLocked(id)) b->press.Released();
  }
};

struct Manager::Impl {
  std::shared_ptr<core> c;
  ~Impl() { (void)c->close(); }
};

class ManagerAccess {
 public:
  static Manager Make(std::shared_ptr<core> c) {
    Manager m;
    m.impl_ = std::make_shared<Manager::Impl>();
    m.impl_->c = std::move(c);
    return m;
  }
};

Result<Manager> newManagerWith(std::unique_ptr<Backend> backend, managerOptions opts) {
  auto timeout = opts.readyTimeout;
  auto c = std::make_shared<core>(std::move(backend), std::move(opts));
  auto st = core::component::Start([c](std::function<void(Status)> ready) { c->windowThread(ready); }, timeout);
  if (!st) return Fail("创建热键窗口超时（10 秒内消息线程没有就绪）");
  if (!*st) return Fail(st->error());
  return ManagerAccess::Make(std::move(c));
}

Result<Manager> NewManager() { return newManagerWith(newPlatformBackend(), managerOptions{}); }

Status Manager::Register(std::string_view nameIn, std::string_view spec, std::function<void()> callback) {
  if (!impl_) return Fail("热键管理器未初始化");
  core& c = *impl_->c;
  std::string name = trimmed(nameIn);
  if (name.empty()) return Fail("热键名称不能为空");
  if (!callback) return Fail("热键回调不能为空");
  auto norm = normalizeSpec(spec);
  if (!norm) {
    c.setFailure(name, std::string(spec), norm.error().Text());
    return Fail(norm.error());
  }
  const std::string& canonical = *norm;
  if (canonical == "none") {
    auto [text, known] = c.registration(name);
    if (known && !text.empty()) CW_TRY(c.unregisterName(name));
    std::lock_guard lk(c.mu);
    c.binds[name].spec = "none";
    return {};
  }
  {
    // Stored before sending, so a press right after the thread registers finds it.
    std::lock_guard lk(c.mu);
    binding& b = c.binds[name];
    b.fn = std::move(callback);
    b.spec = canonical;
  }
  auto r = c.send(command{commandKind::Register, name, canonical, c.opts.commandTimeout});
  if (!r) {
    c.setFailure(name, canonical, r.error().Text());
    return Fail(r.error());
  }
  if (r->err) {
    c.setFailure(name, canonical, r->err->Text());
    return Fail(*r->err);
  }
  std::lock_guard lk(c.mu);
  binding& b = c.binds[name];
  b.reg = canonical;
  b.id = r->id;
  b.err.reset();
  c.lastEr.clear();
  return {};
}

Status Manager::Unregister(std::string_view name) {
  if (!impl_) return {};
  return impl_->c->unregisterName(name);
}

Status Manager::Trigger(std::string_view nameIn) {
  if (!impl_) return Fail("热键管理器未初始化");
  core& c = *impl_->c;
  std::string name = trimmed(nameIn);
  std::function<void()> fn;
  std::optional<std::string> err;
  {
    std::lock_guard lk(c.mu);
    if (const binding* b = c.findLocked(name)) {
      fn = b->fn;
      err = b->err;
    }
  }
  if (fn) {
    if (!c.opts.start(std::move(fn))) return Fail(Sprintf("热键 %q 的回调线程无法启动", nameIn));
    return {};
  }
  if (err) return Fail(Sprintf("热键 %q 没有注册成功：%s", nameIn, *err));
  return Fail(Sprintf("热键 %q 未注册", nameIn));
}

bool Manager::OK(std::string_view name) const {
  if (!impl_) return false;
  core& c = *impl_->c;
  std::lock_guard lk(c.mu);
  const binding* b = c.findLocked(std::string(name));
  return b && !b->err && b->reg;
}

std::string Manager::Error(std::string_view name) const {
  if (!impl_) return "";
  core& c = *impl_->c;
  std::lock_guard lk(c.mu);
  const binding* b = c.findLocked(std::string(name));
  return b && b->err ? *b->err : "";
}

Status Manager::Close() {
  if (!impl_) return {};
  return impl_->c->close();
}

std::string Manager::Describe() const {
  if (!impl_) return "热键管理器未初始化";
  core& c = *impl_->c;
  std::lock_guard lk(c.mu);
  std::vector<std::string> parts;
  for (auto& [name, b] : c.binds) {
    if (b.err) {
      parts.push_back(Sprintf("%s=%s（失败：%s）", name, b.spec, *b.err));
    } else if (b.reg) {
      parts.push_back(Sprintf("%s=%s（已注册）", name, b.spec));
    } else {
      parts.push_back(Sprintf("%s=%s", name, b.spec));
    }
  }
  return Sprintf("热键管理器（线程 %d，窗口 0x%x%s）：%s", c.comp.ThreadID(), c.comp.Window(),
                 c.comp.Closed() ? "，已关闭" : "",
                 parts.empty() ? std::string("没有热键") : Join(parts, "；"));
}

std::string Manager::LastError() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->c->mu);
  return impl_->c->lastEr;
}

std::string Manager::Spec(std::string_view name) const {
  if (!impl_) return "";
  core& c = *impl_->c;
  std::lock_guard lk(c.mu);
  const binding* b = c.findLocked(std::string(name));
  return b ? b->spec : "";
}

int Manager::ThreadID() const { return impl_ ? impl_->c->comp.ThreadID() : 0; }

unsigned long Manager::Window() const { return impl_ ? impl_->c->comp.Window() : 0; }

}  // namespace cw::hotkey
