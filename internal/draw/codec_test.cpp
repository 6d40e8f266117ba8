// The picture decoders' failures.
#include "internal/draw/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace cw::draw {
namespace {

std::string testdataPicture(const std::string& name) {
  std::ifstream in(std::string(CW_TESTDATA_DIR) + "/pictures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DecodePicture, DecoderErrorsLeaveNothingBehind) {
  // Pictures that fail inside the decoders after the image was made; the
  // image used to leak at the error jump (seen under the sanitizers).
  struct Case {
    const char* file;
    const char* error;
  };
  for (const Case& c : {Case{"picture-leak-png-longjmp.png", "png: "}, Case{"picture-leak-jpeg-longjmp.jpg", "jpeg: "}}) {
    auto p = DecodePicture(testdataPicture(c.file), kMaxPicturePixels);
    ASSERT_FALSE(p) << c.file;
    EXPECT_THAT(p.error().Text(), ::testing::StartsWith(c.error)) << c.file;
  }
}

}  // namespace
}  // namespace cw::draw
