// The text layer: choosing a face, the built-in face's glyphs, fitting,
// folding to ASCII and centring.
#include "internal/draw/font.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "internal/base/strings.h"
#include "internal/draw/font_internal.h"
#include "internal/draw/test_util.h"

namespace cw::draw {
namespace {

using cw::testing::TempDirTest;
using testing::kCJKFont;
using testing::px;

const std::string kBuiltinName = "builtin-7x13（降级：仅 ASCII）";

// The inked columns of a canvas: [first, last], or (-1, -1).
std::pair<int, int> inkColumns(const Image& img) {
  int lo = -1, hi = -1;
  for (int x = 0; x < img.width; x++)
    for (int y = 0; y < img.height; y++)
      if (img.at(x, y)[3] != 0) {
        if (lo < 0) lo = x;
        hi = x;
        break;
      }
  return {lo, hi};
}

TEST(BuiltinFace, CoversPrintableASCIIWithDistinctGlyphs) {
  auto glyphs = builtinGlyphs();
  std::set<char32_t> codes;
  std::set<std::array<uint8_t, kBuiltinHeight>> shapes;
  for (const auto& g : glyphs) {
    codes.insert(g.Code);
    bool inked = false;
    for (uint8_t row : g.Rows) inked |= row != 0;
    EXPECT_EQ(inked, g.Code != U' ') << "glyph U+" << std::hex << uint32_t(g.Code);
    EXPECT_TRUE(shapes.insert(g.Rows).second) << "glyph U+" << std::hex << uint32_t(g.Code) << " repeats another";
  }
  for (char32_t c = 0x20; c < 0x7F; c++) EXPECT_TRUE(codes.count(c)) << "missing U+" << std::hex << uint32_t(c);
  EXPECT_TRUE(codes.count(0x2026));
  EXPECT_EQ(glyphs.back().Code, char32_t(0xFFFD));

  // The whole face, for review.
  auto face = BuiltinFace();
  Image sheet(7 * 32 + 8, 13 * 4 + 8);
  std::string line;
  for (int row = 0; row < 3; row++) {
    line.clear();
    for (int c = 0x20 + row * 32; c < std::min(0x7F, 0x20 + (row + 1) * 32); c++) line.push_back(char(c));
    face->Draw(sheet, 4, 4 + 11 + row * 13, line, Color{255, 255, 255, 255});
  }
  face->Draw(sheet, 4, 4 + 11 + 3 * 13, "…爆 ?? boom 95%", Color{255, 255, 255, 255});
  testing::saveView("builtin-face", sheet);
}

TEST(BuiltinFace, DrawsTheSheetAtSevenPixelsAPen) {
  auto face = BuiltinFace();
  EXPECT_TRUE(face->ASCIIOnly());
  EXPECT_EQ(face->Name(), kBuiltinName);
  EXPECT_EQ(face->Ascent(), 11 * 64);
  EXPECT_EQ(face->Descent(), 2 * 64);
  EXPECT_EQ(face->Measure("boom"), 4 * 7 * 64);
  EXPECT_EQ(face->Measure("爆炸"), 2 * 7 * 64);  // each unknown character is one box

  Image img(30, 20);
  face->Draw(img, 3, 14, "HA", Color{255, 255, 255, 255});
  const BuiltinGlyph* a = nullptr;
  for (const auto& g : builtinGlyphs())
    if (g.Code == U'A') a = &g;
  ASSERT_NE(a, nullptr);
  // 'A' starts 7 pixels after 'H'; its top row sits 11 rows above the baseline.
  for (int row = 0; row < kBuiltinHeight; row++)
    for (int col = 0; col < kBuiltinWidth; col++) {
      bool ink = (a->Rows[size_t(row)] >> (kBuiltinWidth - 1 - col)) & 1;
      EXPECT_EQ(px(img, 10 + col, 3 + row).A, ink ? 255 : 0) << "row " << row << " col " << col;
    }
}

class FaceChoice : public TempDirTest {};

TEST_F(FaceChoice, MissingOrBrokenFontsFallBackToTheBuiltinFace) {
  std::string junk = dir.File("junk.ttc");
  std::ofstream(junk) << "ttcf but not really a font collection";
  std::vector<std::string> files = {"C:\\Windows\\Fonts\\msyh.ttc", dir.File("missing.ttf"), junk, dir.Path()};
  auto face = loadUIFace(19.2, files);
  EXPECT_TRUE(face->ASCIIOnly());
  EXPECT_EQ(face->Name(), kBuiltinName);
  EXPECT_TRUE(loadUIFace(12, {})->ASCIIOnly());
}

TEST_F(FaceChoice, FirstReadableFontWinsAndCollectionsGiveTheirFirstFont) {
  REQUIRE_CJK_FONT();
  std::string junk = dir.File("junk.ttf");
  std::ofstream(junk) << "nope";
  std::vector<std::string> files = {dir.File("missing.ttc"), junk, kCJKFont, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  auto face = loadUIFace(19.2, files);
  EXPECT_FALSE(face->ASCIIOnly());
  EXPECT_EQ(face->Name(), "wqy-microhei.ttc");
  // Hinted at 72 dpi: whole-pixel advances and metrics near the pixel size.
  EXPECT_EQ(face->Measure("爆") % 64, 0);
  EXPECT_EQ(face->Measure("Boom 爆炸") % 64, 0);
  EXPECT_NEAR(double(face->Ascent() + face->Descent()) / 64, 19.2 * 1.2, 19.2 * 0.4);
  // The usual list reaches the same installed font after the Windows paths.
  EXPECT_EQ(loadUIFace(12)->Name(), "wqy-microhei.ttc");
}

// fontconfig with a configuration of the test's own: one font directory,
// its cache beside it. The installed fonts are out of its reach.
class PrivateFontconfig : public TempDirTest {
 protected:
  void SetUp() override {
    fonts = dir.File("fonts");
    std::filesystem::create_directories(fonts);
    const std::string conf = dir.File("fonts.conf");
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << fonts << "</dir><cachedir>"
                        << dir.File("cache") << "</cachedir></fontconfig>\n";
    env.emplace("FONTCONFIG_FILE", conf);
  }
  std::string fonts;
  std::optional<cw::testing::ScopedEnv> env;
};

TEST_F(PrivateFontconfig, TheFaceComesFromFontconfigAndCoversTheText) {
  REQUIRE_CJK_FONT();
  // A copy of the CJK font under a name no fixed list knows, and a Latin
  // face that lacks the Chinese texts.
  const std::string cjk = fonts + "/private-cjk.ttc";
  std::filesystem::copy_file(kCJKFont, cjk);
  const std::string latin = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (std::filesystem::exists(latin)) std::filesystem::copy_file(latin, fonts + "/latin.ttf");

  EXPECT_EQ(systemFaces(kUITextSample, "zh-cn"), std::vector<std::string>{cjk});
  const auto files = uiFontCandidates();
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0], "C:\\Windows\\Fonts\\msyh.ttc") << "the Windows fonts are tried first";
  EXPECT_EQ(files[6], cjk);
  auto face = loadUIFace(12, files);
  EXPECT_EQ(face->Name(), "private-cjk.ttc");
  EXPECT_FALSE(face->ASCIIOnly());
  // Latin text alone is covered by both; the CJK face stays first for Chinese.
  const auto forLatin = systemFaces("cobblewisp", "zh-cn");
  ASSERT_FALSE(forLatin.empty());
  EXPECT_EQ(forLatin[0], cjk);
}

TEST_F(PrivateFontconfig, NoFaceThatCoversTheTextGivesTheBuiltinFace) {
  const std::string latin = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (std::filesystem::exists(latin)) std::filesystem::copy_file(latin, fonts + "/latin.ttf");
  EXPECT_EQ(systemFaces(kUITextSample, "zh-cn"), std::vector<std::string>{});
  EXPECT_EQ(uiFontCandidates().size(), 6u) << "only the Windows fonts, which this system lacks";
  auto face = loadUIFace(12, uiFontCandidates());
  EXPECT_TRUE(face->ASCIIOnly());
  EXPECT_EQ(face->Name(), kBuiltinName);
}

TEST(Text, AsciiFold) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"boom", "boom"},
      {"爆炸 boom", "?? boom"},
      {"é!", "?!"},
      {"😀x", "?x"},
      {"\x80\x80z", "??z"},     // stray continuation bytes: one "?" each
      {"a\xE7", "a?"},          // a lead promising more bytes than remain
      {"a\xF0\x9F", "a?"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(asciiFold(c.in), c.want) << c.in;

  // The lead byte at the very end of an exactly sized buffer: a read past it
  // would be caught by the address sanitizer.
  auto buf = std::make_unique<char[]>(2);
  buf[0] = 'q';
  buf[1] = char(0xF4);
  EXPECT_EQ(asciiFold(std::string_view(buf.get(), 2)), "q?");
}

TEST(Text, FitStringWithTheBuiltinFace) {
  auto face = BuiltinFace();  // 7 pixels per character, "…" included
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  const Case cases[] = {
      {"boom", 28, "boom"},  {"boom", 27, "bo…"}, {"boom", 21, "bo…"}, {"boom", 20, "b…"},
      {"boom", 13, "…"},     {"boom", 3, "…"},    // not even one character fits
      {"boom", 0, "boom"},   {"", 5, ""},          {"爆炸声音", 21, "爆炸…"},
  };
  for (const Case& c : cases) EXPECT_EQ(fitString(*face, c.in, c.max), c.want) << c.in << " in " << c.max;
}

TEST(Text, FitStringKeepsTheLongestPrefixThatFits) {
  REQUIRE_CJK_FONT();
  auto face = loadUIFace(17.8, std::vector{kCJKFont});
  const std::string name = "超长的名字：远处的爆炸声和玻璃碎裂 glass";
  for (int max : {20, 40, 87, 150}) {
    std::string fit = fitString(*face, name, max);
    ASSERT_TRUE(fit.ends_with("…")) << max;
    EXPECT_LE(RoundPx(face->Measure(fit)), max);
    // One more character would not fit.
    std::string head = fit.substr(0, fit.size() - std::string("…").size());
    size_t w = 0;
    DecodeRune(name, head.size(), &w);
    std::string longer = name.substr(0, head.size() + w) + "…";
    if (head.size() + w < name.size()) {
      EXPECT_GT(RoundPx(face->Measure(longer)), max) << max;
    }
  }
  EXPECT_EQ(fitString(*face, "爆炸", 200), "爆炸");
}

TEST(Text, DrawCenteredPlacesPenAndBaseline) {
  auto face = BuiltinFace();
  Image img(40, 24);
  // "ab" is 14 wide: pen at 5 + (30 - 14) / 2 = 13; baseline at
  // 2 + (20 - 13) / 2 + 11 = 16, so the glyph box starts at row 5.
  drawCentered(img, face.get(), "ab", 5, 2, 30, 20, Color{255, 255, 255, 255});
  const BuiltinGlyph* a = nullptr;
  for (const auto& g : builtinGlyphs())
    if (g.Code == U'a') a = &g;
  for (int row = 0; row < kBuiltinHeight; row++)
    for (int col = 0; col < kBuiltinWidth; col++)
      EXPECT_EQ(px(img, 13 + col, 5 + row).A, ((a->Rows[size_t(row)] >> (6 - col)) & 1) ? 255 : 0);

  // Too wide: cut, and never left of the box.
  Image cut(40, 24);
  drawCentered(cut, face.get(), "abcdefgh", 5, 0, 20, 13, Color{255, 255, 255, 255});
  auto [lo, hi] = inkColumns(cut);
  EXPECT_GE(lo, 5);
  EXPECT_LT(hi, 25);

  Image none(40, 24);
  drawCentered(none, face.get(), "ab", 0, 0, 2, 13, Color{255, 255, 255, 255});
  drawCentered(none, nullptr, "ab", 0, 0, 30, 13, Color{255, 255, 255, 255});
  drawCentered(none, face.get(), "", 0, 0, 30, 13, Color{255, 255, 255, 255});
  EXPECT_EQ(inkColumns(none).first, -1);
}

TEST(Text, DrawCenteredCentresRealGlyphs) {
  REQUIRE_CJK_FONT();
  auto face = loadUIFace(19.2, std::vector{kCJKFont});
  for (std::string s : {"爆炸", "Boom 爆炸", "95%"}) {
    Image img(120, 30);
    drawCentered(img, face.get(), s, 10, 0, 100, 24, Color{255, 255, 255, 255});
    auto [lo, hi] = inkColumns(img);
    ASSERT_GE(lo, 10) << s;
    EXPECT_LE(hi, 110) << s;
    EXPECT_NEAR((lo + hi + 1) / 2.0, 60, 3) << s;
    // Measured and drawn alike: the ink spans about the measured advance.
    EXPECT_NEAR(hi - lo + 1, RoundPx(face->Measure(s)), 4) << s;
  }
}

}  // namespace
}  // namespace cw::draw
