// What every window of the desktop components carries: its class name
// (WM_CLASS "cobblewisp" / className, such as "CobbleWispHotkey_1234") and
// its title (WM_NAME), by which tests and tools find it.
//
// Threading: the connection's thread.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/x11/connection.h"

namespace cw::x11 {

// Fails with "XSetClassHint(<className>) 失败: <X error>".
Status NameWindow(Connection& conn, XWindowID w, std::string_view className, std::string_view title);

}  // namespace cw::x11
