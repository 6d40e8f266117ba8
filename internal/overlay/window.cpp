#include "internal/overlay/window.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/keys/hotkey.h"
#include "internal/overlay/card_grid.h"
#include "internal/overlay/frame_dump.h"
#include "internal/overlay/renderer.h"
#include "internal/overlay/window_internal.h"
#include "internal/x11/component.h"
#include "internal/x11/press.h"

namespace cw::overlay {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "CobbleWisp Overlay";
constexpr const char* kErrNoOverlay = "悬浮窗未创建";
constexpr const char* kErrClosed = "悬浮窗已关闭";
constexpr const char* kErrNoWindow = "悬浮窗句柄尚未就绪";

// The style pair of the last overlay window made, for the state reports.
std::shared_mutex stylesMu;
Backend::Styles lastStyles;

Backend::Styles lastWindowStyles() {
  std::shared_lock lk(stylesMu);
  return lastStyles;
}

// ApplyHotkey's command to the window thread: grab the toggle spec again.
struct toggleSetUp {};
struct toggleSetUpDone {};

// What a frame shows: the renderer it is painted with, its opacity and its
// cards. A frame that shows what the window shows already is not painted.
struct frameKey {
  uint64_t renderer = 0;
  double alpha = 0;
  struct card {
    std::string id, name, grid;
    double score;
    const draw::Image* icon;
    bool operator==(const card&) const = default;
  };
  std::vector<card> cards;
  bool operator==(const frameKey&) const = default;
};

// How long the frame of cards stays as it is: a fade changes it every
// frame, a hold until its fade-out begins; none when nothing ever changes
// it (cards that never expire, all at opacity 0) but a new card.
std::optional<std::chrono::milliseconds> untilChange(const std::vector<DisplayItem>& cards, const Timing& t) {
  const int64_t in = std::max<int64_t>(0, t.FadeInMs), hold = std::max<int64_t>(0, t.DurationMs);
  const int64_t life = TotalLifetimeMs(t);
  if (life <= 0) return std::nullopt;
  std::optional<int64_t> next;
  for (const DisplayItem& c : cards) {
    const int64_t age = std::max<int64_t>(0, c.AgeMs);
    const bool holding = age >= in && age < in + hold;
    const int64_t ms = holding ? in + hold - age : kTickPeriod.count();  // else fading in or out
    if (!next || ms < *next) next = ms;
  }
  if (!next) return std::nullopt;
  return std::chrono::milliseconds(std::max<int64_t>(1, *next));
}

}  // namespace

Result<config::Rect> checkRect(const windowRect& r, uint64_t window) {
  const int64_t w = r.Right - r.Left, h = r.Bottom - r.Top;
  if (r.Right < r.Left || r.Bottom < r.Top || w > 20000 || h > 20000) {
    return Fail(Sprintf("XGetGeometry 返回了不合理的数据 (%d,%d)-(%d,%d) %dx%d（hwnd=%#x）", r.Left, r.Top, r.Right,
                        r.Bottom, w, h, window));
  }
  return config::Rect{r.Left, r.Top, w, h};
}

// The overlay's state, shared by the handles and the window thread.
struct Overlay::Impl : Backend::Sink, x11::ComponentHooks {
  using component = x11::Component<Backend::Sink, toggleSetUp, toggleSetUpDone>;

  const std::string className;
  mutable std::mutex mu;
  config::OverlayConfig cfg;
  std::string toggle;
  std::unique_ptr<Queue> queue;
  const std::shared_ptr<IconProvider> icons;
  bool visible = false;
  std::string lastErr;
  std::shared_ptr<Renderer> renderer;
  uint64_t rendererID = 0;  // counts the renderers made
  double alpha = 0;
  keys::Hotkey hotkey;
  bool hotkeyOK = false;
  std::string hotkeyErr;
  Signal hotkeyDone;
  x11::Press press;  // the toggle's grab and poll
  bool grabbed = false;  // the toggle's grab holds
  int watchID = 0;       // the toggle's key is polled under this id, else 0
  // Bumped by every set-up of the toggle: the id of its key's watches.
  int hotkeyGen = 0;
  std::atomic<uint64_t> frames{0};
  int64_t cardN = 0, cardCols = 0, cardRows = 0;
  // Bumped by every preview set, so that a frame whose empty snapshot was
  // taken before the set arrived does not end it.
  uint64_t previewGen = 0;

  frameDump dump;
  // The window thread's own: the frame buffer, whether the window is on the
  // screen, and what it shows there.
  std::vector<uint8_t> bgra;
  bool mapped = false;
  std::optional<frameKey> shown;
  const std::unique_ptr<Backend> backend;
  const overlayOptions opts;
  // The window id stays after the window is gone, as the state reports it.
  component comp{*backend, component::Options{8, kMsgCommands, true}};

  Impl(std::unique_ptr<Backend> b, std::string_view toggleSpec, std::shared_ptr<IconProvider> ic,
       const config::OverlayConfig& c, overlayOptions o)
      : className(Sprintf("CobbleWispOverlay_%d", int(getpid()))),
        cfg(c),
        toggle(toggleSpec),
        icons(std::move(ic)),
        visible(c.Enabled),
        backend(std::move(b)),
        opts(std::move(o)) {
    queue = NewQueue(cfg, opts.now);
    if (opts.dumpPrefix) {
      dump.Prefix = *opts.dumpPrefix;
    } else if (const char* p = std::getenv(kDumpVariable)) {
      dump.Prefix = p;
    }
  }

  void setErr(const Error& e) {
    std::lock_guard lk(mu);
    lastErr = e.Text();
  }

  Status post(int msg, long param = 0) { return backend->Post(msg, param); }

  // ---- the window thread

  uint64_t hwnd() const { return comp.Window(); }

  void windowThread(const std::function<void(Status)>& ready) {
    comp.Run(*this, *this, [this](int) { return className; }, kTitle, ready);
  }

  // The connection is open: the window, on the screen only once it has a
  // card to show.
  Status Started() override {
    auto g = geometry();
    if (!g) return Fail(g.error());
    CW_TRY(backend->Create(*g));
    std::unique_lock lk(stylesMu);
    lastStyles = backend->WindowStyles();
    return {};
  }

  void Running() override {
    registerHotkey();
    applyGeometry();
    renderFrame();
  }

  void LoopEnded(const Status& res) override {
    if (!res) setErr(res.error());  // the connection is gone
  }

  void Stopping(bool up) override {
    if (up) unregisterHotkey();
  }

  void Tick() override { renderFrame(); }

  void HotkeyPressed() override { fireToggleHotkey(); }
  void HotkeyReleased() override {
    std::lock_guard lk(mu);
    press.Released();
  }
  void Polled(int id, bool down, uint32_t mods) override { pollToggleHotkey(id, down, mods); }
  void ModifiersChanged() override { watchHeldToggleKey(); }

  bool Message(int msg, long param) override {
    switch (msg) {
      case kMsgPaint: renderFrame(); break;
      case kMsgGeometry:
        applyGeometry();
        renderFrame();
        break;
      case kMsgVisible: applyVisible(param != 0); break;
      case kMsgQuit: return false;
      case kMsgCommands:
        while (auto it = comp.Take()) {
          unregisterHotkey();
          registerHotkey();
          it->Reply({});
        }
        break;
      default: break;
    }
    return true;
  }

  Result<config::Rect> geometry() {
    config::OverlayConfig c;
    int64_t n, cols, rows;
    {
      std::lock_guard lk(mu);
      c = cfg;
      n = cardN, cols = cardCols, rows = cardRows;
    }
    const auto monitors = backend->Monitors();
    if (c.ShowAll && n > 0) {
      if (cols <= 0 || rows <= 0) {
        cols = std::min<int64_t>(n, kMaxCardsPerRow);
        rows = (n + cols - 1) / cols;
      }
      const auto size = cardCanvasSize(c.Size > 0 ? int(c.Size) : 96, int(cols), int(rows));
      auto p = config::ResolvePositionSized(monitors, size.Width, size.Height, c);
      if (!p) return Fail(p.error());
      return config::Rect{p->X, p->Y, size.Width, size.Height};
    }
    auto placed = config::ResolvePosition(monitors, c);
    if (placed.Err) return Fail(*placed.Err);
    return placed.Window;
  }

  void applyGeometry() {
    if (hwnd() == 0) return;
    auto g = geometry();
    if (!g) {
      setErr(g.error());
      return;
    }
    rebuildRenderer(int(g->Width), int(g->Height));
    if (auto st = backend->Place(*g); !st) {
      setErr(Errorf("XMoveResizeWindow(%d,%d,%d,%d) 失败: %v", g->X, g->Y, g->Width, g->Height, st.error()));
    }
  }

  void rebuildRenderer(int w, int h) {
    config::OverlayConfig c;
    std::shared_ptr<Renderer> cur;
    bool cardMode;
    {
      std::lock_guard lk(mu);
      c = cfg;
      cur = renderer;
      cardMode = cfg.ShowAll && cardN > 0;
    }
    if (cur) {
      const RenderOptions& o = cur->Options();
      if (o.Width == w && o.Height == h && o.ShowName == c.ShowName && o.ShowScore == c.ShowScore &&
          o.CardLayout == cardMode)
        return;
    }
    RenderOptions o;
    o.Width = w, o.Height = h;
    o.IconSize = c.Size > 0 ? int(c.Size) : 96;
    o.ShowName = c.ShowName, o.ShowScore = c.ShowScore;
    o.CardLayout = cardMode;
    o.Alpha = c.Opacity;
    auto r = NewRenderer(o, opts.fontFiles);
    std::lock_guard lk(mu);
    if (r) {
      renderer = std::make_shared<Renderer>(std::move(*r));
      rendererID++;
    } else {
      lastErr = r.error().Text();
    }
  }

  // Paints the frame of the cards live now when it differs from what the
  // window shows, puts the window on the screen with its first card and
  // takes it away with the last, and sets the timer for the next change:
  // every frame of a fade, the end of a hold, none while nothing shows.
  void renderFrame() {
    if (hwnd() == 0) return;
    config::OverlayConfig c;
    std::shared_ptr<Renderer> r;
    uint64_t rid;
    bool vis;
    uint64_t gen;
    {
      std::lock_guard lk(mu);
      c = cfg;
      r = renderer;
      rid = rendererID;
      vis = visible;
      gen = previewGen;
    }
    if (!r || !vis) {
      backend->SetTimer(std::nullopt);
      return;
    }
    const auto cards = queue->Snapshot(opts.now());
    if (cards.empty()) {
      bool cleared = false;
      {
        std::lock_guard lk(mu);
        if (cardN > 0 && gen == previewGen) {
          cardN = cardCols = cardRows = 0;
          cleared = true;
        }
        alpha = 0;
      }
      // The preview cards have faded: back to the row.
      if (cleared) applyGeometry();
      hide();
      backend->SetTimer(std::nullopt);
      return;
    }
    const double opacity = OverallAlpha(cards, c.FadeInMs, c.DurationMs, c.FadeOutMs) * c.Opacity;
    backend->SetTimer(untilChange(cards, Timing{c.FadeInMs, c.DurationMs, c.FadeOutMs}));
    {
      std::lock_guard lk(mu);
      alpha = opacity;
    }
    // A card fading in from nothing shows nothing yet.
    if (!mapped && opacity <= 0) return;
    frameKey key{rid, std::clamp(opacity, 0.0, 1.0), {}};
    for (const DisplayItem& d : cards) key.cards.push_back({d.ID, d.Name, d.Grid, d.Score, d.Icon.get()});
    if (mapped && shown == key) return;
    r->SetAlpha(opacity);
    const draw::Image& img = r->Draw(cards);
    if (auto st = blit(img, frames.load(), int64_t(opacity * 1e6), c.Opacity); !st) {
      setErr(st.error());
      shown.reset();
      backend->SetTimer(kTickPeriod);  // the next tick tries again
      return;
    }
    shown = std::move(key);
    if (!mapped) {
      backend->Show(true);
      mapped = true;
    }
    frames++;
  }

  // Takes the window off the screen; it shows nothing there.
  void hide() {
    if (mapped) backend->Show(false);
    mapped = false;
    shown.reset();
  }

  Status blit(const draw::Image& img, uint64_t frame, int64_t alphaMillionths, double settingsOpacity) {
    if (img.width <= 0 || img.height <= 0) return {};
    const uint8_t maxA = toBGRA(img, bgra);
    dump.Write(bgra, img.width, img.height, maxA, frame, alphaMillionths);
    return backend->Present(bgra, img.width, img.height, settingsOpacity);
  }

  void applyVisible(bool show) {
    if (hwnd() == 0) return;
    if (show) {
      renderFrame();  // on the screen with the cards there are
    } else {
      hide();
      backend->SetTimer(std::nullopt);
    }
  }

  void toggleVisible() {
    bool v;
    {
      std::lock_guard lk(mu);
      visible = !visible;
      v = visible;
    }
    applyVisible(v);
  }

  // ---- the toggle hotkey (window thread)

  void registerHotkey() {
    std::string spec;
    {
      std::lock_guard lk(mu);
      spec = toggle;
    }
    auto hk = keys::ParseHotkey(spec);
    if (!hk) {
      std::lock_guard lk(mu);
      hotkey = {};
      hotkeyOK = false;
      hotkeyErr = hk.error().Text();
      hotkeyGen++;
    } else if (hk->VK != 0) {
      std::string note;
      auto st = backend->Grab(*hk);
      if (!st) note = Sprintf("XGrabKey(%s) 失败: %v；已改用游戏内键盘轮询", hk->String(), st.error());
      int watch = 0;
      {
        std::lock_guard lk(mu);
        hotkey = *hk;
        hotkeyOK = true;  // a refused grab still works by polling
        hotkeyErr = note;
        press.Restart();
        grabbed = bool(st);
        watch = ++hotkeyGen;
        watchID = grabbed ? 0 : watch;
      }
      if (!st) {
        if (auto w = backend->Watch(watch, hk->VK); !w) setErr(w.error());
      }
    } else {
      std::lock_guard lk(mu);
      hotkey = *hk;
      hotkeyOK = false;
      hotkeyErr.clear();
      hotkeyGen++;
    }
    hotkeyDone.Raise();
  }

  void unregisterHotkey() {
    uint32_t vk;
    int watch;
    {
      std::lock_guard lk(mu);
      vk = hotkey.VK;
      grabbed = false;
      watch = std::exchange(watchID, 0);
    }
    if (vk != 0) backend->Ungrab();
    if (watch != 0) backend->Unwatch(watch);
  }

  void fireToggleHotkey() {
    {
      std::lock_guard lk(mu);
      if (!press.Grabbed(opts.now())) return;
    }
    toggleVisible();
  }

  // The polled key: a toggle whose grab was refused fires by it; a grabbed
  // one only learns that its held key is let go (its presses are the
  // grab's to report), which ends the watch.
  void pollToggleHotkey(int id, bool down, uint32_t mods) {
    bool fire = false, unwatch = false;
    {
      std::lock_guard lk(mu);
      if (id == 0 || id != watchID || !hotkeyOK || hotkey.VK == 0) return;
      const uint32_t want = hotkey.Modifiers & ~keys::kModNoRepeat;
      fire = press.Polled(down, [&] { return x11::ExactModifiers(mods, want); }, opts.now(), !grabbed);
      if (grabbed && !down) {
        watchID = 0;
        unwatch = true;
      }
    }
    if (unwatch) backend->Unwatch(id);
    if (fire) toggleVisible();
  }

  // The grab reports a press only when the modifiers match as the key goes
  // down, and again at each auto-repeat: a key held while its modifiers
  // change is watched until it is let go, so that a repeat that now
  // matches is not taken for a press. The key query runs without the lock.
  void watchHeldToggleKey() {
    uint32_t vk;
    int gen;
    {
      std::lock_guard lk(mu);
      if (!hotkeyOK || hotkey.VK == 0 || !grabbed || watchID != 0 || press.Down()) return;
      vk = hotkey.VK;
      gen = hotkeyGen;
    }
    if (!backend->KeyHeld(vk)) return;
    {
      std::lock_guard lk(mu);
      if (gen != hotkeyGen || watchID != 0) return;
      press.Held();
      watchID = gen;
    }
    if (auto w = backend->Watch(gen, vk); !w) setErr(w.error());
  }

  // ---- callers' side

  Status close() {
    return comp.Close(
        [&]() -> component::HandOver {
          // Also before the window exists: the loop takes the message once it runs.
          (void)post(kMsgQuit);
          return {};
        },
        opts.closeTimeout, "关闭悬浮窗超时（5 秒）");
  }

  Result<config::Rect> rect() {
    const uint64_t h = hwnd();
    if (h == 0) return Fail(kErrNoWindow);
    auto r = backend->ReadRect(h);
    if (!r) return Fail(Errorf("XGetGeometry 失败: %v", r.error()));
    return checkRect(*r, h);
  }

  ~Impl() override = default;
};

class OverlayAccess {
 public:
  static Overlay Make(std::shared_ptr<Overlay::Impl> impl) {
    Overlay o;
    o.impl_ = std::move(impl);
    return o;
  }
  static Overlay::Impl* Get(const Overlay& o) { return o.impl_.get(); }
};

std::vector<DisplayItem> queuedCards(const Overlay& o) {
  auto* impl = OverlayAccess::Get(o);
  return impl ? impl->queue->Snapshot(impl->opts.now()) : std::vector<DisplayItem>{};
}

Result<Overlay> newOverlayWith(std::unique_ptr<Backend> backend, std::string_view toggle,
                               std::shared_ptr<IconProvider> icons, const config::OverlayConfig& cfg,
                               overlayOptions opts) {
  const auto readyTimeout = opts.readyTimeout, hotkeyTimeout = opts.hotkeyTimeout;
  auto impl = std::make_shared<Overlay::Impl>(std::move(backend), toggle, std::move(icons), cfg, std::move(opts));
  auto st = Overlay::Impl::component::Start(
      [impl](std::function<void(Status)> ready) { impl->windowThread(ready); }, readyTimeout);
  if (!st) {
    // The late thread ends as soon as its loop starts, instead of keeping a
    // window nobody can reach.
    (void)impl->comp.MarkClosed();
    (void)impl->post(kMsgQuit);
    return Fail("创建悬浮窗超时（10 秒内窗口线程没有返回）");
  }
  if (!*st) return Fail(st->error());
  (void)impl->hotkeyDone.WaitFor(hotkeyTimeout);
  // The last handle closes the overlay; the window thread holds the state by
  // a reference of its own and may outlive the handles.
  auto handle = std::shared_ptr<Overlay::Impl>(impl.get(), [impl](Overlay::Impl* p) { (void)p->close(); });
  return OverlayAccess::Make(std::move(handle));
}

Status Overlay::Show(DisplayItem card) {
  if (!impl_) return Fail(kErrNoOverlay);
  Impl& o = *impl_;
  if (o.comp.Closed()) return Fail(kErrClosed);
  {
    std::lock_guard lk(o.mu);
    if (!o.cfg.Enabled) return {};
  }
  if (!card.Icon && !card.ID.empty() && o.icons) {
    if (auto ic = o.icons->Icon(card.ID)) card.Icon = *ic;
  }
  bool preview;
  int64_t max;
  {
    std::lock_guard lk(o.mu);
    preview = o.cardN > 0;
    o.cardN = o.cardCols = o.cardRows = 0;
    max = o.cfg.MaxSimultaneous;
  }
  if (preview) o.queue->SetMax(max);
  o.queue->Show(card);
  if (o.hwnd() == 0) return Fail(kErrNoWindow);
  if (preview) (void)o.post(kMsgGeometry);
  if (auto st = o.post(kMsgPaint); !st) return Fail(Error::Wrap("通知窗口线程失败", st.error()));
  return {};
}

Status Overlay::ShowCards(std::vector<DisplayItem> cards) {
  if (!impl_) return Fail(kErrNoOverlay);
  Impl& o = *impl_;
  if (o.comp.Closed()) return Fail(kErrClosed);
  {
    std::lock_guard lk(o.mu);
    if (!o.cfg.Enabled || cards.empty()) return {};
  }
  const GridShape shape = cardLayoutSize(cards);
  // The cards first: a frame painted in between sees them and keeps the set.
  o.queue->Replace(cards);
  {
    std::lock_guard lk(o.mu);
    o.cardN = int64_t(cards.size());
    o.cardCols = shape.Columns;
    o.cardRows = shape.Rows;
    o.previewGen++;
  }
  if (o.hwnd() == 0) return Fail(kErrNoWindow);
  for (int msg : {kMsgGeometry, kMsgPaint}) {
    if (auto st = o.post(msg); !st) return Fail(Error::Wrap("通知窗口线程失败", st.error()));
  }
  return {};
}

Status Overlay::ApplyConfig(const config::OverlayConfig& cfg) {
  if (!impl_) return Fail(kErrNoOverlay);
  Impl& o = *impl_;
  CW_TRY(cfg.Validate());
  bool oldEnabled;
  {
    std::lock_guard lk(o.mu);
    oldEnabled = o.cfg.Enabled;
    o.cfg = cfg;
  }
  o.queue->SetTiming(Timing{cfg.FadeInMs, cfg.DurationMs, cfg.FadeOutMs});
  o.queue->SetMax(cfg.MaxSimultaneous);
  if (!cfg.ShowAll) {
    std::lock_guard lk(o.mu);
    o.cardN = o.cardCols = o.cardRows = 0;
  }
  if (o.hwnd() == 0) return Fail(kErrNoWindow);
  if (oldEnabled != cfg.Enabled) (void)SetVisible(cfg.Enabled);
  return o.post(kMsgGeometry);
}

Status Overlay::ApplyHotkey(std::string_view spec) {
  if (!impl_) return Fail(kErrNoOverlay);
  Impl& o = *impl_;
  {
    std::lock_guard lk(o.mu);
    if (o.toggle == spec) return {};
    o.toggle = std::string(spec);
  }
  if (o.hwnd() == 0) return Fail(kErrNoWindow);
  // The grab belongs to the window thread's connection: the thread takes the
  // new spec, and the caller waits a bounded time to see it taken.
  (void)o.comp.Send(toggleSetUp{}, o.opts.applyHotkeyTimeout, o.opts.applyHotkeyTimeout);
  return {};
}

Status Overlay::SetVisible(bool v) {
  if (!impl_) return Fail(kErrNoOverlay);
  Impl& o = *impl_;
  if (o.hwnd() == 0) return Fail(kErrNoWindow);
  {
    std::lock_guard lk(o.mu);
    o.visible = v;
  }
  if (auto st = o.post(kMsgVisible, v ? 1 : 0); !st) return Fail(Error::Wrap("切换可见性失败", st.error()));
  return {};
}

bool Overlay::Visible() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->visible;
}

Result<config::Rect> Overlay::Rect() const {
  if (!impl_) return Fail(kErrNoOverlay);
  return impl_->rect();
}

Status Overlay::Close() {
  if (!impl_) return {};
  return impl_->close();
}

std::pair<std::string, bool> Overlay::HotkeyRegistered() const {
  if (!impl_) return {"", false};
  std::lock_guard lk(impl_->mu);
  if (impl_->hotkey.VK == 0) return {"none", false};
  return {impl_->hotkey.String(), impl_->hotkeyOK};
}

std::string Overlay::HotkeyError() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->hotkeyErr;
}

overlay::State Overlay::State() const {
  overlay::State s;
  if (!impl_) return s;
  Impl& o = *impl_;
  keys::Hotkey hk;
  std::shared_ptr<Renderer> r;
  {
    std::lock_guard lk(o.mu);
    s.Config = o.cfg;
    s.Enabled = o.cfg.Enabled;
    s.Visible = o.visible;
    s.LastError = o.lastErr;
    hk = o.hotkey;
    s.HotkeyRegistered = o.hotkeyOK;
    s.HotkeyError = o.hotkeyErr;
    r = o.renderer;
    s.Alpha = o.alpha;
  }
  s.HWND = o.hwnd();
  s.Monitors = o.backend->Monitors();
  s.HWNDHex = windowHex(s.HWND);
  s.ClassName = o.className;
  const auto styles = lastWindowStyles();
  s.Style = styles.Style, s.ExStyle = styles.ExStyle;
  s.Hotkey = hk.String();
  s.Pending = int64_t(o.queue->Len());
  s.Dropped = o.queue->Dropped();
  s.Frames = o.frames;
  s.ThreadID = uint32_t(o.comp.ThreadID());
  if (r) {
    s.Font = r->FontName();
    s.FontASCIIOnly = r->ASCIIOnly();
  }
  if (auto rc = o.rect()) {
    s.X = rc->X, s.Y = rc->Y, s.Width = rc->Width, s.Height = rc->Height;
  }
  return s;
}

overlay::RectDump Overlay::RectDump() const {
  overlay::RectDump d;
  if (!impl_) return d;
  Impl& o = *impl_;
  const uint64_t h = o.hwnd();
  d.HWNDHex = windowHex(h);
  if (h == 0) return d;
  d.HasWindow = true;
  if (auto r = o.backend->ReadRect(h)) {
    d.WindowRect = std::array<int32_t, 4>{int32_t(r->Left), int32_t(r->Top), int32_t(r->Right), int32_t(r->Bottom)};
  } else {
    d.WindowRectError = Errorf("XGetGeometry 失败: %v", r.error()).Text();
  }
  const auto styles = lastWindowStyles();
  d.Style = styles.Style, d.ExStyle = styles.ExStyle;
  if (auto rc = o.rect()) d.Resolved = std::array<int64_t, 4>{rc->X, rc->Y, rc->Width, rc->Height};
  else d.ResolvedError = rc.error().Text();
  return d;
}

std::string Overlay::ClassName() const { return impl_ ? impl_->className : ""; }
uint64_t Overlay::HWND() const { return impl_ ? impl_->hwnd() : 0; }
int Overlay::ThreadID() const { return impl_ ? impl_->comp.ThreadID() : 0; }
uint64_t Overlay::Frames() const { return impl_ ? impl_->frames.load() : 0; }
std::string Overlay::FontName() const {
  if (!impl_) return "";
  std::lock_guard lk(impl_->mu);
  return impl_->renderer ? impl_->renderer->FontName() : "";
}
std::shared_ptr<IconProvider> Overlay::Icons() const { return impl_ ? impl_->icons : nullptr; }

}  // namespace cw::overlay
