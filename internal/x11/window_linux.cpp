/*
 * Gives a window its class and title, with one error check after both requests.
 */
#include "internal/x11/window.h"

#include <string>

#include "internal/base/format.h"
#include "internal/x11/xlib.h"

namespace cw::x11 {

Status NameWindow(Connection& conn, XWindowID w, std::string_view className, std::string_view title) {
  std::string resName = "cobblewisp", resClass(className), name(title);
  // XClassHint takes pointers to writable characters, so the names are copied into local strings
  // first.
  XClassHint hint{resName.data(), resClass.data()};
  unsigned long mark = conn.Mark();
  XSetClassHint(conn.Get(), w, &hint);
  XStoreName(conn.Get(), w, name.c_str());
  if (auto e = conn.Check(mark)) return Fail(Sprintf("XSetClassHint(%s) 失败: %s", className, e->Text));
  return {};
}

}  // namespace cw::x11
