/*
 * Checks range parsing, HTTP dates, in-memory serving and target decoding by direct calls, with no
 * socket or running server. The serving tests go through one fixture, whose serve() builds a new
 * request and response for each call over the same ten bytes. Those bytes are the digits 0 to 9,
 * so a digit's value is its offset and an expected slice can be read off the range.
 */
#include "internal/http/content.h"

#include <gtest/gtest.h>

namespace cw::http {
namespace {

TEST(ParseRange, Forms) {
  struct Case {
    const char* header;
    int64_t size;
    std::vector<ByteRange> want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"", 10, {}, nullptr},
      {"bytes=0-3", 10, {{0, 4}}, nullptr},
      {"bytes=0-43", 10, {{0, 10}}, nullptr},  // the end is clipped to the size
      {"bytes=5-", 10, {{5, 5}}, nullptr},
      {"bytes=-3", 10, {{7, 3}}, nullptr},
      {"bytes=-30", 10, {{0, 10}}, nullptr},  // a suffix beyond the size is the whole
      {"bytes=0-1, 4-5", 10, {{0, 2}, {4, 2}}, nullptr},
      {"bytes=0-1,,20-30", 10, {{0, 2}}, nullptr},  // a range past the end is skipped
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=3-1", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (c.err) {
      ASSERT_FALSE(got) << c.header;
      EXPECT_EQ(got.error().Text(), c.err) << c.header;
    } else {
      ASSERT_TRUE(got) << c.header << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

TEST(HTTPDate, ThreeFormsReadTheSameInstant) {
  const SysTime t = SysTime(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  // The fraction is cut off, not rounded: 37.9 seconds still prints as 37.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The second form's two-digit 94 has to come out as 1994, and the third names no zone yet is
  // read as UTC.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHTTPDate(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, t) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37"));
  // Beyond the nanosecond clock: these used to overflow converting to it.
  for (const char* s : {"Sun, 06 Nov 0994 08:49:37 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Sun Nov  6 08:49:37 1600"})
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
  // Signed 64-bit nanoseconds since 1970 run out about 0.85 seconds after this instant, so it is
  // the last whole second that fits.
  EXPECT_TRUE(ParseHTTPDate("Fri, 11 Apr 2262 23:47:16 GMT"));
}

class ServeContentTest : public ::testing::Test {
 protected:
  Response serve(std::string method, Headers h, std::optional<SysTime> mod) {
    Request req(std::move(method), "/x", std::move(h));
    Response resp;
    // Set before the call, because a multipart answer repeats it inside each part and a 304 has to
    // remove it.
    resp.Header().Set("Content-Type", "audio/wav");
    ServeContent(req, resp, data_, mod);
    return resp;
  }
  static Headers with(std::string k, std::string v) {
    Headers h;
    h.Set(std::move(k), std::move(v));
    return h;
  }
  std::shared_ptr<const std::string> data_ = std::make_shared<const std::string>("0123456789");
  // The 250 ms matter: a date header can't carry them, so a comparison at full precision would
  // take mod_ for newer than its own Last-Modified.
  SysTime mod_ = SysTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
};

TEST_F(ServeContentTest, WholeBytesAreSharedNotCopied) {
  Response r = serve("GET", {}, mod_);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Kind(), Response::BodyKind::Shared);
  EXPECT_EQ(r.BodySize(), 10);
  EXPECT_EQ(r.Header().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header().Get("Last-Modified"), FormatHTTPDate(mod_));
}

TEST_F(ServeContentTest, IfModifiedSinceComparesWholeSeconds) {
  Response same = serve("GET", with("If-Modified-Since", FormatHTTPDate(mod_)), mod_);
  EXPECT_EQ(same.Status(), 304);
  EXPECT_EQ(same.Kind(), Response::BodyKind::HeadersOnly);
  EXPECT_FALSE(same.Header().Has("Content-Type"));
  Response older = serve("GET", with("If-Modified-Since", FormatHTTPDate(mod_ - std::chrono::seconds(1))), mod_);
  EXPECT_EQ(older.Status(), 200);
  // Without a modification time nothing is conditional.
  Response none = serve("GET", with("If-Modified-Since", FormatHTTPDate(mod_)), std::nullopt);
  EXPECT_EQ(none.Status(), 200);
  EXPECT_FALSE(none.Header().Has("Last-Modified"));
}

TEST_F(ServeContentTest, OneRange) {
  Response r = serve("GET", with("Range", "bytes=2-4"), mod_);
  EXPECT_EQ(r.Status(), 206);
  EXPECT_EQ(r.Header().Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(r.Body(), "234");
  EXPECT_EQ(r.Body().data(), data_->data() + 2);  // a view into the shared bytes
  // An If-Range for another version asks for the whole.
  Headers h = with("Range", "bytes=2-4");
  // Five seconds off mod_, so the condition fails and the Range header is ignored instead of being
  // refused.
  h.Set("If-Range", FormatHTTPDate(mod_ - std::chrono::seconds(5)));
  EXPECT_EQ(serve("GET", h, mod_).Status(), 200);
}

TEST_F(ServeContentTest, SeveralRangesAreMultipart) {
  Response r = serve("GET", with("Range", "bytes=0-1,8-"), mod_);
  ASSERT_EQ(r.Status(), 206);
  std::string ct = r.Header().Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  // The open range 8- is written out as 8-9; the CRLF after each part's bytes belongs to the
  // delimiter that follows, and the last delimiter ends in two more dashes.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: audio/wav\r\n\r\n01\r\n--" + b +
                     "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: audio/wav\r\n\r\n89\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.Body(), want);
}

TEST_F(ServeContentTest, UnsatisfiableRange) {
  Response r = serve("GET", with("Range", "bytes=20-30"), mod_);
  EXPECT_EQ(r.Status(), 416);
  EXPECT_EQ(r.Header().Get("Content-Range"), "bytes */10");
  Response bad = serve("GET", with("Range", "bytes=x"), mod_);
  EXPECT_EQ(bad.Status(), 416);
  // A malformed header shares the 416 but names no size, unlike a well-formed range that misses
  // the bytes.
  EXPECT_FALSE(bad.Header().Has("Content-Range"));
  // Ranges only apply to reads.
  EXPECT_EQ(serve("POST", with("Range", "bytes=20-30"), mod_).Status(), 200);
}

TEST(RequestTarget, PathAndQueryAreDecoded) {
  Request r("GET", "/api/items/a%2Fb/icon.png?v=1&x=a+b&x=%41&flag");
  // The escaped slash becomes a plain one here, so only Target() still tells it from a separator.
  EXPECT_EQ(r.Path(), "/api/items/a/b/icon.png");
  EXPECT_EQ(r.Target(), "/api/items/a%2Fb/icon.png?v=1&x=a+b&x=%41&flag");
  EXPECT_EQ(r.Query("x"), "a b");
  EXPECT_EQ(r.QueryValues("x"), (std::vector<std::string>{"a b", "A"}));
  // A key without '=' is present with an empty value, which differs from a missing key.
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_FALSE(r.Query("missing"));
  // Broken escapes pass through unchanged: zz is not hex and %4 lacks its second digit.
  EXPECT_EQ(PercentDecode("100%zz%4", false), "100%zz%4");
}

}  // namespace
}  // namespace cw::http
