/*
 * Wraps the Xlib calls for atoms, selection owners and client messages on the caller's connection.
 * Only SendClientMessage looks for a server error, by taking a mark before its request and
 * checking from there.
 */
#include "internal/x11/protocol.h"

#include <string>

#include "internal/x11/xlib.h"

namespace cw::x11 {

XAtom InternAtom(Connection& conn, std::string_view name) {
  // A string_view need not end in a null character, which XInternAtom relies on.
  std::string n(name);
  return XInternAtom(conn.Get(), n.c_str(), False);
}

XWindowID SelectionOwner(Connection& conn, XAtom selection) { return XGetSelectionOwner(conn.Get(), selection); }

std::optional<ProtocolError> SendClientMessage(Connection& conn, XWindowID dest, XWindowID window, XAtom type,
                                               const std::array<long, 5>& data, long eventMask) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  for (size_t i = 0; i < data.size(); i++) ev.xclient.data.l[i] = data[i];
  unsigned long mark = conn.Mark();
  XSendEvent(conn.Get(), dest, False, eventMask, &ev);
  return conn.Check(mark);
}

}  // namespace cw::x11
