// The displays of an X screen as RandR reports them (its monitors), each
// with its name, rectangle and primary flag, in the server's order.
//
// Threading: any thread. libXrandr keeps a process-wide list of the
// connections that used it, which two threads at once corrupt: every use of
// RandR in the process goes through ListMonitors, which opens a connection
// of its own and lets one caller at a time use it, from opening it to
// closing it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/x11/connection.h"

namespace cw::x11 {

struct Monitor {
  std::string Name;
  long X = 0, Y = 0, Width = 0, Height = 0;
  bool Primary = false;
};

struct ScreenMonitors {
  bool Opened = false;  // the display could be reached
  std::vector<Monitor> Monitors;  // empty without RandR or monitors
  long Width = 0, Height = 0;     // the screen's size
};

// The monitors of the default screen of the display named by name (empty:
// $DISPLAY). alsoRead, when given, reads more on the same connection before
// it closes. A request the server refuses leaves what was read before it.
ScreenMonitors ListMonitors(std::string_view name, const std::function<void(Connection&)>& alsoRead = {});

}  // namespace cw::x11
