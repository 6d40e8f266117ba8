// The program's own icon, as the bytes of an ICO file with three 32-bit PNG
// images of 16, 32 and 48 pixels, made when the program is built (the
// pictures come from program_icon_art.cpp). Both tray icons show it.
#pragma once

#include <string_view>

namespace cw::tray {

std::string_view ProgramIcon();

}  // namespace cw::tray
