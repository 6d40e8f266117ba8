// The notification area on X11: the owner of _NET_SYSTEM_TRAY_S<screen>,
// which the tray's icon docks with whenever there is one.
#include <string>

#include "cmd/cobblewisp/tray_desk.h"
#include "internal/base/format.h"
#include "internal/x11/connection.h"
#include "internal/x11/protocol.h"
#include "internal/x11/xlib.h"

namespace cw::cmd {

bool notificationAreaPresent() {
  auto c = x11::Connection::Open();
  if (!c) return false;
  const std::string name = Sprintf("_NET_SYSTEM_TRAY_S%d", DefaultScreen((*c)->Get()));
  return x11::SelectionOwner(**c, x11::InternAtom(**c, name)) != 0;
}

}  // namespace cw::cmd
