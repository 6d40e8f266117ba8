// Icon conversion of an uploaded picture: whatever decodes becomes a
// 128 x 128 PNG, cropped and fitted alike.
#include "fuzz_util.h"
#include "internal/draw/codec.h"
#include "internal/library/pictures.h"

namespace {

void expectIcon(const cw::Result<std::string>& icon, const char* what) {
  auto p = cw::draw::DecodePicture(*icon, cw::draw::kMaxPicturePixels);
  CW_FUZZ_CHECK(p && p->format == "png" && p->image.width == 128 && p->image.height == 128, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw::library;
  const std::string_view in = cw::fuzz::Bytes(data, size);
  auto icon = ScaleIcon(in);
  if (!icon) return 0;
  expectIcon(icon, "cropped icon");
  auto fit = ScaleIconFit(in);
  CW_FUZZ_CHECK(fit, "the picture decoded once but not twice");
  expectIcon(fit, "fitted icon");
  return 0;
}
