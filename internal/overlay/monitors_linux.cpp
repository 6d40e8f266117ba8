// The displays on X11: RandR monitors, the desktop's _NET_WORKAREA and the
// Xft.dpi resource, read on a connection of the call's own.
#include <mutex>

#include "internal/overlay/monitors.h"
#include "internal/x11/connection.h"

// Xlib's extensions use its Status macro, which xlib.h removes: they come first.
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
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

std::vector<rawMonitor> randrMonitors(Display* d) {
  std::vector<rawMonitor> out;
  int ev = 0, err = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return out;
  int n = 0;
  XRRMonitorInfo* ms = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (!ms) return out;
  for (int i = 0; i < n; i++) {
    const XRRMonitorInfo& m = ms[i];
    std::string name;
    if (char* s = m.name != None ? XGetAtomName(d, m.name) : nullptr) {
      name = s;
      XFree(s);
    }
    out.push_back(rawMonitor{name, config::Rect{m.x, m.y, m.width, m.height}, m.primary != 0});
  }
  XRRFreeMonitors(ms);
  return out;
}

}  // namespace

std::vector<config::MonitorInfo> Monitors(std::string_view display) {
  // libXrandr keeps a process-wide list of the displays that used it, which
  // two threads at once corrupt: one caller at a time, from opening its
  // connection to closing it.
  static std::mutex randrMu;
  std::lock_guard lk(randrMu);
  auto c = x11::Connection::Open(display);
  if (!c) return orderMonitors({}, std::nullopt, 0, {});
  Display* d = (*c)->Get();
  const unsigned long mark = (*c)->Mark();
  auto raw = randrMonitors(d);
  auto work = workArea(d);
  int64_t dpi = resourceDPI(d);
  const config::Extent screen{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  // A request the server refused leaves what was read before it.
  (void)(*c)->Check(mark);
  return orderMonitors(raw, work, dpi, screen);
}

}  // namespace cw::overlay
