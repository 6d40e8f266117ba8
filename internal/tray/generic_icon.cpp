// The icon for a tray without usable ICO bytes: a plain application window.
#include <mutex>

#include "internal/draw/shapes.h"
#include "internal/tray/tray_internal.h"

namespace cw::tray {

draw::ImagePtr genericAppIcon() {
  static std::once_flag once;
  static draw::ImagePtr icon;
  std::call_once(once, [] {
    constexpr int s = 48;
    draw::Image img(s, s);
    draw::drawRoundRect(img, 3, 6, 42, 36, 4, {70, 80, 96, 255});       // frame
    draw::drawRoundRect(img, 6, 16, 36, 23, 1, {250, 250, 250, 255});   // client area
    draw::drawRoundRect(img, 6, 9, 6, 4, 1, {120, 200, 255, 255});      // title bar button
    for (int y : {21, 27, 33}) draw::drawRoundRect(img, 10, y, y == 33 ? 16 : 28, 2, 1, {170, 176, 186, 255});
    icon = std::make_shared<const draw::Image>(std::move(img));
  });
  return icon;
}

}  // namespace cw::tray
