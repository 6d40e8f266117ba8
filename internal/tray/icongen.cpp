// Build step: draws the program's icon at 16, 32 and 48 pixels and writes
// the ICO file and a source file that carries its bytes.
//
//   tray_icongen <out.ico> <out.cpp>
#include <cstdio>
#include <string>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/draw/codec.h"
#include "internal/tray/program_icon_art.h"

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage; 1 means that drawing, encoding or writing failed.
  if (argc != 3) {
    std::fprintf(stderr, "usage: tray_icongen <out.ico> <out.cpp>\n");
    return 2;
  }
  std::vector<std::pair<int, std::string>> pngs;
  // The test of the program icon expects these three sides in this order.
  for (int side : {16, 32, 48}) {
    auto png = cw::draw::EncodePNG(cw::tray::drawProgramIcon(side));
    if (!png) {
      std::fprintf(stderr, "tray_icongen: %s\n", png.error().c_str());
      return 1;
    }
    pngs.emplace_back(side, std::move(*png));
  }
  const std::string ico = cw::tray::buildICO(pngs);

  std::string src =
      "// Made by tray_icongen when the program is built; not edited by hand.\n"
      "#include \"internal/tray/program_icon.h\"\n\n"
      "namespace cw::tray {\n\nnamespace {\nconst unsigned char kBytes[] = {";
  for (size_t i = 0; i < ico.size(); i++) {
    if (i % 16 == 0) src += "\n   ";
    // The cast makes a byte such as 0x89 print as 137; a negative number would not fit the
    // unsigned char array.
    src += cw::Sprintf(" %d,", unsigned(static_cast<unsigned char>(ico[i])));
  }
  // The length is written out because an ICO file contains zero bytes, and a view made from the
  // pointer alone would end at the first.
  src += cw::Sprintf(
      "\n};\n}  // namespace\n\n"
      "std::string_view ProgramIcon() { return {reinterpret_cast<const char*>(kBytes), %d}; }\n\n"
      "}  // namespace cw::tray\n",
      ico.size());

  // The icon goes first, so it is already written if the source file then fails.
  for (auto [path, data] : {std::pair<const char*, const std::string*>{argv[1], &ico}, {argv[2], &src}}) {
    if (auto st = cw::WriteFile(path, *data); !st) {
      std::fprintf(stderr, "tray_icongen: %s\n", st.error().c_str());
      return 1;
    }
  }
  return 0;
}
