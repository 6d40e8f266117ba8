#include "internal/wav/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/testing.h"

namespace cw::wav {
namespace {

// Low byte first, as RIFF stores its numbers: 0x8000 becomes the bytes 00 80.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
// A chunk with its header; the pad byte of an odd payload only when asked.
std::string chunk(std::string_view id, std::string_view payload, bool pad = true) {
  // The size field counts the payload alone. A pad byte added below is not part of it, so a
  // three-byte payload is stored with size 3 but takes four bytes.
  std::string c = std::string(id) + le32(uint32_t(payload.size())) + std::string(payload);
  if (pad && payload.size() % 2 == 1) c.push_back('\0');
  return c;
}
// Builds the 16-byte plain form of the format payload.
std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Bits are rounded up to whole bytes per sample: 12 bits take 2 bytes and 20 bits take 3. Zero
  // channels or zero bits give an alignment of 0, which the unusable-format cases rely on.
  uint16_t align = uint16_t(channels * ((bits + 7) / 8));
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
std::string extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subFormat, size_t size = 40) {
  // The plain 16 bytes grow by 2 + 2 + 4 + 2 + 14 to the full 40. The tail literal needs its
  // explicit length because it contains zero bytes, at which a plain C string would end.
  std::string f = fmt(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(0) + le16(subFormat) +
                  std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // A smaller size cuts the payload to test the length check; 28 leaves the sub-format in place
  // but only two bytes of the tail after it.
  f.resize(size, '\0');
  return f;
}
// The RIFF size covers the four bytes of "WAVE" and the body, but not the eight bytes of "RIFF"
// and the size itself.
std::string riff(std::string_view body) { return "RIFF" + le32(uint32_t(4 + body.size())) + "WAVE" + std::string(body); }

// Read over the bytes; Scan of the same bytes must fail with the same error
// or give the same facts and, decoded, the same samples.
Result<Audio> readBytes(const std::string& b) {
  // Both parsers work on the caller's string, and the scan result may point into it, so only the
  // stream result is returned.
  BytesReader r(b);
  auto a = Read(r);
  auto v = Scan(b);
  EXPECT_EQ(a.has_value(), v.has_value());
  if (!a || !v) {
    // When just one side failed, the check above has already recorded it; asking the successful
    // side for an error would be wrong, so the texts are compared only when both failed.
    if (!a && !v) {
      EXPECT_EQ(v.error().Text(), a.error().Text());
      EXPECT_EQ(Is(v.error(), ErrEOF()), Is(a.error(), ErrEOF()));
      EXPECT_EQ(Is(v.error(), ErrUnexpectedEOF()), Is(a.error(), ErrUnexpectedEOF()));
    }
    return a;
  }
  // An empty view need not point into the buffer, so its address is not checked.
  if (!v->Data.empty()) {  // a view into the caller's bytes
    EXPECT_GE(v->Data.data(), b.data());
    EXPECT_LE(v->Data.data() + v->Data.size(), b.data() + b.size());
  }
  const Info& i = v->Info;
  EXPECT_EQ(std::tie(i.FormatTag, i.SampleRate, i.Channels, i.BitsPerSample, i.Float, i.Extensible, i.Frames,
                     i.DataBytes, i.BytesPerFrame),
            std::tie(a->FormatTag, a->SampleRate, a->Channels, a->BitsPerSample, a->Float, a->Extensible, a->Frames,
                     a->DataBytes, a->BytesPerFrame));
  // NaN is unequal even to itself, so both sides are mapped to 0 first. A test that cares about a
  // NaN duration has to check the field itself.
  EXPECT_EQ(std::isnan(i.DurationSec) ? 0.0 : i.DurationSec, std::isnan(a->DurationSec) ? 0.0 : a->DurationSec);
  const auto got = Decode(v->Data, v->Info).value();  // NaN samples too: compared by their bits
  // The four-iterator form also fails on different lengths, and comparing bits tells 0.0 from
  // -0.0.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), a->Samples.begin(), a->Samples.end(),
                         [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }));
  return a;
}

// Turns an unexpected success into a readable mismatch instead of asking a successful result for
// its error.
std::string errText(const Result<Audio>& a) { return a ? "(no error)" : a.error().Text(); }

// Gives its bytes a few at a time, then fails with `err` instead of ending.
class trickleReader final : public Reader {
 public:
  trickleReader(std::string data, size_t step, std::optional<Error> err = std::nullopt)
      : data_(std::move(data)), step_(step), err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The error comes only after all the data has been handed out, never together with bytes.
    // Without an error the same position yields a count of 0, which is the end of the input.
    if (pos_ == data_.size() && err_) return Fail(*err_);
    // A read is limited by the caller's buffer, the step and what is left, so callers see short
    // reads well before the end.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

// Records the size of every write; fails the write numbered failAt.
class recordingWriter final : public Writer {
 public:
  explicit recordingWriter(int failAt = -1) : failAt_(failAt) {}
  Status Write(std::string_view d) override {
    // The count of successful writes serves as the number of the current one, starting at 0. A
    // failed write is not recorded, so the count stays put and later writes fail too. The default
    // of -1 never matches.
    if (int(sizes.size()) == failAt_) return Fail(failure);
    sizes.push_back(d.size());
    bytes.append(d);
    return {};
  }
  std::vector<size_t> sizes;
  std::string bytes;
  // Public so that a test can check that this very error came back.
  Error failure = Error::Sentinel("disk on fire");

 private:
  int failAt_;
};

// Each value is a multiple of 256/32768 = 1/128, so even 8-bit samples hold it exactly;
// 32512/32768 is 127/128. That is why one list serves the fixtures of all widths.
const std::vector<double> kFixtureValues = {0, 0.5, -0.5, 32512.0 / 32768, -1, 256.0 / 32768, -256.0 / 32768, 0.25};

TEST(WavRead, SoxFixtures) {
  struct {
    const char* file;
    uint16_t tag;
    int64_t rate, channels, bits;
    bool isFloat, ext;
    int64_t dataBytes;
    const char* layout;
  } cases[] = {
      {"pcm8.wav", 1, 8000, 1, 8, false, false, 8, "8000 Hz / 1 ch / 8-bit PCM"},
      {"pcm16.wav", 1, 8000, 1, 16, false, false, 16, "8000 Hz / 1 ch / 16-bit PCM"},
      {"pcm24.wav", 0xFFFE, 8000, 1, 24, false, true, 24, "8000 Hz / 1 ch / 24-bit PCM"},
      {"pcm32.wav", 0xFFFE, 8000, 1, 32, false, true, 32, "8000 Hz / 1 ch / 32-bit PCM"},
      {"float32.wav", 3, 8000, 1, 32, true, false, 32, "8000 Hz / 1 ch / 32-bit IEEE float"},
      {"float64.wav", 3, 8000, 1, 64, true, false, 64, "8000 Hz / 1 ch / 64-bit IEEE float"},
      {"stereo16.wav", 1, 44100, 2, 16, false, false, 16, "44100 Hz / 2 ch / 16-bit PCM"},
      {"quad16.wav", 0xFFFE, 8000, 4, 16, false, true, 16, "8000 Hz / 4 ch / 16-bit PCM"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto a = ReadFile(std::string(CW_TESTDATA_DIR) + "/wav/" + c.file);
    ASSERT_TRUE(a) << errText(a);
    EXPECT_EQ(a->FormatTag, c.tag);
    EXPECT_EQ(a->SampleRate, c.rate);
    EXPECT_EQ(a->Channels, c.channels);
    EXPECT_EQ(a->BitsPerSample, c.bits);
    EXPECT_EQ(a->Float, c.isFloat);
    EXPECT_EQ(a->Extensible, c.ext);
    EXPECT_EQ(a->DataBytes, c.dataBytes);
    EXPECT_EQ(a->BytesPerFrame, c.channels * ((c.bits + 7) / 8));
    // The fixtures hold eight samples in total, interleaved over the channels: stereo has 4 frames
    // and four channels have 2.
    EXPECT_EQ(a->Frames, 8 / c.channels);
    EXPECT_DOUBLE_EQ(a->DurationSec, double(8 / c.channels) / double(c.rate));
    // Exact comparison works because integer samples are scaled by powers of two, which loses
    // nothing in a double.
    EXPECT_EQ(a->Samples, kFixtureValues);
    EXPECT_EQ(a->Layout(), c.layout);
  }
}

TEST(WavRead, IntegerAndFloatDecoding) {
  auto one = [](uint16_t tag, uint16_t bits, std::string data, uint16_t channels = 1) {
    return readBytes(riff(chunk("fmt ", fmt(tag, channels, 48000, bits)) + chunk("data", data)));
  };
  // The container's width sets the scale, not the declared bits: 12-bit data is read as 16-bit, so
  // 0x0010 gives 16/32768. Eight-bit samples are unsigned around 128, so 0xFF gives (255 - 128) /
  // 128 = 0.9921875. Float samples are passed on even beyond full scale.
  struct {
    const char* name;
    Result<Audio> a;
    std::vector<double> want;
  } cases[] = {
      {"u8", one(1, 8, std::string("\x00\x80\xFF", 3)), {-1, 0, 0.9921875}},
      {"s16", one(1, 16, le16(0x8000) + le16(0x7FFF)), {-1, 0.999969482421875}},
      {"s12 as s16", one(1, 12, le16(0x8000) + le16(0x0010)), {-1, 16.0 / 32768}},
      {"s24", one(1, 24, std::string("\x00\x00\x80\xFF\xFF\x7F\x01\x00\x00", 9)), {-1, 8388607.0 / 8388608, 1.0 / 8388608}},
      {"s20 as s24", one(1, 20, std::string("\xFF\xFF\xFF", 3)), {-1.0 / 8388608}},
      {"s32", one(1, 32, le32(0x80000000u) + le32(0x40000000u)), {-1, 0.5}},
      {"other tag is PCM", one(0x0055, 16, le16(0x4000)), {0.5}},
      {"f32 unclipped", one(3, 32, le32(0x40000000u)), {2.0}},  // 2.0f
      {"f64", one(3, 64, le32(0) + le32(0xBFF80000u)), {-1.5}},
      {"partial sample dropped", one(1, 16, le16(0x4000) + "\x01"), {0.5}},
      {"odd stereo", one(1, 16, le16(0x4000) + le16(0x4000) + le16(0xC000), 2), {0.5, 0.5, -0.5}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.a) << c.name << ": " << errText(c.a);
    EXPECT_EQ(c.a->Samples, c.want) << c.name;
  }
  // Index 10 is the "odd stereo" row, so a row inserted before it shifts this check. Six bytes at
  // four per frame make one whole frame, yet all three samples are kept: the sample list can be
  // longer than frames times channels.
  EXPECT_EQ(cases[10].a->Frames, 1);

  // NaN cannot go in the table, since comparing vectors with == would fail on it.
  auto nan = one(3, 32, le32(0x7FC00000u));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->Samples[0]));
}

TEST(WavRead, FormatErrors) {
  // Several rows have no data chunk, so a bad format must be refused even when there is nothing to
  // decode. For the extensible form the message shows the outer tag 0xFFFE, not the sub-format.
  struct {
    std::string body;
    const char* want;
  } cases[] = {
      {chunk("fmt ", fmt(1, 1, 48000, 4)) + chunk("data", "ab"), "wav: unsupported sample format (tag=0x0001 bits=4)"},
      {chunk("fmt ", fmt(3, 1, 48000, 24)) + chunk("data", "abc"), "wav: unsupported sample format (tag=0x0003 bits=24)"},
      {chunk("fmt ", fmt(1, 1, 48000, 40)), "wav: unsupported sample format (tag=0x0001 bits=40)"},
      {chunk("fmt ", extensible(1, 48000, 24, 3)), "wav: unsupported sample format (tag=0xFFFE bits=24)"},
      {chunk("fmt ", extensible(1, 48000, 32, 3, 28)), "wav: WAVE_FORMAT_EXTENSIBLE fmt chunk shorter than 40 bytes"},
      {chunk("fmt ", fmt(1, 1, 48000, 16).substr(0, 14)), "wav: fmt chunk too short (14 bytes)"},
      {chunk("fmt ", fmt(1, 0, 48000, 16)), "wav: unusable format (channels=0 bpf=0)"},
      {chunk("fmt ", fmt(1, 2, 48000, 0)), "wav: unusable format (channels=2 bpf=0)"},
      {chunk("data", "abcd"), "wav: no fmt chunk found"},
      {"", "wav: no fmt chunk found"},
  };
  for (auto& c : cases) EXPECT_EQ(errText(readBytes(riff(c.body))), c.want);

  // The sub-format 3 selects float decoding here; the two words are the 32-bit floats 0.5 and
  // -0.5.
  auto ext = readBytes(riff(chunk("fmt ", extensible(2, 48000, 32, 3)) + chunk("data", le32(0x3F000000u) + le32(0xBF000000u))));
  ASSERT_TRUE(ext) << errText(ext);
  EXPECT_TRUE(ext->Float);
  EXPECT_TRUE(ext->Extensible);
  EXPECT_EQ(ext->Samples, (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(ext->Layout(), "48000 Hz / 2 ch / 32-bit IEEE float");
  // A later plain fmt chunk overrides the format but not the extensible mark.
  auto later = readBytes(riff(chunk("fmt ", extensible(1, 48000, 32, 1)) + chunk("fmt ", fmt(1, 1, 8000, 16)) +
                              chunk("data", le16(0x4000))));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->Extensible);
  EXPECT_EQ(later->FormatTag, 1);
  EXPECT_EQ(later->SampleRate, 8000);

  // An Info filled in by hand reaches the decoder's own checks. The first one relies on the
  // default BytesPerFrame not being positive; it is then set to 2 so that the bit width is what
  // fails.
  Info bad;
  bad.BitsPerSample = 16;
  EXPECT_EQ(Decode("ab", bad).error().Text(), "wav: bytes per frame must be positive");
  bad.BytesPerFrame = 2;
  bad.BitsPerSample = 0;
  EXPECT_EQ(Decode("ab", bad).error().Text(), "wav: invalid bits per sample 0");
  bad.BitsPerSample = -9;
  EXPECT_EQ(Decode("ab", bad).error().Text(), "wav: invalid bits per sample -9");
}

TEST(WavRead, AnyRateIsKept) {
  // Rate 0 used to give a NaN duration (0 / 0).
  struct Case {
    uint32_t rate;
    std::string data;
    int64_t frames;
    double seconds;
  };
  for (const Case& c : {Case{0, "", 0, 0}, Case{0, le16(1) + le16(2), 2, 0}, Case{1, le16(1), 1, 1},
                        Case{8000, le16(1) + le16(2), 2, 0.00025}}) {
    // Kept in a named string because the scan further down returns a view into it.
    const std::string file = riff(chunk("fmt ", fmt(1, 1, c.rate, 16)) + chunk("data", c.data));
    auto a = readBytes(file);
    ASSERT_TRUE(a) << errText(a);
    EXPECT_EQ(a->SampleRate, c.rate);
    EXPECT_EQ(a->Frames, c.frames);
    EXPECT_EQ(a->DurationSec, c.seconds) << c.rate;
    // Scanned again because the shared helper treats a NaN duration as 0 when it compares, so only
    // this direct check would catch one on the scan side.
    auto v = Scan(file);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Info.Frames, c.frames);
    EXPECT_EQ(v->Info.DurationSec, c.seconds) << c.rate;
  }
  // The upload that conversion refuses for its rate reads as it stands.
  auto slow = ReadFile(std::string(CW_TESTDATA_DIR) + "/audio/audio-amplification-1hz-900frames.wav");
  ASSERT_TRUE(slow) << errText(slow);
  EXPECT_EQ(slow->SampleRate, 1);
  EXPECT_EQ(slow->Frames, 900);
  EXPECT_EQ(slow->DurationSec, 900);
}

TEST(WavRead, ChunkWalk) {
  const std::string f16 = chunk("fmt ", fmt(1, 1, 48000, 16));
  const std::string f8 = chunk("fmt ", fmt(1, 1, 48000, 8));
  // Decoding has to wait until the walk is over, since the format may follow the data and a later
  // data chunk replaces an earlier one. Fewer than eight bytes at the end cannot form a chunk
  // header and are ignored. A missing pad byte is accepted after the data chunk at the end of the
  // file, though not after other chunks.
  struct {
    const char* name;
    std::string body;
    std::vector<double> want;
    int64_t dataBytes;
  } ok[] = {
      {"no data chunk", f16, {}, 0},
      {"data before fmt", chunk("data", le16(0x4000)) + f16, {0.5}, 2},
      {"last data counts", f16 + chunk("data", le16(0x4000) + le16(0x4000)) + chunk("data", le16(0xC000)), {-0.5}, 2},
      {"odd data without pad at end", f8 + chunk("data", "\x80\x80\xC0", false), {0, 0, 0.5}, 3},
      {"odd data with pad", f8 + chunk("data", "\xC0") + chunk("LIST", "x"), {0.5}, 1},
      {"odd other chunk padded", chunk("junk", "abc") + f8 + chunk("data", "\xC0"), {0.5}, 1},
      {"odd fmt padded", chunk("fmt ", fmt(1, 1, 48000, 8) + "z") + chunk("data", "\x40"), {-0.5}, 1},
      {"seven stray bytes", f8 + chunk("data", "\xC0\xC0") + "1234567", {0.5, 0.5}, 2},
      {"empty other chunk", f8 + chunk("fact", "") + chunk("data", "\xC0\xC0"), {0.5, 0.5}, 2},
  };
  for (auto& c : ok) {
    auto a = readBytes(riff(c.body));
    ASSERT_TRUE(a) << c.name << ": " << errText(a);
    EXPECT_EQ(a->Samples, c.want) << c.name;
    EXPECT_EQ(a->DataBytes, c.dataBytes) << c.name;
    EXPECT_EQ(a->Frames, int64_t(c.want.size())) << c.name;
  }
  auto none = readBytes(riff(f16));
  EXPECT_EQ(none->DurationSec, 0);

  // A format or data chunk with no payload at all ends in EOF, a partly present one in unexpected
  // EOF; a skipped chunk reports EOF in both cases. Eight stray bytes, unlike seven, count as a
  // header: here it declares one byte that is not there.
  struct {
    const char* name;
    std::string bytes;
    const char* want;
    const Error* cause;
  } bad[] = {
      {"empty", "", "wav: reading RIFF header: EOF", &ErrEOF()},
      {"short", "RIFF\0\0", "wav: reading RIFF header: unexpected EOF", &ErrUnexpectedEOF()},
      {"not riff", "RIFX" + le32(4) + "WAVE", "wav: not a RIFF/WAVE file", nullptr},
      {"not wave", "RIFF" + le32(4) + "AVI ", "wav: not a RIFF/WAVE file", nullptr},
      {"odd other chunk unpadded at end", riff(f8 + chunk("data", "\xC0\xC0") + chunk("abc ", "x", false)),
       "wav: skipping chunk \"abc \" pad: EOF", &ErrEOF()},
      {"other chunk cut short", riff(f8 + "LIST" + le32(10) + "abc"), "wav: skipping chunk \"LIST\": EOF", &ErrEOF()},
      {"eight stray bytes", riff(f8 + chunk("data", "\xC0\xC0") + "\x01xyz" + le32(1)),
       "wav: skipping chunk \"\\x01xyz\": EOF", &ErrEOF()},
      {"odd fmt unpadded at end", riff(chunk("fmt ", fmt(1, 1, 48000, 8) + "z", false)),
       "wav: skipping fmt pad: EOF", &ErrEOF()},
      {"fmt cut short", riff("fmt " + le32(100) + fmt(1, 1, 48000, 8)), "wav: reading fmt chunk: unexpected EOF",
       &ErrUnexpectedEOF()},
      {"fmt missing", riff("fmt " + le32(16)), "wav: reading fmt chunk: EOF", &ErrEOF()},
      // A declared size near 4 GiB with a few bytes behind it.
      {"data cut short", riff(f8 + "data" + le32(0xFFFFFFF0u) + "abc"), "wav: reading data chunk: unexpected EOF",
       &ErrUnexpectedEOF()},
      {"data missing", riff(f8 + "data" + le32(0xFFFFFFFFu)), "wav: reading data chunk: EOF", &ErrEOF()},
  };
  for (auto& c : bad) {
    auto a = readBytes(c.bytes);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Text(), c.want) << c.name;
    // A null cause marks the rows where the bytes are complete but wrong, so only the text is
    // checked.
    if (c.cause) {
      EXPECT_TRUE(Is(a.error(), *c.cause)) << c.name;
    }
  }
}

TEST(WavRead, SourceErrorsAndSmallReads) {
  // The 70000-byte payload is larger than the 65536 step, and the 100000 step exceeds the whole
  // file, leaving only the reader's own request size as the limit.
  const std::string good = riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("LIST", "info") +
                                chunk("data", std::string(70000, '\x11')));
  auto whole = readBytes(good);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Samples.size(), 35000u);
  for (size_t step : {size_t(1), size_t(7), size_t(65536), size_t(100000)}) {
    trickleReader r(good, step);
    auto a = Read(r);
    ASSERT_TRUE(a) << step;
    EXPECT_EQ(a->Samples, whole->Samples);
  }

  const Error boom = Error::Sentinel("boom");
  const std::string f8 = chunk("fmt ", fmt(1, 1, 48000, 8));
  // A source error must not pass for the end of the file. The first, second and fourth rows stop
  // where a plain end would be accepted: at a chunk boundary, inside a header and at the data's
  // pad byte.
  struct {
    std::string bytes;
    const char* want;
  } cases[] = {
      {riff(f8), "wav: reading chunk header: boom"},
      {riff(f8 + "da"), "wav: reading chunk header: boom"},
      {riff(f8 + "data" + le32(4) + "ab"), "wav: reading data chunk: boom"},
      {riff(f8 + chunk("data", "abc", false)), "wav: reading data pad byte: boom"},
      {riff(f8 + "LIST" + le32(4)), "wav: skipping chunk \"LIST\": boom"},
      {riff("fmt " + le32(16) + "ab"), "wav: reading fmt chunk: boom"},
      {"RIFF", "wav: reading RIFF header: boom"},
  };
  for (auto& c : cases) {
    trickleReader r(c.bytes, 3, boom);
    auto a = Read(r);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Text(), c.want);
    // The added context must keep the original error recognizable, not just its text.
    EXPECT_TRUE(Is(a.error(), boom));
  }
}

TEST(WavWrite, StoredFormIsByteExact) {
  const std::vector<int16_t> s = {0, 1, -1, 32767, -32768, 0x1234};
  recordingWriter w;
  ASSERT_TRUE(WriteInt16(w, 48000, 2, s));
  // The RIFF size is the 44-byte header less its first 8 bytes, plus 12 data bytes. Two channels
  // of 16 bits give 4 bytes per frame and 48000 * 4 = 192000 bytes per second.
  const std::string want = std::string("RIFF") + le32(36 + 12) + "WAVEfmt " + le32(16) + le16(1) + le16(2) +
                           le32(48000) + le32(192000) + le16(4) + le16(16) + "data" + le32(12) +
                           std::string("\x00\x00\x01\x00\xFF\xFF\xFF\x7F\x00\x80\x34\x12", 12);
  EXPECT_EQ(w.bytes, want);
  // The header goes out as one write and the samples as another.
  EXPECT_EQ(w.sizes, (std::vector<size_t>{44, 12}));
  auto back = readBytes(w.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Samples, (std::vector<double>{0, 1.0 / 32768, -1.0 / 32768, 32767.0 / 32768, -1, 4660.0 / 32768}));

  // An empty list still makes a complete file: the sizes at offsets 4 and 40 are 36 and 0.
  recordingWriter e;
  ASSERT_TRUE(WriteInt16(e, 8000, 1, {}));
  EXPECT_EQ(e.bytes.size(), 44u);
  EXPECT_EQ(e.bytes.substr(4, 4), le32(36));
  EXPECT_EQ(e.bytes.substr(40, 4), le32(0));

  // Long lists go out in pieces of 65536 samples.
  std::vector<int16_t> longList(150000, 7);
  recordingWriter l;
  ASSERT_TRUE(WriteInt16(l, 48000, 1, longList));
  // Each full piece is 65536 * 2 = 131072 bytes. Two of them cover 131072 samples, and the 18928
  // left take 37856 bytes.
  EXPECT_EQ(l.sizes, (std::vector<size_t>{44, 131072, 131072, 2 * (150000 - 131072)}));
  EXPECT_EQ(l.bytes.substr(40, 4), le32(300000));
}

TEST(WavWrite, Refusals) {
  const int16_t one[1] = {5};
  // The rate is checked before the channels, as the row with both wrong shows. The last two values
  // are one past what the 32-bit rate and 16-bit channel fields hold and would be stored as 0 if
  // narrowed.
  struct {
    int64_t rate, channels;
    const char* want;
  } cases[] = {
      {0, 1, "wav: invalid sample rate 0"},
      {-5, 0, "wav: invalid sample rate -5"},
      {48000, 0, "wav: invalid channel count 0"},
      {int64_t(1) << 32, 1, "wav: invalid sample rate 4294967296"},
      {48000, 65536, "wav: invalid channel count 65536"},
  };
  for (auto& c : cases) {
    recordingWriter w;
    auto st = WriteInt16(w, c.rate, c.channels, one);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(w.sizes.empty());
  }
  // A list whose byte size wraps the 32-bit size fields is refused before
  // anything is written (the samples are never touched).
  recordingWriter w;
  // The span claims far more elements than the array has, so reading past the first would be out
  // of bounds. The data size 4294967260 still fits 32 bits, but adding 36 for the RIFF size gives
  // exactly 2^32, which makes this the smallest count that overflows.
  std::span<const int16_t> huge(one, size_t(2147483630));
  auto st = WriteInt16(w, 48000, 1, huge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wav: 2147483630 samples do not fit the 32-bit size fields");
  EXPECT_TRUE(w.sizes.empty());

  // The first write error comes back unchanged and stops the writing.
  std::vector<int16_t> longList(70000, 1);
  // Write 0 is the header and write 1 the first piece of samples. The 70000 samples would need a
  // third write, which must not be tried.
  recordingWriter f(1);
  auto fs = WriteInt16(f, 48000, 1, longList);
  ASSERT_FALSE(fs);
  EXPECT_TRUE(fs.error().SameValue(f.failure));
  EXPECT_EQ(f.sizes, (std::vector<size_t>{44}));
}

TEST(WavWrite, BufferedWriter) {
  recordingWriter sink;
  BufferedWriter bw(sink);
  const std::vector<int16_t> s(10, 3);
  ASSERT_TRUE(WriteInt16(bw, 48000, 1, s));
  EXPECT_TRUE(sink.sizes.empty());
  ASSERT_TRUE(bw.Flush());
  // Header and samples, 44 + 20 bytes, reach the sink as one write.
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{64}));
  ASSERT_TRUE(bw.Write(std::string(70000, 'x')));  // large, buffer empty: straight through
  ASSERT_TRUE(bw.Write(std::string(65535, 'y')));
  ASSERT_TRUE(bw.Write("zz"));  // fills the buffer: written out
  // The first "z" tops the 65535 waiting bytes up to 65536, which are written at once; the second
  // stays behind for the next flush.
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{64, 70000, 65536}));
  ASSERT_TRUE(bw.Flush());
  EXPECT_EQ(sink.sizes.back(), 1u);

  recordingWriter failing(0);
  BufferedWriter fb(failing);
  ASSERT_TRUE(fb.Write("abc"));
  auto st = fb.Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameValue(failing.failure));
  // The error sticks: even one byte that would fit the buffer is refused after a failed flush.
  EXPECT_FALSE(fb.Write("d"));
  EXPECT_FALSE(fb.Flush());
}

// The test framework builds a new fixture for each test, so each gets its own TempDir object.
class WavFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) { return tmp_.File(name); }
  ::cw::testing::TempDir tmp_{"wav_test"};
};

TEST_F(WavFiles, WriteThenReadFile) {
  const std::string p = path("a.wav");
  // Longer than the 80044 bytes written next, so a write that did not truncate would leave a tail
  // behind.
  ASSERT_TRUE(WriteFile(p, std::string(100000, 'x')));
  std::vector<int16_t> s(40000);
  // The product passes the 16-bit range and wraps, which spreads the samples over positive and
  // negative values.
  for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(i * 7);
  ASSERT_TRUE(WriteInt16File(p, 44100, 2, s));
  EXPECT_EQ(std::filesystem::file_size(p), 44u + 80000u);  // the old, longer content is gone
  auto a = ReadFile(p);
  ASSERT_TRUE(a) << errText(a);
  EXPECT_EQ(a->SampleRate, 44100);
  EXPECT_EQ(a->Channels, 2);
  EXPECT_EQ(a->Frames, 20000);
  ASSERT_EQ(a->Samples.size(), s.size());
  // Reading divides by 32768 while ClampInt16 scales by 32767, so the factor cancels the
  // difference. A stored -32768 becomes slightly less than -1 and is clamped back to -32768.
  for (size_t i = 0; i < s.size(); i++) ASSERT_EQ(ClampInt16(a->Samples[i] * 32768 / 32767), s[i]) << i;
  recordingWriter mem;
  ASSERT_TRUE(WriteInt16(mem, 44100, 2, s));
  EXPECT_EQ(a->DataBytes, 80000);
  // The qualifier is needed: without it the name finds the WAV reader of this namespace, not the
  // one that returns raw bytes.
  auto onDisk = cw::ReadFile(p);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, mem.bytes);
}

TEST_F(WavFiles, FileErrors) {
  // The parent directory is missing too, so opening for writing fails just like opening for
  // reading.
  const std::string missing = path("nope/x.wav");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  auto w = WriteInt16File(missing, 48000, 1, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "open " + missing + ": no such file or directory");

  const std::string junk = path("junk.wav");
  // The explicit length keeps the zero bytes. The file opens and starts with "RIFF", so the
  // failure comes from parsing, and that message gets the path in front.
  ASSERT_TRUE(WriteFile(junk, std::string("RIFF\x04\0\0\0JUNK", 12)));
  auto j = ReadFile(junk);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), junk + ": wav: not a RIFF/WAVE file");

  EXPECT_FALSE(WriteInt16File(path("r.wav"), 0, 1, {}));
}

TEST(WavLevels, StatsInt16) {
  const double ninf = -std::numeric_limits<double>::infinity();
  // With no samples there is nothing to divide by, so the zero fraction is defined as 1 and the
  // levels as minus infinity.
  auto s = StatsInt16({}, 2);
  EXPECT_EQ(s.Frames, 0);
  EXPECT_EQ(s.Channels, 2);
  EXPECT_EQ(s.Peak, 0);
  EXPECT_EQ(s.PeakDBFS, ninf);
  EXPECT_EQ(s.RMSDBFS, ninf);
  EXPECT_TRUE(s.Silent);
  EXPECT_EQ(s.ZeroFraction, 1);

  // The peak is taken relative to 32768, so only the most negative sample reaches exactly 1, or 0
  // dB.
  const std::vector<int16_t> full = {-32768};
  s = StatsInt16(full, 1);
  EXPECT_EQ(s.Peak, 1);
  EXPECT_EQ(s.PeakDBFS, 0);
  EXPECT_EQ(FormatDBFS(s.PeakDBFS), "0.00");
  EXPECT_FALSE(s.Silent);
  EXPECT_EQ(s.ZeroFraction, 0);

  const std::vector<int16_t> max = {32767};
  s = StatsInt16(max, 1);
  EXPECT_NEAR(s.PeakDBFS, -0.00027, 0.00001);
  // The sign survives rounding, so a level just below full scale reads differently from full scale
  // itself.
  EXPECT_EQ(FormatDBFS(s.PeakDBFS), "-0.00");

  const std::vector<int16_t> zeros = {0, 0};
  s = StatsInt16(zeros, 2);
  EXPECT_EQ(s.Frames, 1);
  EXPECT_TRUE(s.Silent);
  EXPECT_EQ(s.ZeroFraction, 1);
  EXPECT_EQ(FormatDBFS(s.PeakDBFS), "-inf");
  EXPECT_EQ(FormatDBFS(s.RMSDBFS), "-inf");

  const std::vector<int16_t> mix = {16384, 0, -16384, 0, 0};
  // A channel count of 0 is counted as one channel, giving 5 frames. The squares sum to 0.25 +
  // 0.25 = 0.5 over 5 samples, and 3 of the 5 are zero.
  s = StatsInt16(mix, 0);
  EXPECT_EQ(s.Frames, 5);
  EXPECT_EQ(s.Peak, 0.5);
  EXPECT_DOUBLE_EQ(s.RMS, std::sqrt(0.5 / 5));
  EXPECT_DOUBLE_EQ(s.ZeroFraction, 0.6);
  EXPECT_NEAR(s.PeakDBFS, -6.0206, 1e-4);
  EXPECT_EQ(FormatDBFS(s.PeakDBFS), "-6.02");
}

TEST(WavLevels, DBFSAndClamp) {
  EXPECT_EQ(DBFS(0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(DBFS(-1), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(DBFS(1), 0);
  EXPECT_DOUBLE_EQ(DBFS(0.1), -20);
  EXPECT_EQ(FormatDBFS(-6.0206), "-6.02");
  EXPECT_EQ(FormatDBFS(DBFS(0)), "-inf");
  // Values inside the range are scaled by 32767 and rounded with halves away from zero: 0.5 gives
  // 16383.5 and so 16384, and 1/65534 gives 0.5 and so 1. From -1 down the result is -32768, one
  // beyond what the scaling gives, and NaN becomes 0.
  struct {
    double x;
    int16_t want;
  } cases[] = {{1, 32767},       {7, 32767},       {-1, -32768},     {-3, -32768},
               {0.5, 16384},     {-0.5, -16384},   {0, 0},           {0.999999, 32767},
               {-0.999999, -32767}, {1.0 / 65534, 1}, {-1.0 / 65534, -1}, {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), 32767}, {-std::numeric_limits<double>::infinity(), -32768}};
  for (auto& c : cases) EXPECT_EQ(ClampInt16(c.x), c.want) << c.x;
}

TEST(WavAudio, Mono) {
  Audio st;
  st.Channels = 2;
  // Two whole frames average to 0.5 each; the fifth sample has no partner and is dropped from the
  // result, while the source list keeps it.
  st.Samples = {1, 0, 0.5, 0.5, 0.25};
  EXPECT_EQ(st.Mono(), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(st.Samples.size(), 5u);

  Audio m;
  m.Channels = 1;
  m.Samples = {0.1, 0.2, 0.3};
  EXPECT_EQ(m.Mono(), m.Samples);
  // The address is taken before the move, since the call on an rvalue hands over the list's
  // storage instead of copying it.
  const double* storage = m.Samples.data();
  std::vector<double> taken = std::move(m).Mono();
  EXPECT_EQ(taken.data(), storage);  // the very same list
}

}  // namespace
}  // namespace cw::wav
