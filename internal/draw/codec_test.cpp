// The picture decoders' failures.
#include "internal/draw/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/files.h"

namespace cw::draw {
namespace {

TEST(DecodePicture, DecoderErrorsLeaveNothingBehind) {
  // Pictures that fail inside the decoders after the image was made; the
  // image used to leak at the error jump (seen under the sanitizers).
  struct Case {
    const char* file;
    const char* error;
  };
  for (const Case& c : {Case{"picture-leak-png-longjmp.png", "png: "}, Case{"picture-leak-jpeg-longjmp.jpg", "jpeg: "}}) {
    auto data = ReadFile(std::string(CW_TESTDATA_DIR) + "/pictures/" + c.file);
    ASSERT_TRUE(data) << c.file;
    auto p = DecodePicture(*data, kMaxPicturePixels);
    ASSERT_FALSE(p) << c.file;
    EXPECT_THAT(p.error().Text(), ::testing::StartsWith(c.error)) << c.file;
  }
}

}  // namespace
}  // namespace cw::draw
