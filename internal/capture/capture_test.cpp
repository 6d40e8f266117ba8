// Catalogue, device choice, formats, sessions and the one-shot recording,
// over the scripted backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/base/testing.h"
#include "internal/capture/capture.h"
#include "internal/capture/capture_internal.h"
#include "internal/capture/fake_backend.h"

namespace cw::capture {
namespace {

using testing::FakeAudio;
using testing::FakeEndpoint;
using testing::FakePacket;

// Lays out a raw format record byte by byte, low byte first, so that tests can describe broken
// records too. Without cbSize it is the bare 16 bytes. With cbSize it is 18 plus that many bytes,
// and the size goes in at offset 16. Fields that have no parameter, such as the byte rate at
// offset 8, stay zero.
std::vector<uint8_t> record(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t blockAlign, uint16_t bits,
                            int cbSize = -1, uint16_t subTag = 0) {
  std::vector<uint8_t> b(cbSize >= 0 ? 18 + size_t(cbSize) : 16, 0);
  auto p16 = [&](size_t o, uint16_t v) { b[o] = uint8_t(v), b[o + 1] = uint8_t(v >> 8); };
  p16(0, tag);
  p16(2, ch);
  b[4] = uint8_t(rate), b[5] = uint8_t(rate >> 8), b[6] = uint8_t(rate >> 16), b[7] = uint8_t(rate >> 24);
  p16(12, blockAlign);
  p16(14, bits);
  if (cbSize >= 0) p16(16, uint16_t(cbSize));
  // The subformat tag sits at offset 24, so it is written only when the record reaches that far.
  // With cbSize 22 the record has 40 bytes and takes it, while the 16-byte form has no room for
  // it.
  if (b.size() >= 26) p16(24, subTag);
  return b;
}

// Gives the three fields most tests care about. The accept rule and the injected errors keep their
// defaults unless a test sets them on the returned value.
FakeEndpoint ep(std::string id, std::string name, std::vector<uint8_t> mix = testing::FloatStereo48k()) {
  FakeEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.mix = std::move(mix);
  return e;
}

// Builds the concrete loopbackCapturer instead of going through New, because the tests also call
// members that Capturer does not have, such as ProbeDevice, candidateDevices and openEndpoint. The
// factory must succeed here, since its result is dereferenced straight away.
std::unique_ptr<loopbackCapturer> capturerOn(const std::shared_ptr<FakeAudio>& fa) {
  auto b = fa->Factory()();
  EXPECT_TRUE(b.has_value());
  return std::make_unique<loopbackCapturer>(std::move(*b));
}

// Index follows the position in the list, as it would in a real enumeration. The default of -1 for
// defaultAt equals no index, so no device is marked as the default.
std::vector<Device> devs(std::initializer_list<std::pair<const char*, const char*>> l, int defaultAt = -1) {
  std::vector<Device> out;
  int i = 0;
  for (auto& [id, name] : l) {
    Device d;
    d.Index = i;
    d.ID = id;
    d.Name = name;
    d.Default = i == defaultAt;
    out.push_back(d);
    ++i;
  }
  return out;
}

TEST(Records, Texts) {
  SampleFormat f{0xFFFE, 48000, 2, 32, true, true};
  EXPECT_EQ(f.String(), "48000 Hz / 2 ch / 32-bit IEEE float (tag=0xFFFE, WAVE_FORMAT_EXTENSIBLE)");
  EXPECT_EQ((SampleFormat{1, 44100, 1, 16, false, false}).String(), "44100 Hz / 1 ch / 16-bit PCM (tag=0x0001)");

  DeviceProbe ok;
  ok.Device.Index = 2;
  ok.Device.Name = "Speakers";
  ok.SampleRate = 48000, ok.Channels = 2, ok.BitsPerSample = 32, ok.Float = true, ok.OK = true;
  EXPECT_EQ(ok.String(), "OK    [2] Speakers\n        混合格式: 48000 Hz / 2 ch / 32-bit float");
  DeviceProbe bad;
  bad.Device.Index = 0;
  bad.Device.Name = "HDMI";
  // A failed probe prints Err in place of the format line, and its Format() is empty because the
  // format fields were never filled.
  bad.Err = "boom";
  EXPECT_EQ(bad.String(), "FAIL  [0] HDMI\n        打不开  : boom");
  EXPECT_EQ(bad.Format(), "");

  EndpointFailure ef{bad.Device, "reason"};
  EXPECT_EQ(ef.String(), "[0] HDMI：reason");
}

// The "ext other" rows carry a subformat tag that is neither 1 nor 3, so the sample width decides:
// 8 bytes over 2 channels is 4 bytes a sample and reads as float, 6 over 2 is 3 bytes and reads as
// PCM. In the truncated row the record still claims 22 extra bytes, but the error counts those
// really there, 30 - 18 = 12. A record too short for the header reads as all zeros, not as a
// partial header.
TEST(MixFormat, Parsing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
    std::string err;  // empty: parses
    bool isFloat = false;
    bool ext = false;
    int64_t bits = 0;
  } cases[] = {
      {"pcm16", record(1, 2, 48000, 4, 16), "", false, false, 16},
      {"float tag", record(3, 2, 48000, 8, 32), "", true, false, 32},
      {"ext pcm 24", record(0xFFFE, 2, 48000, 6, 24, 22, 1), "", false, true, 24},
      {"ext float", record(0xFFFE, 2, 48000, 8, 32, 22, 3), "", true, true, 32},
      {"ext other ba 8", record(0xFFFE, 2, 48000, 8, 32, 22, 7), "", true, true, 32},
      {"ext other ba 6", record(0xFFFE, 2, 48000, 6, 24, 22, 7), "", false, true, 24},
      {"zero rate", record(1, 2, 0, 4, 16), "capture: nonsense mix format (rate=0 ch=2 bits=16)"},
      {"zero channels", record(3, 0, 48000, 0, 32), "capture: nonsense mix format (rate=48000 ch=0 bits=32)"},
      {"cbSize", record(0xFFFE, 2, 48000, 8, 32, 10),
       "capture: WAVE_FORMAT_EXTENSIBLE mix format with cbSize=10 (< 22)"},
      {"truncated ext", [] { auto r = record(0xFFFE, 2, 48000, 8, 32, 22, 3); r.resize(30); return r; }(),
       "capture: WAVE_FORMAT_EXTENSIBLE mix format with cbSize=12 (< 22)"},
      {"tag", record(0x55, 2, 48000, 4, 16), "capture: unsupported mix format tag 0x0055"},
      {"short record", std::vector<uint8_t>(6, 1), "capture: nonsense mix format (rate=0 ch=0 bits=0)"},
  };
  // A row with an error text must fail with exactly that text. The other rows must parse, and all
  // of them use 48000 Hz, which is why the rate is checked without a column of its own.
  for (const auto& c : cases) {
    auto f = mixFormat(c.rec);
    if (!c.err.empty()) {
      ASSERT_FALSE(f) << c.what;
      EXPECT_EQ(f.error().Text(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what << ": " << f.error().Text();
    EXPECT_EQ(f->Float, c.isFloat) << c.what;
    EXPECT_EQ(f->Extensible, c.ext) << c.what;
    EXPECT_EQ(f->BitsPerSample, c.bits) << c.what;
    EXPECT_EQ(f->SampleRate, 48000) << c.what;
  }
}

TEST(Formats, BuildFormatLayout) {
  auto b = buildFormat(48000, 2, 16, false);
  // The size is the 18-byte header plus the 22 bytes of the extensible part, the same 22 that is
  // checked at offset 16 below.
  ASSERT_EQ(b.size(), 40u);
  // Both readers hold b by reference, so after b is assigned again further down they read the new
  // record.
  auto u16 = [&](size_t o) { return b[o] | (b[o + 1] << 8); };
  auto u32 = [&](size_t o) { return uint32_t(u16(o)) | (uint32_t(u16(o + 2)) << 16); };
  EXPECT_EQ(u16(0), 0xFFFE);
  EXPECT_EQ(u16(2), 2);
  EXPECT_EQ(u32(4), 48000u);
  // Bytes per second is the rate times the frame size: 48000 * 4 = 192000, where a frame is 2
  // channels of 2 bytes.
  EXPECT_EQ(u32(8), 192000u);
  EXPECT_EQ(u16(12), 4);
  EXPECT_EQ(u16(14), 16);
  EXPECT_EQ(u16(16), 22);
  EXPECT_EQ(u16(18), 16);
  EXPECT_EQ(u32(20), 0x3u);
  const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::memcmp(&b[24], pcm, 16), 0);

  b = buildFormat(44100, 6, 32, true);
  // A frame of 6 channels at 4 bytes each is 24 bytes. The channel mask then has one bit per
  // channel, so 0x3F for six, just as stereo had 0x3.
  EXPECT_EQ(u16(12), 24);
  EXPECT_EQ(u32(20), 0x3Fu);
  EXPECT_EQ(b[24], 3);
  // A channel count without a known layout gets the mask 0 instead of a guessed one.
  EXPECT_EQ(channelMaskFor(5), 0u);
  // The record reads back as what it describes.
  auto f = mixFormat(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (SampleFormat{0xFFFE, 44100, 6, 32, true, true}));
}

// The list has six fixed formats, followed by the mix format's own rate and channel count as
// 32-bit float and as 16-bit PCM. Those two are left out when they repeat an entry, so 48 kHz
// stereo stays at six while 96 kHz with 6 channels gives eight.
TEST(Formats, FallbackList) {
  EXPECT_EQ(fallbackFormats(SampleFormat{0xFFFE, 48000, 2, 32, true, true}).size(), 6u);
  // An empty mix format, as left by a record that could not be parsed, adds nothing to the fixed
  // six.
  EXPECT_EQ(fallbackFormats(SampleFormat{}).size(), 6u);
  auto l = fallbackFormats(SampleFormat{0xFFFE, 96000, 6, 32, true, true});
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], (formatCandidate{48000, 2, 32, true}));
  EXPECT_EQ(l[5], (formatCandidate{16000, 1, 16, false}));
  EXPECT_EQ(l[6], (formatCandidate{96000, 6, 32, true}));
  EXPECT_EQ(l[7], (formatCandidate{96000, 6, 16, false}));
  // 44.1 kHz stereo float repeats entry 3 and adds only its 16-bit twin... which repeats entry 4.
  EXPECT_EQ(fallbackFormats(SampleFormat{3, 44100, 2, 32, true, false}).size(), 6u);
  EXPECT_EQ(fallbackFormats(SampleFormat{3, 44100, 0, 32, true, false}).size(), 6u);  // channels<1 -> 2
}

// Float samples are scaled by 32768 and clamped: 0.5 gives 16384, 1.5 stops at 32767, -2.0 stops
// at -32768, and NaN becomes 0. Integers wider than 16 bits keep their top 16. A layout that
// cannot be converted, such as 16-bit float or a frame smaller than its samples, appends nothing
// at all, whereas a packet that is merely short is filled up with zeros.
TEST(Convert, AppendPacket) {
  auto f32 = SampleFormat{3, 48000, 1, 32, true, false};
  auto f64 = SampleFormat{3, 48000, 1, 64, true, false};
  // 8-bit PCM is unsigned with its middle at 0x80, so 0x80 is silence and 0xFF becomes (255 - 128)
  // * 256 = 32512.
  auto i8 = SampleFormat{1, 48000, 1, 8, false, false};
  auto i16 = SampleFormat{1, 48000, 1, 16, false, false};
  auto i24 = SampleFormat{1, 48000, 1, 24, false, false};
  auto i32 = SampleFormat{1, 48000, 1, 32, false, false};
  // 20 bits do not fill their 3-byte container. The row's value 0x07FFFF is the largest positive
  // 20-bit number, and shifting it right by 4 gives 0x7FFF.
  auto i20 = SampleFormat{1, 48000, 1, 20, false, false};
  auto floats = [](std::vector<float> v) { return testing::FloatBytes(v); };
  std::vector<uint8_t> d64(16);
  const double d64v[2] = {-2.0, 0.25};
  std::memcpy(d64.data(), d64v, 16);
  struct Case {
    const char* what;
    SampleFormat f;
    std::vector<uint8_t> data;
    int64_t frames;
    int64_t bytesPer;
    std::vector<int16_t> want;
  } cases[] = {
      {"float", f32, floats({1.5f, -1.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN()}), 5, 4,
       {32767, -32768, 16384, -16384, 0}},
      {"double", f64, d64, 2, 8, {-32768, 8192}},
      {"u8", i8, {0x80, 0x00, 0xFF}, 3, 1, {0, -32768, 32512}},
      {"s16", i16, {0x34, 0x12, 0x00, 0x80}, 2, 2, {0x1234, -32768}},
      {"s24", i24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, 2, 3, {-32768, 32767}},
      {"s32", i32, {0xFF, 0xFF, 0xFF, 0x7F}, 1, 4, {32767}},
      // 20 valid bits in 3 bytes: the top 16 of them.
      {"s20", i20, {0xFF, 0xFF, 0x07}, 1, 3, {0x7FFF}},
      {"float16 unsupported", SampleFormat{3, 48000, 1, 16, true, false}, {0, 0}, 1, 2, {}},
      {"frame too small for its samples", SampleFormat{3, 48000, 2, 32, true, false}, floats({0.5f, 0.5f}), 1, 4, {}},
      // A packet whose bytes end early: no read beyond them, the rest is a gap.
      {"short packet", f32, floats({0.5f}), 3, 4, {16384, 0, 0}},
      {"padded frames", SampleFormat{1, 48000, 1, 16, false, false}, {1, 0, 9, 9, 2, 0, 9, 9}, 2, 4, {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> out;
    // A copy on the heap of exactly the packet's size, so that a read past
    // it is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.data.size() + 1]);
    std::memcpy(buf.get(), c.data.data(), c.data.size());
    // The byte size is passed apart from frames and bytesPer because the two can disagree: the
    // short row claims 3 frames of 4 bytes but brings only 4 bytes. bytesPer is also the step from
    // frame to frame, which is how the padded row skips its filler bytes.
    appendPacket(out, buf.get(), c.data.size(), c.frames * c.f.Channels, c.frames, c.bytesPer, c.f);
    EXPECT_EQ(out, c.want) << c.what;
  }
}

// A fragment is looked for in both name and ID, without regard to case. Blank text means the
// default endpoint, but spaces around other text count as part of it: " speakers" skips "Speakers
// (Realtek(R) Audio)", where no space comes before the word, and finds "Display speakers", while "
// Headphones " matches nothing.
TEST(Choice, MatchDevice) {
  auto list = devs({{"{0.0.0.00000000}.{aaa}", "Speakers (Realtek(R) Audio)"},
                    {"{0.0.0.00000000}.{bbb-777}", "Headphones"},
                    {"hdmi-id", "Display speakers"}},
                   1);
  struct Case {
    std::string name;
    int64_t want;  // -1: no match
  } cases[] = {
      {"REALTEK", 0}, {"bbb-7", 1}, {" speakers", 2}, {"", 1}, {"  \t", 1}, {"xyz", -1}, {" Headphones ", -1},
  };
  for (const auto& c : cases) {
    auto d = MatchDevice(list, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_TRUE(Is(d.error(), ErrNoMatchingEndpoint()));
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->Index, c.want) << c.name;
  }
  // The error wraps the fixed value and adds the fragment in quotes, so callers should recognise
  // it with Is and not by comparing the text.
  EXPECT_EQ(MatchDevice(list, "xyz").error().Text(),
            "capture: no render endpoint matches the given name: \"xyz\"");
  list[1].Default = false;
  EXPECT_EQ(MatchDevice(list, "")->Index, 0);  // no default: the first
  // An empty list is reported as having no active endpoint even when a name was given, because no
  // name could have matched.
  auto none = MatchDevice({}, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameValue(ErrNoActiveEndpoint()));
}

// The hint is the text after the opening parenthesis, ending at a further one, so "Speakers
// (Realtek(R) Audio)" gives "Realtek". A closing parenthesis is dropped only at the very end of
// the name, which is why "  Out (x) " with its trailing space keeps it. A name that opens with the
// parenthesis is used whole.
TEST(Texts, HintsLinesAndDeviceProblems) {
  struct Case {
    const char* name;
    const char* hint;
  } hints[] = {{"Speakers (Realtek(R) Audio)", "Realtek"}, {"Headphones", "Headphones"},
               {"(Realtek)", "(Realtek)"}, {"  Out (x) ", "x)"}, {"A (USB Audio)", "USB Audio"}};
  for (const auto& h : hints) EXPECT_EQ(firstDeviceHint(devs({{"id", h.name}})), h.hint) << h.name;
  EXPECT_EQ(firstDeviceHint({}), "<名字片段>");
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("ab"), "ab");

  // A missing error counts as a device problem, so a report without an error still prints the
  // troubleshooting tips. Only a name that matched nothing and an unsupported platform are exempt,
  // and both are recognised through wrapping.
  EXPECT_TRUE(isDeviceProblem(nullptr));
  Error noMatch = Errorf("%w: %q", ErrNoMatchingEndpoint(), "x");
  Error unsupported = Error::Wrap("live", ErrLoopbackUnsupported());
  Error other("pa_context_get_sink_info_list failed: x");
  EXPECT_FALSE(isDeviceProblem(&noMatch));
  EXPECT_FALSE(isDeviceProblem(&unsupported));
  EXPECT_TRUE(isDeviceProblem(&other));
}

TEST(Texts, ExplainInitializeError) {
  EXPECT_EQ(explainInitializeError(nullptr, "f"), "");
  struct Case {
    uint32_t code;
    std::string prefix;
  } cases[] = {
      {code::kDeviceInvalidated, "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)：端点在打开过程中被移除"},
      {code::kUnsupportedFormat, "AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)：这个端点拒绝了自己的混合格式 FMT。"},
      {code::kDeviceInUse, "AUDCLNT_E_DEVICE_IN_USE (0x8889000A)：端点正被独占占用。"},
      {code::kEndpointCreateFailed, "AUDCLNT_E_ENDPOINT_CREATE_FAILED (0x8889000F)：音频引擎无法为该端点创建客户端"},
      {code::kServiceNotRunning, "AUDCLNT_E_SERVICE_NOT_RUNNING (0x88890010)：PulseAudio 服务没有运行。"},
  };
  for (const auto& c : cases) {
    // The code is found through wrapping; the full text closes the explanation.
    Error e = Errorf("outer: %w", BackendError(c.code, "pa call: detail"));
    // "FMT" stands in for a format text. Among these prefixes only the unsupported-format one
    // contains it, since that is the explanation that has to name what was refused.
    std::string s = explainInitializeError(&e, "FMT");
    EXPECT_TRUE(s.starts_with(c.prefix)) << s;
    EXPECT_TRUE(s.ends_with("原始错误：outer: pa call: detail")) << s;
  }
  // A code without an explanation of its own leaves the error text as it was, with no prefix and
  // no closing line that repeats the original.
  Error plain = BackendError(code::kAccessDenied, "pa: Access denied");
  EXPECT_EQ(explainInitializeError(&plain, "FMT"), "pa: Access denied");
  EXPECT_EQ(CodeOf(Error("no code")), 0u);
}

// GoogleTest creates a new fixture object for every test, so each one starts with its own
// FakeAudio. Tests keep changing fa after the capturer exists, and the capturer sees the change on
// its next call.
class CatalogueTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudio> fa = FakeAudio::Make();
};

// Runs several listings through one capturer, changing the endpoints and defaults in between, so
// it also shows that nothing is kept from an earlier listing.
TEST_F(CatalogueTest, EnumerateNamesAndDefaults) {
  fa->SetEndpoints({ep("a", "Speakers"), ep("b", "Headset"), ep("", "Ghost"), ep("d", "")});
  fa->SetDefaults("b", "d");
  auto c = capturerOn(fa);
  auto list = c->Enumerate();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[3].Name, "<unnamed endpoint #3>");
  EXPECT_EQ((*list)[2].ID, "");
  EXPECT_FALSE((*list)[2].Default);  // an empty ID never matches a default
  EXPECT_TRUE((*list)[1].Default);
  EXPECT_FALSE((*list)[1].DefaultComms);
  EXPECT_TRUE((*list)[3].DefaultComms);

  // Both defaults are now empty while the list still holds an endpoint with an empty ID. A plain
  // comparison of the two would mark that endpoint as the default.
  fa->SetDefaults("", "");
  list = c->Enumerate();
  for (const auto& d : *list) EXPECT_FALSE(d.Default || d.DefaultComms);
  EXPECT_EQ(MatchDevice(*list, "")->Index, 0);

  fa->SetEndpoints({});
  auto empty = c->Enumerate();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameValue(ErrNoActiveEndpoint()));

  // The error is wrapped with the name of the failed call, and its code must survive the wrapping,
  // because the explanation and the report are chosen by code.
  fa->SetEnumError(BackendError(code::kServiceNotRunning, "pa_context_connect: Connection refused"));
  auto failed = c->Enumerate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "pa_context_get_sink_info_list failed: pa_context_connect: Connection refused");
  EXPECT_EQ(CodeOf(failed.error()), code::kServiceNotRunning);
}

// Closing twice succeeds both times, and the backend is gone right after the first call, not only
// when the capturer is destroyed. The calls then differ: Enumerate and Capture say that the
// enumerator is not initialised, while Probe returns the error for no active endpoint.
TEST_F(CatalogueTest, CloseIsFinal) {
  fa->SetEndpoints({ep("a", "Speakers")});
  auto c = capturerOn(fa);
  EXPECT_EQ(fa->LiveBackends(), 1);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(fa->LiveBackends(), 0);
  EXPECT_EQ(c->Enumerate().error().Text(), "capture: device enumerator is not initialised");
  EXPECT_TRUE(c->Probe().error().SameValue(ErrNoActiveEndpoint()));
  auto [res, st] = c->Capture("", std::chrono::seconds(1));
  EXPECT_FALSE(res);
  EXPECT_EQ(st.error().Text(), "capture: device enumerator is not initialised");

  // Makes the factory itself fail. New must return the wrapped error and no capturer.
  fa->SetFactoryError(BackendError(code::kFail, "pa_mainloop_new: out of memory"));
  auto none = New(fa->Factory());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "pa_context_new failed: pa_mainloop_new: out of memory");
}

// The four bad endpoints each fail at a different stage: the client refuses the format, activation
// fails, the format record cannot be read, and the buffer query fails. One bad endpoint must not
// end the round, so five results come back in the order of the listing.
TEST_F(CatalogueTest, ProbeReportsEachEndpoint) {
  auto refuse = ep("r", "Refuses");
  refuse.accept = [](const SampleFormat&) { return false; };
  auto dead = ep("x", "Dead");
  dead.activateErr = BackendError(code::kDeviceInvalidated, "pa_context_get_sink_info_by_name(x): No such entity");
  auto weird = ep("w", "Weird", record(0x55, 2, 48000, 4, 16));
  auto nobuf = ep("n", "NoBuffer");
  nobuf.bufferErr = BackendError(code::kFail, "no attr");
  fa->SetEndpoints({ep("a", "Speakers"), refuse, dead, weird, nobuf});
  auto c = capturerOn(fa);
  auto probes = c->Probe();
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), 5u);
  const auto& p = *probes;
  EXPECT_TRUE(p[0].OK);
  EXPECT_EQ(p[0].String(), "OK    [0] Speakers\n        混合格式: 48000 Hz / 2 ch / 32-bit float");
  EXPECT_FALSE(p[1].OK);
  EXPECT_TRUE(p[1].Err.starts_with("AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)：这个端点拒绝了自己的混合格式 48000 Hz / 2 ch / 32-bit float。"))
      << p[1].Err;
  EXPECT_EQ(p[2].Err, "pa_context_get_sink_info_by_name 失败: pa_context_get_sink_info_by_name(x): No such entity");
  // Activation failed before any format could be read, so the format fields keep their zeros.
  EXPECT_EQ(p[2].SampleRate, 0);
  // An unreadable mix format leaves the format fields at 0 and prints no format line.
  EXPECT_EQ(p[3].SampleRate, 0);
  EXPECT_EQ(p[3].String().find("\n        混合格式: "), std::string::npos);
  EXPECT_EQ(p[4].Err, "pa_stream_get_buffer_attr 失败: no attr");
  // The failed probes must give up their clients as well as the one that succeeded.
  EXPECT_EQ(fa->LiveClients(), 0);
  EXPECT_EQ(fa->Started(), 0);  // a probe never starts a client
}

TEST_F(CatalogueTest, EndpointsAreFoundAgainByID) {
  fa->SetEndpoints({ep("a", "Alpha"), ep("b", "Beta")});
  auto c = capturerOn(fa);
  auto list = c->Enumerate();
  ASSERT_TRUE(list);
  // A new endpoint appears in front: positions shift, IDs do not.
  fa->SetEndpoints({ep("n", "New"), ep("a", "Alpha"), ep("b", "Beta")});
  // The old listing has this endpoint at position 1 and the new one at position 2. Using the
  // remembered position would activate "a", and the check of the activated IDs would show it.
  auto p = c->ProbeDevice((*list)[1]);
  EXPECT_TRUE(p.OK) << p.Err;
  EXPECT_EQ(fa->Activated(), std::vector<std::string>{"b"});
  // Gone: the endpoint is not replaced by whatever now sits at its position.
  fa->SetEndpoints({ep("a", "Alpha"), ep("z", "Zeta")});
  p = c->ProbeDevice((*list)[1]);
  EXPECT_FALSE(p.OK);
  EXPECT_EQ(p.Err, "capture: endpoint \"b\" is no longer active (have 2)");
  // Without an ID the position is all there is.
  Device noID;
  // With two endpoints the valid positions are 0 and 1, so 2 is the first one past the end. -1
  // checks the lower bound, which an unchecked conversion to an unsigned position would turn into
  // a huge number.
  noID.Index = 2;
  EXPECT_EQ(c->ProbeDevice(noID).Err, "capture: endpoint index 2 out of range (have 2)");
  noID.Index = -1;
  EXPECT_EQ(c->ProbeDevice(noID).Err, "capture: endpoint index -1 out of range (have 2)");
}

// With a blank name the console default comes first, then the communications default, then the
// rest in listing order. With a name the match comes first and the others simply follow in listing
// order, the defaults gaining no precedence: "D" gives d a b c. The two endpoints without an ID
// must both stay in the list, so an empty ID must not count as a duplicate.
TEST_F(CatalogueTest, TryOrder) {
  fa->SetEndpoints({ep("a", "A"), ep("b", "B"), ep("c", "C"), ep("d", "D"), ep("", "E"), ep("", "F")});
  fa->SetDefaults("c", "b");
  auto c = capturerOn(fa);
  auto ids = [](const std::vector<Device>& l) {
    std::string s;
    // Endpoints without an ID are shown by position, otherwise the last two could not be told
    // apart in the result.
    for (const auto& d : l) s += (d.ID.empty() ? "#" + std::to_string(d.Index) : d.ID) + " ";
    return s;
  };
  EXPECT_EQ(ids(*c->candidateDevices("")), "c b a d #4 #5 ");
  EXPECT_EQ(ids(*c->candidateDevices("D")), "d a b c #4 #5 ");
  // A name that matches nothing is an error and does not fall back to the default endpoint.
  auto named = c->candidateDevices("nothing");
  ASSERT_FALSE(named);
  EXPECT_TRUE(Is(named.error(), ErrNoMatchingEndpoint()));
}

TEST_F(CatalogueTest, FreshDefaultJoinsTheTryOrder) {
  // The default endpoint moves between the listing and the fresh read.
  struct movingBackend : Backend {
    std::unique_ptr<Backend> inner;
    // Counts the questions for the console default. The first, asked during the listing, is
    // answered with "c" and the later ones with "d", while the communications default stays "b"
    // from the inner backend.
    int consoleReads = 0;
    cw::Result<std::vector<EndpointEntry>> EnumRenderEndpoints() override { return inner->EnumRenderEndpoints(); }
    cw::Result<std::string> DefaultEndpointID(Role r) override {
      if (r == Role::Console) return ++consoleReads == 1 ? std::string("c") : std::string("d");
      return inner->DefaultEndpointID(r);
    }
    cw::Result<std::unique_ptr<AudioClient>> Activate(size_t p) override { return inner->Activate(p); }
  };
  fa->SetEndpoints({ep("a", "A"), ep("b", "B"), ep("c", "C"), ep("d", "D")});
  fa->SetDefaults("c", "b");
  auto mb = std::make_unique<movingBackend>();
  mb->inner = std::move(*fa->Factory()());
  loopbackCapturer c(std::move(mb));
  auto list = c.candidateDevices("");
  ASSERT_TRUE(list);
  std::string order;
  for (const auto& d : *list) order += d.ID;
  // c and b were marked as defaults in the listing, d comes next as the default of the fresh read,
  // and a is what remains. No endpoint is listed twice although d was already in the listing.
  EXPECT_EQ(order, "cbda");
}

TEST_F(CatalogueTest, OpenFirstEndpointSkipsAndExplains) {
  auto broken = [](std::string id, std::string name, std::string why) {
    auto e = ep(std::move(id), std::move(name));
    e.activateErr = BackendError(code::kFail, std::move(why));
    return e;
  };
  // The two-line error shows the difference between the two texts made from it: the session's note
  // keeps the whole of it, while endpointFailures keeps only the first line as the reason.
  fa->SetEndpoints({broken("a", "HDMI", "gone\nsecond line"), ep("b", "Speakers")});
  fa->SetDefaults("a", "a");
  auto c = capturerOn(fa);
  std::vector<loopbackCapturer::skippedEndpoint> skipped;
  auto s = c->openFirstEndpoint("", &skipped);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->dev.ID, "b");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ((*s)->note(skipped),
            "端点 [0] HDMI 打不开，已改用 [1] Speakers：\n"
            "  - [0] HDMI：pa_context_get_sink_info_by_name 失败: gone\nsecond line\n");
  auto failures = endpointFailures(skipped);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Reason, "pa_context_get_sink_info_by_name 失败: gone");
  // Ends the session now. The result object lives until the end of the test, so its client would
  // otherwise still be counted by the LiveClients check at the end.
  s->reset();

  fa->SetEndpoints({broken("a", "A", "one"), broken("b", "B", "two"), broken("c", "C", "three")});
  // The list of skipped endpoints is optional. When no endpoint opens, the error is that of the
  // first one tried, followed by the number of the others: three failed, so two others.
  auto all = c->openFirstEndpoint("", nullptr);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(),
            "pa_context_get_sink_info_by_name 失败: one\n（另外 2 个端点也打不开，用 cobblewisp devices --probe 看全部）");
  fa->SetEndpoints({broken("a", "A", "one")});
  EXPECT_EQ(c->openFirstEndpoint("", nullptr).error().Text(), "pa_context_get_sink_info_by_name 失败: one");
  EXPECT_EQ(fa->LiveClients(), 0);
}

// The first endpoint's own format is 44.1 kHz, but it accepts only 48 kHz stereo float, which is
// the first fallback entry. The session must then describe the accepted format and not the
// endpoint's own, because the packets are read by mix and bytesPer, here 2 * 4 = 8 bytes a frame.
TEST_F(CatalogueTest, FormatFallback) {
  auto picky = ep("p", "Picky", buildFormat(44100, 2, 32, true));
  picky.accept = [](const SampleFormat& f) { return f.SampleRate == 48000 && f.Channels == 2 && f.Float; };
  fa->SetEndpoints({picky});
  auto c = capturerOn(fa);
  auto s = c->openEndpoint((*c->Enumerate())[0]);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->acceptedAlt);
  EXPECT_EQ((*s)->mix, (SampleFormat{0xFFFE, 48000, 2, 32, true, true}));
  EXPECT_EQ((*s)->bytesPer, 8);
  EXPECT_EQ((*s)->negotiated, buildFormat(48000, 2, 32, true));
  // The note also reports a changed format when no endpoint was skipped.
  EXPECT_EQ((*s)->note({}),
            "端点 [0] Picky 拒绝了自己的混合格式，改用 48000 Hz / 2 ch / 32-bit IEEE float (tag=0xFFFE, "
            "WAVE_FORMAT_EXTENSIBLE) 打开成功。\n");
  s->reset();

  // A 96 kHz format with 6 channels has the longest fallback list, eight entries, which is the
  // number the error text must give.
  auto never = ep("n", "Never", buildFormat(96000, 6, 32, true));
  never.accept = [](const SampleFormat&) { return false; };
  fa->SetEndpoints({never});
  auto refused = c->openEndpoint((*c->Enumerate())[0]);
  ASSERT_FALSE(refused);
  const std::string& t = refused.error().Text();
  EXPECT_TRUE(t.starts_with("pa_stream_connect_record(shared/loopback) failed: AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)："
                            "这个端点拒绝了自己的混合格式 96000 Hz / 6 ch / 32-bit IEEE float (tag=0xFFFE, WAVE_FORMAT_EXTENSIBLE)。"))
      << t;
  EXPECT_TRUE(t.ends_with("原始错误：fake: format refused\n  已另外试过 8 种常见格式（48k/44.1k 立体声、单声道等），全部被该端点拒绝"))
      << t;
  EXPECT_EQ(fa->InitializeAttempts().size(), 1u + 1u + 9u);  // picky: mix + first fallback; never: mix + 8

  // A mix format that cannot be read is never handed to the client: only
  // the fallback formats are tried.
  auto unreadable = ep("u", "Unreadable", record(0x55, 2, 48000, 4, 16));
  fa->SetEndpoints({unreadable});
  auto before = fa->InitializeAttempts().size();
  auto u = c->openEndpoint((*c->Enumerate())[0]);
  ASSERT_TRUE(u);
  EXPECT_TRUE((*u)->acceptedAlt);
  // One more attempt means that the first fallback was accepted and that the unreadable record was
  // not tried before it.
  EXPECT_EQ(fa->InitializeAttempts().size(), before + 1);
  EXPECT_EQ((*u)->mix.Channels, 2);
}

// One-shot recording.
class RecordingTest : public CatalogueTest {
 protected:
  // Every recording test starts with one working stereo float endpoint that is the default for
  // both roles. It is also called by hand where a test replaces fa.
  void SetUp() override {
    fa->SetEndpoints({ep("a", "Speakers")});
    fa->SetDefaults("a", "a");
  }
  FakePacket tone(uint32_t frames, float v, uint32_t flags = 0) {
    FakePacket p;
    p.frames = frames;
    p.flags = flags;
    // Two floats per frame, to agree with the stereo endpoint of SetUp. Another channel count
    // would make the data disagree with the frame count.
    p.data = testing::FloatBytes(std::vector<float>(frames * 2, v));
    return p;
  }
};

// Five packets of 480 frames make exactly the 2400 frames of 50 ms at 48 kHz, so the recording
// ends with the last one. One packet covers 960 interleaved samples, which is why the checks look
// at multiples of 960.
TEST_F(RecordingTest, CollectsPacketsIntoTheResult) {
  fa->Push(tone(480, 0.5f));
  fa->Push(tone(480, 0.25f, kFlagSilent));
  fa->Push(tone(480, 0.5f, kFlagDataDiscontinuity | kFlagTimestampError));
  FakePacket gap = tone(480, 0.5f);
  gap.nullData = true;
  fa->Push(gap);
  fa->Push(tone(480, -1.0f));
  auto c = capturerOn(fa);
  auto [res, st] = c->Capture("", std::chrono::milliseconds(50));  // 2400 frames
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Frames, 2400);
  EXPECT_EQ(res->PCM.size(), 4800u);
  EXPECT_EQ(res->Packets, 5);
  // The packet without data is written as zeros like the flagged one, but it does not count as a
  // silent packet.
  EXPECT_EQ(res->SilentPackets, 1);
  EXPECT_EQ(res->Discontinuities, 2);
  EXPECT_EQ(res->PCM[0], 16384);
  EXPECT_EQ(res->PCM[960], 0);       // silent-flagged
  EXPECT_EQ(res->PCM[3 * 960], 0);   // no data
  EXPECT_EQ(res->PCM[4 * 960], -32768);
  EXPECT_EQ(res->Duration.ns, 50000000);
  // The last packet holds -1.0, stored as -32768. The peak is taken from the magnitude relative to
  // 32768, so it is exactly 1.0 although the largest positive sample is only 16384.
  EXPECT_DOUBLE_EQ(res->Peak, 1.0);
  EXPECT_FALSE(res->Silent);
  EXPECT_EQ(res->SampleRate, 48000);
  EXPECT_EQ(res->Device.ID, "a");
  EXPECT_EQ(fa->Started(), 1);
  EXPECT_EQ(fa->Stopped(), 1);
  EXPECT_EQ(fa->LiveClients(), 0);
}

TEST_F(RecordingTest, DurationChecks) {
  auto c = capturerOn(fa);
  auto [r0, s0] = c->Capture("", cw::Duration(0));
  EXPECT_FALSE(r0);
  EXPECT_EQ(s0.error().Text(), "capture: duration must be positive, got 0s");
  auto [r1, s1] = c->Capture("", std::chrono::milliseconds(-1500));
  EXPECT_EQ(s1.error().Text(), "capture: duration must be positive, got -1.5s");
  // A target of 0 frames polls nothing.
  auto [r2, s2] = c->Capture("", cw::Duration(1000));
  // 1000 ns at 48 kHz is 0.048 of a frame, so the target is 0. That is a success with an empty
  // recording, which counts as silent, and not an error like a duration of zero.
  ASSERT_TRUE(s2);
  EXPECT_EQ(r2->Frames, 0);
  EXPECT_TRUE(r2->Silent);
  EXPECT_EQ(r2->PaddingSpins, 0);
  auto [r3, s3] = c->Capture("nothing", std::chrono::seconds(1));
  EXPECT_FALSE(r3);
  EXPECT_TRUE(Is(s3.error(), ErrNoMatchingEndpoint()));
}

// Each row makes the capture fail at another step, and the frames column says how much must
// survive. Only a loss of the endpoint is reworded as an invalidation; other codes keep the name
// of the failed call in front.
TEST_F(RecordingTest, FailuresKeepThePartialResult) {
  struct Case {
    const char* what;
    std::function<void(FakeAudio&)> script;
    std::string err;
    int64_t frames;
  } cases[] = {
      {"start",
       [](FakeAudio& f) {
         // Takes the place of the endpoint from SetUp. It opens normally and fails only when
         // started, so a recording comes back with its format filled in but no samples.
         auto e = ep("a", "Speakers");
         e.startErr = BackendError(code::kServiceNotRunning, "pa_stream_cork: Connection terminated");
         f.SetEndpoints({e});
       },
       "pa_stream_cork(0) failed: AUDCLNT_E_SERVICE_NOT_RUNNING (0x88890010)：PulseAudio 服务没有运行。", 0},
      {"lost at the size query",
       [this](FakeAudio& f) {
         // A good packet comes before the loss, so its 480 frames must still be in the result.
         f.Push(tone(480, 0.5f));
         FakePacket p;
         p.sizeErr = BackendError(code::kDeviceInvalidated, "stream on speakers.monitor: Entity killed");
         f.Push(p);
       },
       "capture: endpoint invalidated during capture (device removed or default device changed): stream on "
       "speakers.monitor: Entity killed",
       480},
      {"lost at the buffer",
       [](FakeAudio& f) {
         FakePacket p;
         p.frames = 480;
         p.bufferErr = BackendError(code::kDeviceInvalidated, "killed");
         f.Push(p);
       },
       "capture: endpoint invalidated during capture (device removed or default device changed): killed", 0},
      {"other buffer error",
       [](FakeAudio& f) {
         FakePacket p;
         p.frames = 480;
         p.bufferErr = BackendError(code::kFail, "bad");
         f.Push(p);
       },
       "pa_stream_peek failed: bad", 0},
      {"size error",
       [](FakeAudio& f) {
         FakePacket p;
         p.sizeErr = BackendError(code::kServiceNotRunning, "pa_context: Connection terminated");
         f.Push(p);
       },
       "pa_stream_readable_size failed: pa_context: Connection terminated", 0},
      {"release",
       [this](FakeAudio& f) {
         // The samples are copied before the packet is released, so a failed release loses nothing
         // and the 480 frames count.
         auto p = tone(480, 0.5f);
         p.releaseErr = BackendError(code::kFail, "drop");
         f.Push(p);
       },
       "pa_stream_drop failed: drop", 480},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh script, since packets and counters would otherwise carry over. The
    // new fa has no endpoints yet, hence the SetUp call before the row's own script runs.
    fa = FakeAudio::Make();
    SetUp();
    c.script(*fa);
    auto cap = capturerOn(fa);
    auto [res, st] = cap->Capture("", std::chrono::seconds(1));
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Text().starts_with(c.err)) << c.what << ": " << st.error().Text();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->Device.ID, "a");
    EXPECT_EQ(res->Channels, 2);
    EXPECT_EQ(int64_t(res->PCM.size()), c.frames * 2) << c.what;
    // The wall clock is filled in only when the polling loop ends normally, so a partial recording
    // has 0 here and must not be used to work out a rate.
    EXPECT_EQ(res->Wall.ns, 0) << c.what;
    EXPECT_EQ(fa->LiveClients(), 0) << c.what;
    // Starts and stops must balance on every failure path, including the one where the start
    // itself fails.
    EXPECT_EQ(fa->Stopped(), fa->Started()) << c.what;
  }
}

TEST_F(RecordingTest, NoteGoesToStandardError) {
  auto bad = ep("x", "Broken");
  bad.activateErr = BackendError(code::kFail, "nope");
  fa->SetEndpoints({bad, ep("a", "Speakers")});
  // Makes the broken endpoint the first one tried. The capture still succeeds on the second, and
  // the switch is told only by the note.
  fa->SetDefaults("x", "");
  fa->Push(tone(480, 0.5f));
  auto c = capturerOn(fa);
  ::testing::internal::CaptureStderr();
  auto [res, st] = c->Capture("", std::chrono::milliseconds(10));
  // The captured text is fetched before the first ASSERT. A failing ASSERT leaves the test at
  // once, and standard error would then stay redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st);
  EXPECT_EQ(err, "[capture] 注意：端点 [0] Broken 打不开，已改用 [1] Speakers：\n"
                 "  - [0] Broken：pa_context_get_sink_info_by_name 失败: nope\n");
}

// A loaded machine finds the next packet ready every time it asks: the
// recording still ends at its length instead of draining for ever.
TEST_F(RecordingTest, EndlessPacketsEndAtTheTarget) {
  fa->PushEndless(tone(480, 0.5f), 20000);  // over 3 minutes of audio
  auto c = capturerOn(fa);
  auto [res, st] = c->Capture("", std::chrono::milliseconds(1500));
  ASSERT_TRUE(st) << st.error().Text();
  // 1.5 s at 48 kHz is 72000 frames, which is 150 packets of 480. Of the 20000 packets 19850
  // should be left, and the last check allows for a few being fetched ahead.
  EXPECT_EQ(res->Frames, 72000);
  EXPECT_EQ(res->Packets, 150);
  EXPECT_GT(fa->EndlessLeft(), 19000);
}

// Appending packet after packet grows the list geometrically: a room of
// exactly one more packet would copy the whole recording every time.
TEST(Convert, AppendPacketGrowsGeometrically) {
  const SampleFormat f{3, 48000, 2, 32, true, false};
  // 960 floats are 480 stereo frames, one packet as the call below passes it.
  const auto data = testing::FloatBytes(std::vector<float>(960, 0.25f));
  std::vector<int16_t> out;
  int growths = 0;
  for (int i = 0; i < 2000; ++i) {
    const size_t before = out.capacity();
    appendPacket(out, data.data(), data.size(), 960, 480, 8, f);
    if (out.capacity() != before) growths++;
  }
  EXPECT_EQ(out.size(), 2000u * 960);
  // The list grows to 2000 times its first size. Growing by half each time takes about 19 steps
  // and doubling about 11, so 40 leaves room for either, while making room for one packet at a
  // time would take 2000.
  EXPECT_LT(growths, 40);
}

TEST_F(RecordingTest, AbsurdFormatsReserveBoundedMemory) {
  // Eight channels at 4 GHz for a year must not reserve the whole target.
  auto huge = ep("a", "Huge", buildFormat(4000000000LL, 8, 16, false));
  fa->SetEndpoints({huge});
  FakePacket p;
  p.frames = 1;
  // One frame of 8 channels at 2 bytes each. Every byte is 1, so every sample reads as 0x0101.
  p.data.assign(8 * 2, 1);
  fa->Push(p);
  FakePacket lost;
  // The loss ends the capture after a single frame, as a target of a whole year would otherwise
  // keep it polling.
  lost.sizeErr = BackendError(code::kDeviceInvalidated, "gone");
  fa->Push(lost);
  auto c = capturerOn(fa);
  auto [res, st] = c->Capture("", std::chrono::hours(24 * 365));
  ASSERT_FALSE(st);
  ASSERT_TRUE(res);
  // The full target would be about 1.3e17 frames, or 1e18 samples. The amount reserved ahead is
  // capped at 2^24 samples, about 32 MiB, and a longer recording has to grow as it goes.
  EXPECT_LE(res->PCM.capacity(), size_t(kMaxReserveSamples));
  EXPECT_EQ(res->PCM, std::vector<int16_t>(8, 0x0101));
}

// Compares the whole report in its order: box, endpoint list, error, tips. The second endpoint has
// two failures, and the later reason is the one printed under it.
TEST(Report, DeviceListWithFailures) {
  auto list = devs({{"a", "Speakers (Realtek(R) Audio)"}, {"b", "HDMI"}}, 0);
  list[0].DefaultComms = true;
  std::vector<EndpointFailure> failures = {{list[1], "first"}, {list[1], "last wins"}};
  Error err("pa_stream_connect_record(shared/loopback) failed: x");
  std::ostringstream w;
  PrintEndpointFailureReport(w, list, failures, &err);
  // The tips are printed on their own first, so the comparison shows that the report ends with the
  // same text without repeating it here.
  std::ostringstream tips;
  PrintTroubleshooting(tips);
  std::string bar;
  for (int i = 0; i < 66; ++i) bar += "═";
  EXPECT_EQ(w.str(), "\n╔" + bar + "╗\n║  音频采集无法启动：现在收不到任何系统声音，识别不会有结果        ║\n╚" + bar +
                         "╝\n\n这台机器上的播放端点：\n"
                         "  [0] Speakers (Realtek(R) Audio) [默认] [默认通讯]\n"
                         "  [1] HDMI  —— 打不开\n"
                         "       原因：last wins\n"
                         "\n程序报的错：\n  pa_stream_connect_record(shared/loopback) failed: x\n" +
                         tips.str());
  EXPECT_TRUE(tips.str().starts_with("\n按顺序试这几件事（每改一项就重跑一次）：\n  1. 关掉该播放设备的“音频增强 / 音效”："));
  EXPECT_TRUE(tips.str().ends_with(
      "\n诊断命令：\n  cobblewisp devices --probe       逐个端点试开一次，看谁可用、各自的混合格式\n"
      "  cobblewisp capture --seconds 3 --out test.wav --device \"<名字片段>\"\n"));
  EXPECT_EQ(TroubleshootingTips().size(), 7u);
  EXPECT_NE(tips.str().find("\n  7. 实在不行就用虚拟声卡兜底："), std::string::npos);
}

// An unmatched name is a problem with the argument, not with a device. The box therefore has a
// neutral headline, the tips are left out, and the closing example offers a fragment taken from
// the first endpoint's name, "Realtek".
TEST(Report, NoMatchAndNoEndpoints) {
  auto list = devs({{"a", "Speakers (Realtek(R) Audio)"}});
  Error noMatch = Errorf("%w: %q", ErrNoMatchingEndpoint(), "xyz");
  std::ostringstream w;
  PrintEndpointFailureReport(w, list, {}, &noMatch);
  const std::string s = w.str();
  EXPECT_NE(s.find("║  音频采集无法启动                                                ║\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\n程序报的错：\n  capture: no render endpoint matches the given name: \"xyz\"\n"
                          "\n--device 没有匹配到任何端点。用上面列出的名字（或它的一部分，不区分大小写）重试，\n"
                          "例如：cobblewisp capture --seconds 3 --out test.wav --device \"Realtek\"\n"))
      << s;
  EXPECT_EQ(s.find("按顺序试这几件事"), std::string::npos);

  // With neither endpoints nor an error the section for the error is dropped, and the tips are
  // printed because a null error counts as a device problem.
  std::ostringstream e;
  PrintEndpointFailureReport(e, {}, {}, nullptr);
  EXPECT_NE(e.str().find("现在收不到任何系统声音"), std::string::npos);
  EXPECT_NE(e.str().find("\n这台机器上没有任何活动的播放端点（PulseAudio sink）。\n"), std::string::npos);
  EXPECT_EQ(e.str().find("程序报的错"), std::string::npos);
  EXPECT_NE(e.str().find("按顺序试这几件事"), std::string::npos);
}

// No server to ask: the report says so first, not that the machine has no
// playback endpoint (the list is empty only because nothing could be asked).
TEST(Report, AnUnreachableSoundServerIsTheHeadline) {
  // Covers both ways of not reaching the server: a refused connection, wrapped once so that its
  // code has to be found through the chain, and a timeout given directly. Only the first row names
  // a server.
  const struct {
    const char* server;
    Error err;
  } cases[] = {
      {"unix:/nowhere/native",
       Errorf("pa_context_get_sink_info_list failed: %w",
              BackendError(code::kServiceNotRunning, "pa_context_connect: Connection refused"))},
      {"", BackendError(code::kTimeout, "pa_context_connect: no answer from the audio server within 5s")},
  };
  for (const auto& c : cases) {
    cw::testing::ScopedEnv env("PULSE_SERVER", c.server);
    std::ostringstream w;
    PrintEndpointFailureReport(w, {}, {}, &c.err);
    const std::string s = w.str();
    const std::string head = "║  音频采集无法启动：连不上声音服务器，收不到任何系统声音          ║\n";
    ASSERT_NE(s.find(head), std::string::npos) << s;
    // The cause follows the box directly, where the endpoint list would otherwise be, and the
    // program's own error comes after it.
    const std::string cause = "\n连不上声音服务器（PulseAudio，或 PipeWire 的 pipewire-pulse），所以既列不出也打不开任何播放端点。\n"
                              "\n程序报的错：\n  " + c.err.Text() + "\n";
    EXPECT_NE(s.find("╝\n" + cause), std::string::npos) << s;  // right below the box
    EXPECT_EQ(s.find("没有任何活动的播放端点"), std::string::npos) << s;
    const std::string choice = std::string("\n要连的服务器由 PULSE_SERVER=") + c.server + " 指定（不设它就连默认的声音服务器）。\n";
    // Compares two truth values: the line about PULSE_SERVER must be there when the variable names
    // a server and absent when it is empty.
    EXPECT_EQ(s.find(choice) != std::string::npos, *c.server != 0) << s;
    EXPECT_NE(s.find("按顺序试这几件事"), std::string::npos);
  }
}

}  // namespace
}  // namespace cw::capture
