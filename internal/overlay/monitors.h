// The displays the overlay is placed on and lists in its state: each with
// its rectangle, its work area (the display minus panels) and its DPI,
// primary first, never an empty list.
//
// On X11 the displays are the RandR monitors, the work area is the desktop's
// _NET_WORKAREA cut to each display, and the DPI is the Xft.dpi resource
// (96 without one) for every display. Nothing is cached: every call asks the
// server again, so a display change is seen at the next call.
//
// Threading: any thread; each call opens its own connection (the calls of
// the process take turns).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/geometry.h"

namespace cw::overlay {

// The displays of the display named by name (empty: $DISPLAY); without a
// display or monitors, the one "virtual-screen" entry.
std::vector<config::MonitorInfo> Monitors(std::string_view display = {});

// One display as the window system reports it, before ordering.
struct rawMonitor {
  std::string Device;
  config::Rect Full;
  bool Primary = false;
};

// The list handed out: primary displays first, then the others, each group
// in the reported order, numbered from 0 (when none is primary, the first
// reported one is); the work area is workArea cut to
// each display (the display itself when there is none or the cut is empty);
// every display gets dpi (96 when 0 or less) and dpi / 96 as its scale.
// No displays give one "virtual-screen" entry of the screen's size.
std::vector<config::MonitorInfo> orderMonitors(const std::vector<rawMonitor>& raw,
                                               std::optional<config::Rect> workArea, int64_t dpi,
                                               config::Extent screen);

// The Xft.dpi value of a resource database text ("Xft.dpi:\t144"),
// rounded; 0 when it is absent or not a positive number.
int64_t xftDPI(std::string_view resources);

// The monitor object of the overlay state: "device", "dpi", "full",
// "index", "label", "primary", "scale", "work".
void writeMonitorJSON(json::Writer& w, const config::MonitorInfo& m);

}  // namespace cw::overlay
