// The hit-card window: borderless, above every other window, click-through
// and never focused, with per-pixel alpha, placed by the settings' anchor on
// the chosen display, and shown or hidden by a global toggle hotkey.
//
// One thread owns the window: it creates it, repaints it every 20 ms with
// the renderer and pushes each frame to the screen, and runs the toggle
// hotkey (a key grab plus key polling on every tick, one 350 ms debounce).
// Other threads hand it cards, settings and visibility changes through the
// overlay's lock and posted messages, never by touching the window.
//
// On X11 the window is an override-redirect window with a 32-bit ARGB visual
// and its own colormap, an empty input region (clicks reach the window
// beneath) and WM_CLASS "cobblewisp" / ClassName(); it is raised again when
// another window is mapped or raised over it. Its alpha is blended only
// under a compositing manager; without one the cards are opaque.
//
// Threading: every operation may be called from any thread; only New and
// Close wait (10 s then 3 s, and 5 s). Ownership: Overlay is a handle;
// copies share one overlay, which is closed by Close or when its last
// handle goes. A default-constructed Overlay is "no overlay", and every
// operation on it answers "悬浮窗未创建" (or false, "", nothing).
//
// Process-wide state: the style pair of the last overlay window made, read
// by State and RectDump ("style" is the attribute mask the window was
// created with, "exStyle" the event mask it selects).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/geometry.h"
#include "internal/overlay/queue.h"
#include "internal/overlay/state.h"

namespace cw::overlay {

// The icon of a library item, for cards that come without one. Called on
// the thread that hands in the card.
class IconProvider {
 public:
  virtual ~IconProvider() = default;
  virtual Result<draw::ImagePtr> Icon(const std::string& itemID) = 0;
};

class Overlay {
 public:
  Overlay() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Queues one hit card (its icon asked of the provider when it has none and
  // an ID) and wakes the window. Nothing with the settings' enabled off.
  Status Show(DisplayItem card);
  // Replaces the cards by a preview set and switches the window to the card
  // grid until the next single hit or until the set has faded.
  Status ShowCards(std::vector<DisplayItem> cards);
  // Validates and applies the overlay settings at once.
  Status ApplyConfig(const config::OverlayConfig& cfg);
  // Makes spec the toggle hotkey ("none" disables it). Problems with the
  // combination are reported by HotkeyRegistered and HotkeyError.
  Status ApplyHotkey(std::string_view spec);
  // Shows or hides the window; the settings' enabled stays as it is.
  Status SetVisible(bool visible);
  bool Visible() const;
  // The window's rectangle as the window system reports it.
  Result<config::Rect> Rect() const;
  // Ends the window thread; at most 5 s. A second call does nothing.
  Status Close();

  // The toggle combination's display text and whether it is active
  // (grabbed, or polled when the grab was refused); ("none", false) without one.
  std::pair<std::string, bool> HotkeyRegistered() const;
  std::string HotkeyError() const;
  overlay::State State() const;
  overlay::RectDump RectDump() const;

  // "CobbleWispOverlay_<pid>".
  std::string ClassName() const;
  uint64_t HWND() const;  // the X window id; 0 before the window exists
  int ThreadID() const;
  uint64_t Frames() const;  // frames pushed so far
  // The renderer's font name; "" before the window has its first renderer.
  std::string FontName() const;
  // The icon provider given to New (may be null).
  std::shared_ptr<IconProvider> Icons() const;

  struct Impl;

 private:
  friend class OverlayAccess;
  std::shared_ptr<Impl> impl_;
};

// Makes the overlay for the toggle hotkey spec (the settings'
// hotkeys.toggleOverlay), an icon provider (may be null) and the overlay
// settings; starts the window thread and waits at most 10 s for the window,
// then at most 3 s for the toggle hotkey's set-up.
Result<Overlay> New(std::string_view toggle, std::shared_ptr<IconProvider> icons, const config::OverlayConfig& cfg);

}  // namespace cw::overlay
