// The picture of the program's icon at one size, for the build step that
// makes the icon file: a rounded tile with a dot sending out sound waves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/draw/canvas.h"

namespace cw::tray {

// A size x size straight-alpha image; small sizes draw fewer, bolder waves.
draw::Image drawProgramIcon(int size);

// The ICO file holding the PNG images, in the given order.
std::string buildICO(const std::vector<std::pair<int, std::string>>& pngs);

}  // namespace cw::tray
