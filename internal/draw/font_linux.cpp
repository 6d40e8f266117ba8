// The system's font lookup on Linux: fontconfig's scalable faces that
// cover a text, in its order of preference.
#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/draw/font_internal.h"

namespace cw::draw {

std::vector<std::string> systemFaces(std::string_view text, std::string_view lang) {
  std::vector<std::string> out;
  // A configuration of its own, read afresh: FONTCONFIG_FILE and the font
  // directories as they are now, and nothing shared with other callers.
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  if (!cfg) return out;
  ScopeExit dropConfig([&] { FcConfigDestroy(cfg); });
  FcPattern* want = FcPatternCreate();
  FcCharSet* chars = FcCharSetCreate();
  FcLangSet* langs = FcLangSetCreate();
  ScopeExit dropWant([&] {
    FcLangSetDestroy(langs);
    FcCharSetDestroy(chars);
    FcPatternDestroy(want);
  });
  if (!want || !chars || !langs) return out;
  for (size_t i = 0, w = 0; i < text.size(); i += w) FcCharSetAddChar(chars, FcChar32(DecodeRune(text, i, &w)));
  const std::string langName(lang);
  FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(langName.c_str()));
  FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddLangSet(want, FC_LANG, langs);
  FcPatternAddCharSet(want, FC_CHARSET, chars);
  FcPatternAddBool(want, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(cfg, want, FcMatchPattern);
  FcDefaultSubstitute(want);
  FcResult res = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(cfg, want, FcFalse, nullptr, &res);
  if (!sorted) return out;
  ScopeExit dropSorted([&] { FcFontSetDestroy(sorted); });
  for (int i = 0; i < sorted->nfont; i++) {
    FcPattern* font = sorted->fonts[i];
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    FcBool scalable = FcFalse;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch)
      continue;
    (void)FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
    (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // loadUIFace takes a collection's first face.
    if (!scalable || index != 0 || !FcCharSetIsSubset(chars, has)) continue;
    std::string path(reinterpret_cast<const char*>(file));
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace cw::draw
