/*
 * Reads the RandR monitors and the size of a display's default screen. ListMonitors takes a
 * process-wide lock, opens a connection for the call, has randrMonitors build the list and then
 * runs the caller's extra reads on the same connection.
 */
#include "internal/x11/monitors.h"

#include <mutex>

// Xlib's extensions use its Status macro, which xlib.h removes: they come first.
#include <X11/extensions/Xrandr.h>
#include "internal/x11/xlib.h"

namespace cw::x11 {

namespace {

std::vector<Monitor> randrMonitors(Display* d) {
  std::vector<Monitor> out;
  int ev = 0, err = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return out;
  int n = 0;
  XRRMonitorInfo* ms = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (!ms) return out;
  for (int i = 0; i < n; i++) {
    const XRRMonitorInfo& m = ms[i];
    std::string name;
    // A monitor without a name atom, or whose atom yields no name, is still listed, with an empty
    // name.
    if (char* s = m.name != None ? XGetAtomName(d, m.name) : nullptr) {
      name = s;
      XFree(s);
    }
    out.push_back(Monitor{name, m.x, m.y, m.width, m.height, m.primary != 0});
  }
  XRRFreeMonitors(ms);
  return out;
}

}  // namespace

ScreenMonitors ListMonitors(std::string_view name, const std::function<void(Connection&)>& alsoRead) {
  static std::mutex randrMu;
  // Taken before the connection is opened and, being declared first, released after the connection
  // is destroyed.
  std::lock_guard lk(randrMu);
  ScreenMonitors out;
  auto c = Connection::Open(name);
  if (!c) return out;
  out.Opened = true;
  Display* d = (*c)->Get();
  const unsigned long mark = (*c)->Mark();
  out.Monitors = randrMonitors(d);
  out.Width = DisplayWidth(d, DefaultScreen(d));
  out.Height = DisplayHeight(d, DefaultScreen(d));
  if (alsoRead) alsoRead(**c);
  (void)(*c)->Check(mark);
  return out;
}

}  // namespace cw::x11
