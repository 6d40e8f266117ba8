#include "internal/http/form_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace cw::http {
namespace {

constexpr int64_t kLimit = int64_t(1) << 20;

// A file part of n bytes under field "audio", then a text field, fed to a
// form whose memory budget is a quarter of the limit in 64 KiB pieces; the
// most file bytes the form held at any point, and the form.
struct Streamed {
  int64_t peakHeld = 0;
  int64_t heldAtEnd = 0;
  std::unique_ptr<Form> form;
};

Streamed stream(int64_t n) {
  BodyRule rule = BodyRule::Multipart(int64_t(64) << 20, [](std::string_view field) {
    return field == "audio" ? kLimit : int64_t(-1);
  });
  rule.MemoryBytes = kLimit / 4;
  FormBuilder builder(rule);
  MultipartParser parser("b", builder);
  Streamed out;
  auto feed = [&](std::string_view piece) {
    EXPECT_TRUE(parser.Feed(piece));
    out.peakHeld = std::max(out.peakHeld, builder.Held());
  };
  feed("--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"big.wav\"\r\n\r\n");
  const std::string chunk(64 << 10, 'R');
  for (int64_t sent = 0; sent < n; sent += int64_t(chunk.size()))
    feed(std::string_view(chunk).substr(0, size_t(std::min<int64_t>(int64_t(chunk.size()), n - sent))));
  feed("\r\n--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nafter\r\n--b--\r\n");
  EXPECT_TRUE(parser.Finish());
  out.heldAtEnd = builder.Held();
  out.form = builder.Finish();
  return out;
}

// A file part over its field's limit is dropped while it streams: the form
// never holds more than the limit, lets go of what it held at the first
// byte over, and still reads the parts after it. A part of exactly the
// limit is kept whole.
TEST(FormBuilder, APartOverItsLimitIsDroppedWhileItArrives) {
  struct Case {
    int64_t bytes;
    bool over;
  } cases[] = {{kLimit, false}, {kLimit + 1, true}, {3 * kLimit, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Streamed s = stream(c.bytes);
    ASSERT_FALSE(s.form->Err()) << s.form->Err()->Text();
    EXPECT_EQ(s.form->Value("name"), "after");
    const FormFile* f = s.form->File("audio");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->OverLimit(), c.over);
    EXPECT_LE(s.peakHeld, kLimit);
    if (c.over) {
      EXPECT_EQ(f->Size(), 0);
      EXPECT_FALSE(f->OnDisk());  // its temporary file is gone already
      EXPECT_EQ(s.heldAtEnd, 0);
      char b[8];
      auto n = f->Reader()(b, sizeof b);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0u);
    } else {
      EXPECT_EQ(f->Size(), c.bytes);
      EXPECT_TRUE(f->OnDisk());  // beyond the memory budget
      EXPECT_EQ(s.heldAtEnd, c.bytes);
    }
  }
}

}  // namespace
}  // namespace cw::http
