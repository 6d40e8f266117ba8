/*
 * Feeds WAV and MP3 bytes held in memory to the converters and checks samples, facts and refusals.
 * For most WAV cases encode or noiseData makes the sample bytes, makeWAV puts a header before
 * them, and the result goes to Convert; the MP3 cases and a few WAV ones are read from files under
 * CW_TESTDATA_DIR. Convert is checked against values worked out by hand, and ConvertMono32 is held
 * to Convert's output, so a mistake common to both can show only in the Convert tests. The tests
 * share no state and can run in any order.
 */
#include "internal/audio/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <tuple>

#include "internal/audio/audio_internal.h"
#include "internal/wav/wav.h"

namespace cw::audio {
namespace {

std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes as stored where text mode would translate line ends.
  std::ifstream f(std::string(CW_TESTDATA_DIR) + "/audio/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // missing file is thus recorded under its name, and the test goes on with an empty string.
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

void put16(std::string& s, uint16_t v) {
  // Low byte first, as RIFF stores its numbers: 0x1234 becomes 34 12, whatever the byte order of
  // the machine.
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  // The low half goes first, which keeps all four bytes little-endian.
  put16(s, uint16_t(v & 0xFFFF));
  put16(s, uint16_t(v >> 16));
}

// A WAV file of the given layout; the samples are already encoded.
std::string makeWAV(uint16_t tag, int channels, int rate, int bits, const std::string& data, uint16_t subTag = 0) {
  // The header is computed from the arguments and not checked against the data, so a test can
  // declare a rate of 0 or add part of a frame.
  std::string fmt;
  put16(fmt, tag);
  put16(fmt, uint16_t(channels));
  put32(fmt, uint32_t(rate));
  put32(fmt, uint32_t(rate * channels * bits / 8));
  put16(fmt, uint16_t(channels * bits / 8));
  put16(fmt, uint16_t(bits));
  // The extensible layout adds 22 bytes after their own length field: 2 for the valid bits, 4 for
  // the channel mask, 2 for subTag and 14 for the rest of the sub-format GUID. The literal holds
  // zero bytes, so append needs the explicit 14; without it the text would end at the first zero.
  if (tag == 0xFFFE) {
    put16(fmt, 22);
    put16(fmt, uint16_t(bits));
    put32(fmt, 0);
    put16(fmt, subTag);
    fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  // The RIFF size counts what follows it: 4 bytes of "WAVE", then two chunk headers of 8 bytes
  // with their contents. With a plain 16-byte fmt chunk that is 36 plus the data, in a file of 44
  // plus the data.
  put32(out, uint32_t(4 + 8 + fmt.size() + 8 + data.size()));
  out += "WAVEfmt ";
  put32(out, uint32_t(fmt.size()));
  out += fmt;
  out += "data";
  put32(out, uint32_t(data.size()));
  out += data;
  return out;
}

// n frames of a constant value v in every channel, encoded for the layout.
std::string encode(double v, int frames, int channels, int bits, bool isFloat) {
  // Every channel gets the same value, so the downmix of such a file must give v again. Integer
  // layouts need v below 1: at 16 bits, 1 would become 32768, whose two low bytes read as -32768.
  std::string d;
  for (int i = 0; i < frames * channels; i++) {
    if (isFloat && bits == 32) {
      float f = float(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      put32(d, u);
    } else if (isFloat) {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      // The low word goes first, so the eight bytes are one little-endian double.
      put32(d, uint32_t(u));
      put32(d, uint32_t(u >> 32));
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned around 128: 0.5 becomes 64 + 128 = 192, and silence is 128.
      d.push_back(char(uint8_t(std::lround(v * 128) + 128)));
    } else {
      // Wider samples are signed, and 64-bit arithmetic leaves room for the 32-bit scale of 2^31.
      // At 24 bits 0.5 gives 4194304, or 0x400000, written as 00 00 40.
      int64_t s = std::llround(v * double(int64_t(1) << (bits - 1)));
      for (int b = 0; b < bits / 8; b++) d.push_back(char((s >> (8 * b)) & 0xFF));
    }
  }
  return d;
}

TEST(Convert, EveryWAVLayoutBecomes48kMono) {
  struct Case {
    const char* what;
    uint16_t tag;
    int bits;
    bool isFloat;
    uint16_t subTag;
    const char* formatTag;
  };
  // An extensible file is named by its sub-format when that is float (3) and keeps the extensible
  // name for PCM (1). An unlisted tag is reported in hex, yet its 16-bit samples are still read as
  // PCM.
  const Case cases[] = {
      {"8-bit", 1, 8, false, 0, "PCM"},
      {"16-bit", 1, 16, false, 0, "PCM"},
      {"24-bit", 1, 24, false, 0, "PCM"},
      {"32-bit", 1, 32, false, 0, "PCM"},
      {"float32", 3, 32, true, 0, "IEEE float"},
      {"float64", 3, 64, true, 0, "IEEE float"},
      {"extensible pcm", 0xFFFE, 24, false, 1, "WAVE_FORMAT_EXTENSIBLE"},
      {"extensible float", 0xFFFE, 32, true, 3, "IEEE float"},
      {"other tag", 0x0055, 16, false, 0, "format tag 0x0055"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 0.25 s of 24 kHz stereo at half scale.
    std::string file = makeWAV(c.tag, 2, 24000, c.bits, encode(0.5, 6000, 2, c.bits, c.isFloat), c.subTag);
    auto conv = Convert(file, "dir/clip.wav");
    ASSERT_TRUE(conv) << conv.error().Text();
    EXPECT_EQ(conv->Source.FileName, "clip.wav");
    EXPECT_EQ(conv->Source.Container, "wav");
    EXPECT_EQ(conv->Source.FormatTag, c.formatTag);
    EXPECT_EQ(conv->Source.SampleRate, 24000);
    EXPECT_EQ(conv->Source.Channels, 2);
    EXPECT_EQ(conv->Source.BitsPerSample, c.bits);
    EXPECT_EQ(conv->Source.Frames, 6000);
    EXPECT_DOUBLE_EQ(conv->Source.DurationS, 0.25);
    EXPECT_EQ(conv->Source.Bytes, int64_t(file.size()));
    // 6000 frames at 24 kHz double to 12000 at 48 kHz. Half scale is exact in all these layouts
    // and survives averaging and interpolation, hence the exact comparison; the WAV then takes 2
    // bytes a sample, and the peak is 20*log10(0.5) = -6.02 dB.
    ASSERT_EQ(conv->Mono48k.size(), 12000u);
    EXPECT_DOUBLE_EQ(conv->Mono48k[100], 0.5);
    EXPECT_EQ(conv->WAV.size(), 44u + 24000u);
    EXPECT_NEAR(conv->PeakDBFS, -6.02, 0.01);
  }
}

TEST(Convert, StereoSecondAt44k1) {
  std::string file = makeWAV(1, 2, 44100, 16, encode(0.25, 44100, 2, 16, false));
  auto conv = Convert(file, "a.wav");
  ASSERT_TRUE(conv) << conv.error().Text();
  EXPECT_EQ(conv->Source.Frames, 44100);
  EXPECT_DOUBLE_EQ(conv->Source.DurationS, 1);
  // One second stays one second: 44100 frames become 48000 samples, and 48000 * 2 + 44 bytes make
  // 96044.
  EXPECT_EQ(conv->Mono48k.size(), 48000u);
  EXPECT_EQ(conv->WAV.size(), 96044u);
  // The canonical file reads back as 48 kHz mono 16-bit.
  wav::BytesReader r(conv->WAV);
  auto back = wav::Read(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SampleRate, 48000);
  EXPECT_EQ(back->Channels, 1);
  EXPECT_EQ(back->Frames, 48000);
}

TEST(Convert, SoxFixtures) {
  auto a = Convert(fixture("sox_96k_stereo_24bit.wav"), "x.wav");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Source.FormatTag, "WAVE_FORMAT_EXTENSIBLE");
  EXPECT_EQ(a->Source.SampleRate, 96000);
  EXPECT_EQ(a->Source.BitsPerSample, 24);
  EXPECT_EQ(a->Source.Frames, 9600);
  // Going down in rate, 9600 frames at 96 kHz halve to 4800; the next file goes up, 4000 frames at
  // 16 kHz tripling to 12000.
  EXPECT_EQ(a->Mono48k.size(), 4800u);
  EXPECT_NEAR(a->PeakDBFS, -6.02, 0.1);

  auto b = Convert(fixture("sox_16k_float32.wav"), "y.wav");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Source.FormatTag, "IEEE float");
  EXPECT_EQ(b->Source.Frames, 4000);
  EXPECT_EQ(b->Mono48k.size(), 12000u);
}

TEST(Convert, MP3Fixtures) {
  auto a = Convert(fixture("tone_44k1_stereo_1s.mp3"), "tone.mp3");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Source.Container, "mp3");
  EXPECT_EQ(a->Source.FormatTag, "MPEG-1/2 Layer III");
  EXPECT_EQ(a->Source.SampleRate, 44100);
  EXPECT_EQ(a->Source.Channels, 2);
  EXPECT_EQ(a->Source.BitsPerSample, 16);
  // Encoder padding makes the stream a little longer than the second.
  EXPECT_NEAR(a->Source.DurationS, 1.0, 0.1);
  // The sample count has the same 10% tolerance as the duration, since the padding is resampled
  // along with the tone.
  EXPECT_NEAR(double(a->Mono48k.size()), 48000, 4800);
  EXPECT_NEAR(a->PeakDBFS, -6.02, 1.0);

  // Opposite channels cancel in the downmix.
  auto b = Convert(fixture("opposite_channels.mp3"), "lr.mp3");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_LT(b->PeakDBFS, -40);

  // MP3 content wins over a .wav name; mono streams come out as two channels.
  auto c = Convert(fixture("mono_22k05_0s5.mp3"), "named.wav");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Source.Container, "mp3");
  EXPECT_EQ(c->Source.SampleRate, 22050);
  EXPECT_EQ(c->Source.Channels, 2);
  EXPECT_NEAR(c->Source.DurationS, 0.5, 0.1);
}

TEST(Convert, Refusals) {
  // Empty input has its own message, even under a name that would pass for WAV.
  EXPECT_EQ(Convert("", "a.wav").error().Text(), "上传的音频文件为空");

  // The RIFF and WAVE marks outweigh the .mp3 name, so the error comes from the WAV reader, with
  // the given file name put before it.
  auto bad = Convert(std::string("RIFF\x01\x02\x03\x04WAVE", 12), "clip.mp3");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("解析音频失败（clip.mp3）: wav: "));

  // A format known by its extension gets advice to convert it, with the extension in lower case;
  // the unknown names below get another text. In "a.b/c" the dot belongs to the directory, so that
  // file counts as having no extension.
  auto flac = Convert("fLaC plain text", "clip.FLAC");
  ASSERT_FALSE(flac);
  EXPECT_EQ(flac.error().Text(), "不支持的音频格式: 暂不支持 .flac，请先转成 wav（或 mp3）");
  EXPECT_TRUE(Is(flac.error(), ErrUnsupportedAudio()));

  EXPECT_EQ(Convert("hello", "noext").error().Text(), "不支持的音频格式: 无法识别的音频文件 未知扩展名（仅支持 wav / mp3）");
  EXPECT_EQ(Convert("hello", "a.b/c").error().Text(), "不支持的音频格式: 无法识别的音频文件 未知扩展名（仅支持 wav / mp3）");
  EXPECT_EQ(Convert("hello", "x.xyz").error().Text(), "不支持的音频格式: 无法识别的音频文件 xyz（仅支持 wav / mp3）");

  // Sync-like bytes without a decodable frame are refused, not taken as silence.
  std::string fake = "fLaC" + std::string(100, 'a') + "\xFF\xE0" + std::string(3000, '\0');
  auto mp3 = Convert(fake, "clip.flac");
  ASSERT_FALSE(mp3);
  EXPECT_TRUE(Is(mp3.error(), ErrUnsupportedAudio())) << mp3.error().Text();
  EXPECT_THAT(mp3.error().Text(), ::testing::HasSubstr("MP3 中没有可解码的音频帧"));

  // Sample rate 0 in the header.
  auto zero = Convert(makeWAV(1, 1, 0, 16, encode(0.1, 10, 1, 16, false)), "z.wav");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "音频格式信息无效: 0 Hz / 1 声道");
}

TEST(Convert, RefusesOverlongAudioBeforeDecoding) {
  // A header declaring 16 minutes at 8 kHz 8-bit: refused from the header.
  std::string data(size_t(8000) * 60 * 16, char(0x80));
  auto conv = Convert(makeWAV(1, 1, 8000, 8, data), "long.wav");
  ASSERT_FALSE(conv);
  EXPECT_TRUE(Is(conv.error(), ErrAudioTooLong()));
  EXPECT_EQ(conv.error().Text(), "音频时长超过上限（最长 15 分钟）");
  // A rate of 1 Hz turns few bytes into a long duration.
  auto slow = Convert(makeWAV(1, 1, 1, 16, encode(0.1, 1000, 1, 16, false)), "slow.wav");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrAudioTooLong()));
}

TEST(Convert, RefusesRatesBelowTheFloor) {
  // 944 bytes at 1 Hz: 900 frames, within 15 minutes, used to become 43.2
  // million samples (1.5 GB and 14 s for one match).
  const std::string slow = fixture("audio-amplification-1hz-900frames.wav");
  ASSERT_EQ(slow.size(), 944u);
  struct Case {
    std::string data;
    const char* error;  // nullptr: converted
  };
  // The floor itself is accepted: 3999 Hz is refused, while 100 frames at 4000 Hz become 100 * 12
  // = 1200 samples. Both converters must agree on each case.
  for (const Case& c : {Case{slow, "音频采样率 1 Hz 过低（最低 4000 Hz）"},
                        Case{makeWAV(1, 1, 3999, 16, encode(0.1, 100, 1, 16, false)), "音频采样率 3999 Hz 过低（最低 4000 Hz）"},
                        Case{makeWAV(1, 1, 4000, 16, encode(0.1, 100, 1, 16, false)), nullptr}}) {
    auto conv = Convert(c.data, "slow.wav");
    auto conv32 = ConvertMono32(c.data, "slow.wav");
    if (!c.error) {
      ASSERT_TRUE(conv) << conv.error().Text();
      EXPECT_EQ(conv->Mono48k.size(), 1200u);
      ASSERT_TRUE(conv32) << conv32.error().Text();
      EXPECT_EQ(conv32->Samples.size(), 1200u);
      continue;
    }
    ASSERT_FALSE(conv);
    EXPECT_EQ(conv.error().Text(), c.error);
    ASSERT_FALSE(conv32);
    EXPECT_EQ(conv32.error().Text(), c.error);
  }
}

// Random samples of the layout (frames x channels values), encoded.
std::string noiseData(int frames, int channels, int bits, bool isFloat, uint32_t seed) {
  // Each value is encoded as a single frame of one channel, so the channels differ from one
  // another and a wrong downmix cannot hide behind equal values. The fixed seed keeps a failing
  // case repeatable.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::string d;
  for (int i = 0; i < frames * channels; i++) d += encode(u(rng), 1, 1, bits, isFloat);
  return d;
}

// ConvertMono32 gives Convert's facts, its Mono48k narrowed to float bit for
// bit, and its errors: over layouts, rates up and down, files longer than
// the slices it works in, odd lengths, MP3 and every refusal.
TEST(ConvertMono32, IsConvertNarrowedToFloat) {
  struct Case {
    const char* what;
    std::string data;
    std::string name = "dir/clip.wav";
  };
  // Two cases end within a frame: "ab" is half of a 4-byte stereo frame, and "a" is half of a
  // 16-bit sample. Both converters must treat such a rest alike.
  std::vector<Case> cases{
      {"48k mono 16-bit", makeWAV(1, 1, 48000, 16, noiseData(40000, 1, 16, false, 1))},
      {"48k stereo 16-bit", makeWAV(1, 2, 48000, 16, noiseData(40000, 2, 16, false, 2))},
      {"44.1k stereo, several slices", makeWAV(1, 2, 44100, 16, noiseData(70001, 2, 16, false, 3))},
      {"22.05k quad 24-bit", makeWAV(1, 4, 22050, 24, noiseData(9001, 4, 24, false, 4))},
      {"48k three channels", makeWAV(1, 3, 48000, 16, noiseData(5000, 3, 16, false, 13))},
      {"32k six channels", makeWAV(1, 6, 32000, 16, noiseData(5000, 6, 16, false, 14))},
      {"96k stereo float, several slices", makeWAV(3, 2, 96000, 32, noiseData(50000, 2, 32, true, 5))},
      {"8k 8-bit", makeWAV(1, 1, 8000, 8, noiseData(3000, 1, 8, false, 6))},
      {"11025 float64", makeWAV(3, 1, 11025, 64, noiseData(2000, 1, 64, true, 7))},
      {"one frame resampled", makeWAV(1, 2, 44100, 16, noiseData(1, 2, 16, false, 8))},
      {"two frames resampled", makeWAV(1, 1, 32000, 16, noiseData(2, 1, 16, false, 9))},
      {"no frames", makeWAV(1, 2, 44100, 16, "")},
      {"trailing part of a frame", makeWAV(1, 2, 48000, 16, noiseData(100, 2, 16, false, 10) + "ab")},
      {"odd byte count", makeWAV(1, 1, 44100, 16, noiseData(99, 1, 16, false, 11) + "a")},
      {"sox 96k 24-bit", fixture("sox_96k_stereo_24bit.wav")},
      {"sox 16k float", fixture("sox_16k_float32.wav")},
      {"mp3 44.1k", fixture("tone_44k1_stereo_1s.mp3"), "tone.mp3"},
      {"mp3 22.05k named .wav", fixture("mono_22k05_0s5.mp3"), "named.wav"},
      {"empty", ""},
      {"broken header", std::string("RIFF\x01\x02\x03\x04WAVE", 12), "clip.mp3"},
      {"unsupported", "fLaC plain text", "clip.FLAC"},
      {"unsupported bits", makeWAV(1, 1, 48000, 40, "abcde")},
      {"12 bits in 2 bytes", makeWAV(1, 1, 44100, 12, noiseData(500, 1, 16, false, 12))},
      {"rate 0", makeWAV(1, 1, 0, 16, encode(0.1, 10, 1, 16, false))},
      {"declared too long", makeWAV(1, 1, 8000, 8, std::string(size_t(8000) * 60 * 16, char(0x80)))},
      {"too long at 1 Hz", makeWAV(1, 1, 1, 16, encode(0.1, 1000, 1, 16, false))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = Convert(c.data, c.name);
    auto got = ConvertMono32(c.data, c.name);
    // The message is built only when one call failed and the other did not, so the ternary reads
    // the error of the one that failed; asking the successful result for an error would be
    // invalid.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().Text() : want.error().Text());
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      // The text alone is not enough: callers tell refusals apart with Is, so the wrapped kind has
      // to match too.
      EXPECT_EQ(Is(got.error(), ErrUnsupportedAudio()), Is(want.error(), ErrUnsupportedAudio()));
      EXPECT_EQ(Is(got.error(), ErrAudioTooLong()), Is(want.error(), ErrAudioTooLong()));
      continue;
    }
    const Source &a = got->Source, &b = want->Source;
    // All nine fields are compared exactly, the duration included. A field added to Source is not
    // covered until it is listed on both sides here.
    EXPECT_EQ(std::tie(a.FileName, a.Container, a.FormatTag, a.SampleRate, a.Channels, a.BitsPerSample, a.Frames,
                       a.DurationS, a.Bytes),
              std::tie(b.FileName, b.Container, b.FormatTag, b.SampleRate, b.Channels, b.BitsPerSample, b.Frames,
                       b.DurationS, b.Bytes));
    // ASSERT, because the loop below indexes both vectors by the length of one.
    ASSERT_EQ(got->Samples.size(), want->Mono48k.size());
    // Bits are compared instead of values, so 0 and -0 differ and equal NaNs match. Counting the
    // differences gives one failure for a case rather than one for each sample.
    size_t differ = 0;
    for (size_t i = 0; i < got->Samples.size(); i++)
      if (std::bit_cast<uint32_t>(got->Samples[i]) != std::bit_cast<uint32_t>(float(want->Mono48k[i]))) differ++;
    EXPECT_EQ(differ, 0u);
  }
}

TEST(Sniff, ContentBeforeName) {
  // The explicit length of 12 keeps the zero bytes in the string; without it the text would stop
  // after "RIFF".
  EXPECT_EQ(Sniff(std::string("RIFF\0\0\0\0WAVE", 12), "x.mp3"), "wav");
  EXPECT_EQ(Sniff("ID3\x03", "x.wav"), "mp3");
  // Without a known mark in the content the extension decides, in any letter case, and "wave"
  // counts as WAV.
  EXPECT_EQ(Sniff("abcd", "x.MP3"), "mp3");
  EXPECT_EQ(Sniff("abcd", "x.Wave"), "wav");
  EXPECT_EQ(Sniff("abcd", "x"), "unknown");
  // The last byte is never the second byte of a sync pair.
  EXPECT_FALSE(hasMP3Magic(std::string("abc\xFF\xE0", 5)));
  EXPECT_TRUE(hasMP3Magic(std::string("abc\xFF\xE0!", 6)));
  // Only the first 8192 bytes are examined.
  std::string late(9000, 'a');
  late[8500] = '\xFF';
  late[8501] = '\xF0';
  EXPECT_FALSE(hasMP3Magic(late));
  EXPECT_EQ(Ext("archive.tar.GZ"), ".gz");
  EXPECT_EQ(Ext("a.b/c"), "");
  EXPECT_EQ(Ext("a.b\\c"), "");
}

TEST(Arithmetic, DownmixResampleToInt16) {
  std::vector<double> five = {1, 2, 3, 4, 5};
  // The fifth value has no partner and is dropped: (1+2)/2 = 1.5 and (3+4)/2 = 3.5.
  EXPECT_EQ(Downmix(five, 2), (std::vector<double>{1.5, 3.5}));
  EXPECT_EQ(Downmix(five, 1), five);
  EXPECT_EQ(Resample(std::vector<double>{0.3}, 44100, 48000), (std::vector<double>{0.3}));
  // 1000 * 48000 / 44100 is 1088.4, so 1088 samples come out. A single sample, or a rate of 0 on
  // either side, gives the input back unchanged.
  EXPECT_EQ(Resample(std::vector<double>(1000, 0.1), 44100, 48000).size(), 1088u);
  EXPECT_EQ(Resample(five, 0, 48000), five);
  EXPECT_EQ(Resample(five, 48000, 0), five);
  // Linear interpolation with the last sample repeated at the tail.
  EXPECT_EQ(Resample(std::vector<double>{0, 1}, 1, 2), (std::vector<double>{0, 0.5, 1, 1}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 16-bit range is uneven, so 1 stops at 32767 while -1 reaches -32768. Values beyond it are
  // clamped, and NaN becomes 0.
  EXPECT_EQ(ToInt16(std::vector<double>{1, -1, 0.5, -0.5, 2, nan}),
            (std::vector<int16_t>{32767, -32768, 16384, -16384, 32767, 0}));
}

TEST(DecodeCanonicalWAV, PeakAndFacts) {
  std::string silent;
  wav::StringWriter w(silent);
  std::vector<int16_t> zeros(100, 0);
  ASSERT_TRUE(wav::WriteInt16(w, 48000, 1, zeros));
  auto a = DecodeCanonicalWAV(silent);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SampleRate, 48000);
  EXPECT_EQ(a->Channels, 1);
  EXPECT_EQ(a->BitsPerSample, 16);
  // The level of a zero peak is minus infinity, so the sign is checked along with isinf.
  EXPECT_TRUE(std::isinf(a->PeakDBFS) && a->PeakDBFS < 0);

  std::string loud;
  wav::StringWriter w2(loud);
  std::vector<int16_t> peak = {0, 32767, -100};
  ASSERT_TRUE(wav::WriteInt16(w2, 48000, 1, peak));
  auto b = DecodeCanonicalWAV(loud);
  ASSERT_TRUE(b);
  // The expected peak is one step below the stored 32767, so it is not simply the level of the
  // largest stored sample.
  EXPECT_DOUBLE_EQ(b->PeakDBFS, wav::DBFS(32766.0 / 32768.0));

  EXPECT_FALSE(DecodeCanonicalWAV("not a wav"));
}

}  // namespace
}  // namespace cw::audio
