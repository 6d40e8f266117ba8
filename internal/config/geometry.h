// Displays as the overlay sees them and where its window goes: at the
// user's coordinates, or at one of nine anchors of the chosen display's work
// area, a margin away from the edges that grows with the display's scaling.
//
// Nothing here talks to the system: the display list is given by the caller
// (the overlay's enumeration), and every operation is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace cw::config {

struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};

struct Extent {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const Extent&) const = default;
};

// One display. Coordinates are virtual-screen pixels, right and bottom
// edges exclusive.
struct MonitorInfo {
  int64_t Index = 0;    // position in the list handed to placement
  std::string Device;   // the system's name of the display
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;      // whole display
  int64_t WX0 = 0, WY0 = 0, WX1 = 0, WY1 = 0;  // work area
  int64_t DPI = 0;      // effective DPI (96 at 100 %)
  double Scale = 0;     // 1.0 at 100 %; 0 or less when the system gives none
  bool Primary = false;
  bool Overlay = false; // marks the overlay's display in a status report

  Rect FullRect() const;
  Rect WorkRect() const;
  // "#0 DEV 2560x1392 @ (0,0) DPI 144 (150%)（主显示器）" (work area).
  std::string String() const;
  // {"index", "device", "dpi", "scale", "primary"[, "overlay": true]}
  void WriteJSON(json::Writer& w) const;
  bool operator==(const MonitorInfo&) const = default;
};

// The default window size: max-cards row of cards plus a 6-pixel border.
Extent CanvasSize(const OverlayConfig& cfg);

// The display for a settings index: the one with that Index, else the one
// at that position, else the first primary one, else the first. An empty
// list gives a zero record.
MonitorInfo MonitorByIndex(const std::vector<MonitorInfo>& displays, int64_t index);

// Left and top edge of a w x h window at an anchor of the area
// (x0, y0, W, H), margin pixels from the edges along non-centred axes.
Result<Point> AnchorPosition(std::string_view anchor, int64_t x0, int64_t y0, int64_t W, int64_t H,
                             int64_t w, int64_t h, int64_t margin);

// Where a window goes: its rectangle, and why it could not be placed (then
// at 0, 0, with its size all the same).
struct Placement {
  Rect Window;
  std::optional<Error> Err;
};

// The window of the default size (CanvasSize) placed by the settings.
// Manual coordinates win without looking at the anchor or the displays.
// On failure the window keeps the size CanvasSize(cfg) at 0, 0.
Placement ResolvePosition(const std::vector<MonitorInfo>& displays, const OverlayConfig& cfg);
// The same for a window of the given size (CanvasSize when w or h <= 0).
Result<Point> ResolvePositionSized(const std::vector<MonitorInfo>& displays, int64_t w, int64_t h,
                                   const OverlayConfig& cfg);

// One line for the console banner: the anchor and margin, or the manual
// coordinates that override it.
std::string DescribeAnchor(const OverlayConfig& cfg);

}  // namespace cw::config
