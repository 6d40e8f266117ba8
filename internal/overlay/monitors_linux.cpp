// The displays on X11: RandR monitors, the desktop's _NET_WORKAREA and the
// Xft.dpi resource, read on a connection of the call's own.
#include "internal/overlay/monitors.h"
#include "internal/x11/connection.h"
#include "internal/x11/monitors.h"

#include <X11/Xatom.h>
#include "internal/x11/xlib.h"

namespace cw::overlay {

namespace {

// A property of the root window: its items (32-bit formats as longs) and
// their count; empty when it is absent or of another type.
struct property {
  unsigned char* data = nullptr;
  unsigned long items = 0;
  int format = 0;
  ~property() {
    if (data) XFree(data);
  }
};

bool readRoot(Display* d, const char* name, Atom type, property& out) {
  Atom a = XInternAtom(d, name, True);
  if (a == None) return false;
  Atom actual = None;
  unsigned long after = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), a, 0, 1 << 20, False, type, &actual, &out.format, &out.items,
                         &after, &out.data) != Success)
    return false;
  return actual == type && out.data != nullptr;
}

std::optional<config::Rect> workArea(Display* d) {
  property wa;
  if (!readRoot(d, "_NET_WORKAREA", XA_CARDINAL, wa) || wa.format != 32 || wa.items < 4) return std::nullopt;
  unsigned long desktop = 0;
  property cur;
  if (readRoot(d, "_NET_CURRENT_DESKTOP", XA_CARDINAL, cur) && cur.format == 32 && cur.items >= 1)
    desktop = reinterpret_cast<const unsigned long*>(cur.data)[0];
  if ((desktop + 1) * 4 > wa.items) desktop = 0;
  const long* v = reinterpret_cast<const long*>(wa.data) + desktop * 4;
  return config::Rect{v[0], v[1], v[2], v[3]};
}

int64_t resourceDPI(Display* d) {
  property rm;
  if (!readRoot(d, "RESOURCE_MANAGER", XA_STRING, rm) || rm.format != 8) return 0;
  return xftDPI(std::string_view(reinterpret_cast<const char*>(rm.data), rm.items));
}

}  // namespace

std::vector<config::MonitorInfo> Monitors(std::string_view display) {
  std::optional<config::Rect> work;
  int64_t dpi = 0;
  const x11::ScreenMonitors screen = x11::ListMonitors(display, [&](x11::Connection& c) {
    work = workArea(c.Get());
    dpi = resourceDPI(c.Get());
  });
  if (!screen.Opened) return orderMonitors({}, std::nullopt, 0, {});
  std::vector<rawMonitor> raw;
  for (const x11::Monitor& m : screen.Monitors)
    raw.push_back(rawMonitor{m.Name, config::Rect{m.X, m.Y, m.Width, m.Height}, m.Primary});
  return orderMonitors(raw, work, dpi, config::Extent{screen.Width, screen.Height});
}

}  // namespace cw::overlay
