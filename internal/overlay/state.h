// The overlay's status record and its rectangle dump, as the management
// page and the overlay command's self-check show them. Plain records filled
// by Overlay::State and Overlay::RectDump; the JSON keys keep a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/geometry.h"

namespace cw::overlay {

// The window's handle in state texts: "0x%X", "0x0" without a window.
std::string windowHex(uint64_t window);

struct State {
  bool Visible = false;
  bool Enabled = false;
  uint64_t HWND = 0;               // the X window id, 0 before the window exists
  std::string HWNDHex = "0x0";
  std::string ClassName;
  int64_t X = 0, Y = 0, Width = 0, Height = 0;  // from Rect; all 0 when it fails
  uint32_t ExStyle = 0, Style = 0;  // of the last overlay window made (see window.h)
  std::string Hotkey = "none";      // the toggle combination's display text
  bool HotkeyRegistered = false;
  std::string HotkeyError;          // left out when empty
  int64_t Pending = 0;              // cards queued
  uint64_t Dropped = 0;
  uint64_t Frames = 0;
  std::string Font;                 // "" before the first renderer
  bool FontASCIIOnly = false;
  std::vector<config::MonitorInfo> Monitors;
  config::OverlayConfig Config;
  std::string LastError;            // left out when empty
  double Alpha = 0;                 // window opacity of the last frame pushed
  uint32_t ThreadID = 0;

  // "visible", "enabled", "hwnd", "hwndHex", "className", "x", "y",
  // "width", "height", "exStyle", "style", "hotkey", "hotkeyRegistered",
  // "hotkeyError", "pending", "dropped", "frames", "font", "fontAsciiOnly",
  // "monitors", "config", "lastError", "alpha", "threadId".
  void WriteJSON(json::Writer& w) const;
};

// Where the window is, read two ways: the window system's rectangle and
// what Rect makes of it. Without a window only "hwndHex" is written.
struct RectDump {
  std::string HWNDHex = "0x0";
  bool HasWindow = false;
  uint32_t ExStyle = 0, Style = 0;
  std::optional<std::array<int64_t, 4>> Resolved;    // x, y, width, height
  std::string ResolvedError;
  std::optional<std::array<int32_t, 4>> WindowRect;  // left, top, right, bottom
  std::string WindowRectError;

  // Keys in byte order: "exStyle", "hwndHex", "resolved" or
  // "resolvedError", "style", "windowRect" and "windowSize" or
  // "windowRectError".
  void WriteJSON(json::Writer& w) const;
};

}  // namespace cw::overlay
