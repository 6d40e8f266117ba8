// A notification area for the tray's tests, and nothing else: it owns
// _NET_SYSTEM_TRAY_S<screen>, announces itself with MANAGER, embeds every
// icon that asks to dock (XEmbed), gives it --size pixels (24 by default) in
// a grey panel at the bottom right of the screen, and reports on standard
// output, one line each:
//   ready <panel window>
//   docked <icon window> <width>x<height>
//   gone <icon window>
// With --argb it asks icons for a 32-bit visual (_NET_SYSTEM_TRAY_VISUAL), as
// compositing panels do. With --keep-size it leaves each icon window at its
// own size, as hosts do that copy the icon's picture elsewhere; --size then
// only sets the panel's height. It ends when it is killed or its display goes.
//
//   tray_testhost [--size N] [--argb] [--keep-size]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/x11/connection.h"
#include "internal/x11/protocol.h"
#include "internal/x11/xlib.h"

#include <X11/Xatom.h>

namespace {

using cw::x11::Connection;

constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
constexpr long kMappedFlag = 1;      // XEMBED_MAPPED
constexpr unsigned long kPanelGrey = 0xD8D8D8;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct host {
  Connection& conn;
  int size;
  bool keepSize = false;
  Window panel = 0;
  Atom xembed = 0, xembedInfo = 0;
  std::vector<Window> icons;

  Display* d() const { return conn.Get(); }

  bool mappedFlag(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool mapped = true;  // no property: mapped, as most icons expect
    if (XGetWindowProperty(d(), w, xembedInfo, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (n >= 2 && format == 32) mapped = (reinterpret_cast<unsigned long*>(data)[1] & kMappedFlag) != 0;
      XFree(data);
    }
    return mapped;
  }

  void dock(Window w) {
    const unsigned long mark = conn.Mark();
    XSelectInput(d(), w, StructureNotifyMask);
    XAddToSaveSet(d(), w);
    const int x = 4 + int(icons.size()) * (size + 4);
    XReparentWindow(d(), w, panel, x, 4);
    if (!keepSize) XResizeWindow(d(), w, unsigned(size), unsigned(size));
    (void)cw::x11::SendClientMessage(conn, w, w, xembed, {long(CurrentTime), kEmbeddedNotify, 0, long(panel), 0});
    if (mappedFlag(w)) XMapRaised(d(), w);
    if (auto e = conn.Check(mark)) {
      say(cw::Sprintf("refused 0x%x %s", w, e->Text));
      return;
    }
    icons.push_back(w);
    ::Window root = 0;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, depth = 0;
    XGetGeometry(d(), w, &root, &gx, &gy, &gw, &gh, &border, &depth);
    say(cw::Sprintf("docked 0x%x %dx%d", w, gw, gh));
  }

  void gone(Window w) {
    for (size_t i = 0; i < icons.size(); i++) {
      if (icons[i] != w) continue;
      icons.erase(icons.begin() + long(i));
      say(cw::Sprintf("gone 0x%x", w));
      return;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int size = 24;
  bool argb = false, keepSize = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--argb") == 0) {
      argb = true;
    } else if (std::strcmp(argv[i], "--keep-size") == 0) {
      keepSize = true;
    } else {
      std::fprintf(stderr, "usage: tray_testhost [--size N] [--argb] [--keep-size]\n");
      return 2;
    }
  }
  auto c = Connection::Open();
  if (!c) {
    std::fprintf(stderr, "tray_testhost: %s\n", c.error().c_str());
    return 1;
  }
  Connection& conn = **c;
  host h{conn, size, keepSize, 0, 0, 0, {}};
  Display* d = conn.Get();
  const int screen = DefaultScreen(d);
  const Atom sel = cw::x11::InternAtom(conn, cw::Sprintf("_NET_SYSTEM_TRAY_S%d", screen));
  const Atom opcode = cw::x11::InternAtom(conn, "_NET_SYSTEM_TRAY_OPCODE");
  const Atom manager = cw::x11::InternAtom(conn, "MANAGER");
  h.xembed = cw::x11::InternAtom(conn, "_XEMBED");
  h.xembedInfo = cw::x11::InternAtom(conn, "_XEMBED_INFO");

  const int w = 8 * (size + 4) + 4, ht = size + 8;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kPanelGrey;
  a.event_mask = SubstructureNotifyMask;
  h.panel = XCreateWindow(d, conn.Root(), DisplayWidth(d, screen) - w, DisplayHeight(d, screen) - ht, unsigned(w),
                          unsigned(ht), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(d, h.panel, "tray_testhost");
  if (argb) {
    XVisualInfo vi{};
    if (!XMatchVisualInfo(d, screen, 32, TrueColor, &vi)) {
      std::fprintf(stderr, "tray_testhost: the display has no 32-bit visual\n");
      return 1;
    }
    unsigned long id = vi.visualid;
    XChangeProperty(d, h.panel, cw::x11::InternAtom(conn, "_NET_SYSTEM_TRAY_VISUAL"), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  }
  XMapRaised(d, h.panel);
  XSetSelectionOwner(d, sel, h.panel, CurrentTime);
  if (cw::x11::SelectionOwner(conn, sel) != h.panel) {
    std::fprintf(stderr, "tray_testhost: another notification area owns the selection\n");
    return 1;
  }
  (void)cw::x11::SendClientMessage(conn, conn.Root(), conn.Root(), manager,
                                   {long(CurrentTime), long(sel), long(h.panel), 0, 0}, StructureNotifyMask);
  say(cw::Sprintf("ready 0x%x", h.panel));

  while (!conn.Lost()) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case ClientMessage:
        if (ev.xclient.message_type == opcode && ev.xclient.data.l[1] == 0) h.dock(Window(ev.xclient.data.l[2]));
        break;
      case DestroyNotify:
        h.gone(ev.xdestroywindow.window);
        break;
      case ReparentNotify:
        if (ev.xreparent.parent != h.panel) h.gone(ev.xreparent.window);
        break;
      default:
        break;
    }
  }
  return 0;
}
