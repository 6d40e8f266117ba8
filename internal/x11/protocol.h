// What the desktop protocols between clients are spoken with: atoms,
// selection owners and 32-bit client messages (the system tray's dock
// request and its MANAGER announcement, XEmbed messages).
//
// Threading: the connection's thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "internal/x11/connection.h"

namespace cw::x11 {

using XAtom = unsigned long;

// The atom of name, created when the server does not know it yet.
XAtom InternAtom(Connection& conn, std::string_view name);

// The window that owns selection now, or 0.
XWindowID SelectionOwner(Connection& conn, XAtom selection);

// Sends a ClientMessage of type with format 32 to dest; the event names
// window as its window and goes to the clients that selected eventMask on
// dest (0: to dest's creator). The server's error for the request, if any
// (BadWindow when dest is gone).
std::optional<ProtocolError> SendClientMessage(Connection& conn, XWindowID dest, XWindowID window, XAtom type,
                                               const std::array<long, 5>& data, long eventMask = 0);

}  // namespace cw::x11
