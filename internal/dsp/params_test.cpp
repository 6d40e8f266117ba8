#include "internal/dsp/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace cw::dsp {
namespace {

constexpr const char* kDefaultDoc =
    R"({"algorithm":"mel-goertzel-v2","version":3,"sampleRate":48000,"frameSize":1024,"hopSize":256,)"
    R"("window":"hann-periodic","melBands":64,"fMinHz":40,"fMaxHz":16000,"windowFrames":32,)"
    R"("norm":"mean-subtract+l2","logFloorDb":-20,"floorMode":"window-relative","noise":{"method":"subtract",)"
    R"("highPassHz":120,"overSubtract":1.5,"gainFloorDb":-8,"mix":1,"adaptiveGate":true,"gateMarginDb":4,)"
    R"("gateFloorDbfs":-70}})";

constexpr const char* kDefaultIndented = R"({
  "algorithm": "mel-goertzel-v2",
  "version": 3,
  "sampleRate": 48000,
  "frameSize": 1024,
  "hopSize": 256,
  "window": "hann-periodic",
  "melBands": 64,
  "fMinHz": 40,
  "fMaxHz": 16000,
  "windowFrames": 32,
  "norm": "mean-subtract+l2",
  "logFloorDb": -20,
  "floorMode": "window-relative",
  "noise": {
    "method": "subtract",
    "highPassHz": 120,
    "overSubtract": 1.5,
    "gainFloorDb": -8,
    "mix": 1,
    "adaptiveGate": true,
    "gateMarginDb": 4,
    "gateFloorDbfs": -70
  }
})";

// The stored-document reader's view: the members by key, noise as raw text.
ParamDoc readDoc(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value());
  ParamDoc d;
  json::Decoder dec(*v);
  dec.Get("algorithm", d.Algorithm).Get("version", d.Version).Get("sampleRate", d.SampleRate);
  dec.Get("frameSize", d.FrameSize).Get("hopSize", d.HopSize).Get("window", d.Window);
  dec.Get("melBands", d.MelBands).Get("fMinHz", d.FMinHz).Get("fMaxHz", d.FMaxHz);
  dec.Get("windowFrames", d.WindowFrames).Get("norm", d.Norm).Get("logFloorDb", d.LogFloorDB);
  dec.Get("floorMode", d.FloorMode);
  EXPECT_TRUE(dec.Ok());
  const json::Value* n = v->Find("noise");
  EXPECT_NE(n, nullptr);
  if (n) d.Noise = n->Raw();
  return d;
}

// Parameters rebuilt from a stored document (FrameGateDB absent, so 0).
Params rebuild(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value());
  Params q;
  int64_t sr = 0, fs = 0, hs = 0, mb = 0, wf = 0;
  double fmin = 0, fmax = 0;
  json::Decoder dec(*v);
  dec.Get("sampleRate", sr).Get("frameSize", fs).Get("hopSize", hs).Get("melBands", mb);
  dec.Get("fMinHz", fmin).Get("fMaxHz", fmax).Get("windowFrames", wf);
  q.SampleRate = int(sr);
  q.FrameSize = int(fs);
  q.HopSize = int(hs);
  q.MelBands = int(mb);
  q.FMinHz = int(fmin);
  q.FMaxHz = int(fmax);
  q.WindowFrames = int(wf);
  q.Noise = NoiseParams{};
  dec.With("noise", json::Value::Type::Object, [&](const json::Value& nv) {
    json::Decoder nd(nv);
    nd.Get("method", q.Noise.Method).Get("highPassHz", q.Noise.HighPassHz);
    nd.Get("overSubtract", q.Noise.OverSubtract).Get("gainFloorDb", q.Noise.GainFloorDB);
    nd.Get("mix", q.Noise.Mix).Get("adaptiveGate", q.Noise.AdaptiveGate);
    nd.Get("gateMarginDb", q.Noise.GateMarginDB).Get("gateFloorDbfs", q.Noise.GateFloorDBFS);
    return nd.status();
  });
  EXPECT_TRUE(dec.Ok());
  return q;
}

TEST(Params, DefaultDocumentAndFingerprintAreByteExact) {
  const Params p = DefaultParams();
  ASSERT_TRUE(p.Validate());
  auto doc = p.compactDoc();
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, kDefaultDoc);
  EXPECT_EQ(doc->size(), 398u);
  auto fp = p.Fingerprint();
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, "72e42385c4607a7209115b04b8d201763b8713c8e83373ea1770937085efd8a1");
  EXPECT_EQ(*fp, Sha256Hex(kDefaultDoc));
  auto ind = p.ParamJSON();
  ASSERT_TRUE(ind);
  EXPECT_EQ(*ind, kDefaultIndented);
  EXPECT_EQ(ind->size(), 506u);
}

TEST(Params, DerivedSizes) {
  const Params p = DefaultParams();
  EXPECT_EQ(p.Dim(), 2048);
  EXPECT_DOUBLE_EQ(p.HopDurationS(), 256.0 / 48000);
  EXPECT_DOUBLE_EQ(p.PatchDurationS(), 8960.0 / 48000);
  EXPECT_EQ(p.FrameCount(1023), 0);
  EXPECT_EQ(p.FrameCount(1024), 1);
  EXPECT_EQ(p.FrameCount(1279), 1);
  EXPECT_EQ(p.FrameCount(1280), 2);
  Params z = p;
  z.WindowFrames = 0;
  EXPECT_EQ(z.PatchDurationS(), 0);
}

TEST(Params, MethodAliases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"0", "off"},           {"off", "off"},         {"none", "off"},         {"false", "off"},
               {"1", "subtract"},      {"on", "subtract"},     {"sub", "subtract"},     {"true", "subtract"},
               {"noise", "subtract"},  {"spectral", "subtract"}, {"subtract", "subtract"}, {"hp", "highpass"},
               {"highpass", "highpass"}, {"high-pass", "highpass"}, {"high_pass", "highpass"},
               {"HighPass", "HighPass"}, {" off", " off"},     {"", ""}};
  for (auto& c : cases) EXPECT_EQ(NormalizeNoiseMethod(c.in), c.want) << c.in;
}

TEST(Params, WithDefaultsReplacesZerosOnly) {
  NoiseParams z;
  NoiseParams e = z.withDefaults();
  NoiseParams d = DefaultNoiseParams();
  EXPECT_EQ(e.Method, "subtract");
  EXPECT_EQ(e.HighPassHz, d.HighPassHz);
  EXPECT_EQ(e.OverSubtract, d.OverSubtract);
  EXPECT_EQ(e.GainFloorDB, d.GainFloorDB);
  EXPECT_EQ(e.Mix, d.Mix);
  EXPECT_EQ(e.FrameGateDB, d.FrameGateDB);
  EXPECT_EQ(e.GateMarginDB, d.GateMarginDB);
  EXPECT_EQ(e.GateFloorDBFS, d.GateFloorDBFS);
  EXPECT_FALSE(e.AdaptiveGate);
  EXPECT_TRUE(z.Enabled());

  NoiseParams m;
  m.Method = "hp";
  m.HighPassHz = -0.0;
  m.Mix = std::nan("");
  m.GateMarginDB = 0.25;
  e = m.withDefaults();
  EXPECT_EQ(e.Method, "highpass");
  EXPECT_EQ(e.HighPassHz, 120);
  EXPECT_TRUE(std::isnan(e.Mix));
  EXPECT_EQ(e.GateMarginDB, 0.25);

  NoiseParams off;
  off.Method = "none";
  EXPECT_FALSE(off.Enabled());
}

TEST(Params, NoiseValidationOrderAndTexts) {
  auto with = [](auto f) {
    NoiseParams n = DefaultNoiseParams();
    f(n);
    return n;
  };
  struct {
    NoiseParams n;
    const char* want;  // "" = valid
  } cases[] = {
      {with([](NoiseParams& n) { n = NoiseParams{}; n.HighPassHz = 30000; n.Mix = 7; }), ""},
      {with([](NoiseParams& n) { n.Method = "HighPass"; n.HighPassHz = -1; }),
       "未知的环境音过滤方式 \"HighPass\"（可选 off / highpass / subtract）"},
      {with([](NoiseParams& n) { n.Method = " off"; }), "未知的环境音过滤方式 \" off\"（可选 off / highpass / subtract）"},
      {with([](NoiseParams& n) { n.Method = "off"; n.HighPassHz = 24000; n.OverSubtract = 99; }),
       "高通截止频率必须在 [0, 24000) Hz 之间，当前 24000"},
      {with([](NoiseParams& n) { n.HighPassHz = -0.5; n.OverSubtract = 0; }),
       "高通截止频率必须在 [0, 24000) Hz 之间，当前 -0.5"},
      {with([](NoiseParams& n) { n.OverSubtract = 0; n.GainFloorDB = -99; }), "噪声过减系数应在 0.1-20 之间，当前 0"},
      {with([](NoiseParams& n) { n.OverSubtract = 20.5; }), "噪声过减系数应在 0.1-20 之间，当前 20.5"},
      {with([](NoiseParams& n) { n.GainFloorDB = 0.5; n.Mix = 2; }), "单频点增益下限应在 -60-0 dB 之间，当前 0.5"},
      {with([](NoiseParams& n) { n.Method = "hp"; n.OverSubtract = 0; n.GainFloorDB = 5; n.Mix = 1.5; }),
       "干湿比应在 [0, 1] 之间，当前 1.5"},
      {with([](NoiseParams& n) { n.Mix = -0.25; n.GateMarginDB = 99; }), "干湿比应在 [0, 1] 之间，当前 -0.25"},
      {with([](NoiseParams& n) { n.AdaptiveGate = false; n.GateMarginDB = 99; n.GateFloorDBFS = 5; }), ""},
      {with([](NoiseParams& n) { n.GateMarginDB = 40.5; n.GateFloorDBFS = 5; }),
       "自适应门限余量应在 0-40 dB 之间，当前 40.5"},
      {with([](NoiseParams& n) { n.GateFloorDBFS = -121; }), "自适应门限下限应在 -120-0 dBFS 之间，当前 -121"},
      {with([](NoiseParams& n) { n.GateFloorDBFS = 1e6; }), "自适应门限下限应在 -120-0 dBFS 之间，当前 1e+06"},
      {with([](NoiseParams& n) { n.GainFloorDB = 0; n.Mix = 0; n.GateMarginDB = 0; n.GateFloorDBFS = 0; }), ""},
      {with([](NoiseParams& n) { n.OverSubtract = std::nan(""); n.FrameGateDB = 1e9; }), ""},
  };
  for (auto& c : cases) {
    auto st = c.n.Validate();
    if (*c.want == 0) {
      EXPECT_TRUE(st) << c.n.Method << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  NoiseParams hp = DefaultNoiseParams();
  hp.Method = "highpass";
  hp.OverSubtract = 0;
  EXPECT_TRUE(hp.Validate());
  EXPECT_EQ(hp.withDefaults().OverSubtract, 1.5);
}

TEST(Params, ValidationOrderAndTexts) {
  auto with = [](auto f) {
    Params p = DefaultParams();
    f(p);
    return p;
  };
  struct {
    Params p;
    const char* want;
  } cases[] = {
      {with([](Params& p) { p.SampleRate = 0; p.FrameSize = 3; }), "采样率必须为正数，当前 0"},
      {with([](Params& p) { p.FrameSize = 8; p.HopSize = 0; }), "帧长太小: 8（至少 16）"},
      {with([](Params& p) { p.FrameSize = 24; p.HopSize = 0; }), "帧长必须是 2 的幂（radix-2 FFT 要求），当前 24"},
      {with([](Params& p) { p.HopSize = -1; p.MelBands = 0; }), "跳步必须为正数，当前 -1"},
      {with([](Params& p) { p.HopSize = 1025; p.MelBands = 0; }), "跳步 1025 不能大于帧长 1024"},
      {with([](Params& p) { p.MelBands = 1; p.FMinHz = -1; }), "Mel 滤波器数量太少: 1"},
      {with([](Params& p) { p.MelBands = 513; p.FMinHz = -1; }), "Mel 滤波器数量 513 超过可用频点数 512"},
      {with([](Params& p) { p.FMinHz = -1; p.FMaxHz = -5; }), "最低频率不能为负: -1"},
      {with([](Params& p) { p.FMinHz = 100; p.FMaxHz = 100; }), "最高频率 100 必须大于最低频率 100"},
      {with([](Params& p) { p.FMaxHz = 24001; p.WindowFrames = 0; }), "最高频率 24001 超过奈奎斯特频率 24000"},
      {with([](Params& p) { p.WindowFrames = 0; p.Noise.Mix = 5; }), "窗口帧数必须为正数，当前 0"},
      {with([](Params& p) { p.Noise.Mix = 5; }), "干湿比应在 [0, 1] 之间，当前 5"},
      {with([](Params& p) { p.FMaxHz = 24000; p.HopSize = 1024; p.MelBands = 512; }), ""},
      {with([](Params& p) { p.FrameSize = 16; p.HopSize = 16; p.MelBands = 8; }), ""},
  };
  for (auto& c : cases) {
    auto st = c.p.Validate();
    if (*c.want == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(Params, DocumentRoundTripsThroughStoredForm) {
  Params a = DefaultParams();
  Params b = DefaultParams();
  b.FMinHz = 55;
  b.Noise.Method = "hp";
  b.Noise.HighPassHz = 120.0005;  // rounds up to 120.001
  b.Noise.OverSubtract = 2.0004;  // rounds down to 2
  b.Noise.GainFloorDB = -12.3456;
  b.Noise.AdaptiveGate = false;
  Params c = DefaultParams();
  c.Noise.Method = "a<b>&\u2028";  // escaped in the document; fingerprint still recomputes
  for (const Params& p : {a, b, c}) {
    auto ind = p.ParamJSON();
    ASSERT_TRUE(ind);
    auto fp = p.Fingerprint();
    ASSERT_TRUE(fp);
    auto fd = FingerprintDoc(readDoc(*ind));
    ASSERT_TRUE(fd) << fd.error().Text();
    EXPECT_EQ(*fd, *fp) << *ind;
    auto fq = rebuild(*ind).Fingerprint();
    ASSERT_TRUE(fq);
    EXPECT_EQ(*fq, *fp) << *ind;
  }
  auto bdoc = b.compactDoc();
  ASSERT_TRUE(bdoc);
  EXPECT_NE(bdoc->find(R"("method":"highpass","highPassHz":120.001,"overSubtract":2,"gainFloorDb":-12.346)"),
            std::string::npos)
      << *bdoc;
  auto cdoc = c.compactDoc();
  ASSERT_TRUE(cdoc);
  EXPECT_NE(cdoc->find(R"("method":"a\u003cb\u003e\u0026\u2028")"), std::string::npos) << *cdoc;
}

TEST(Params, FrameGateAndTinyNumbers) {
  Params a = DefaultParams();
  Params g = a;
  g.Noise.FrameGateDB = 6;
  EXPECT_EQ(*a.compactDoc(), *g.compactDoc());
  EXPECT_EQ(*a.Fingerprint(), *g.Fingerprint());

  Params z = a.WithNoise(NoiseParams{});
  auto zd = z.compactDoc();
  ASSERT_TRUE(zd);
  std::string want = kDefaultDoc;
  want.replace(want.find("\"adaptiveGate\":true"), 19, "\"adaptiveGate\":false");
  EXPECT_EQ(*zd, want);
  EXPECT_NE(*z.Fingerprint(), *a.Fingerprint());

  // A margin below 0.0005 is stored as 0, which reads back as the default.
  Params t = a;
  t.Noise.GateMarginDB = 0.0004;
  ASSERT_TRUE(t.Validate());
  auto td = t.ParamJSON();
  ASSERT_TRUE(td);
  EXPECT_NE(td->find("\"gateMarginDb\": 0,"), std::string::npos);
  Params q = rebuild(*td);
  EXPECT_EQ(q.Noise.withDefaults().GateMarginDB, 4);
  EXPECT_NE(*q.Fingerprint(), *t.Fingerprint());
  EXPECT_EQ(*FingerprintDoc(readDoc(*td)), *t.Fingerprint());
}

TEST(Params, FingerprintDocCompactsRawNoiseText) {
  ParamDoc d = readDoc(kDefaultIndented);
  EXPECT_NE(d.Noise.find('\n'), std::string::npos);
  EXPECT_EQ(*FingerprintDoc(d), "72e42385c4607a7209115b04b8d201763b8713c8e83373ea1770937085efd8a1");
  // Whitespace inside strings is kept; numbers are copied as written.
  d.Noise = "{ \"method\" : \"a b\",\t\"mix\": 1.50 }";
  std::string want = kDefaultDoc;
  want = want.substr(0, want.find("\"noise\":")) + "\"noise\":{\"method\":\"a b\",\"mix\":1.50}}";
  EXPECT_EQ(*FingerprintDoc(d), Sha256Hex(want));
}

TEST(Params, UnserialisableNumbersAreErrors) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e306};
  for (double v : bad) {
    Params p = DefaultParams();
    p.Noise.Mix = v;
    auto fp = p.Fingerprint();
    ASSERT_FALSE(fp) << v;
    EXPECT_EQ(fp.error().Text().rfind("dsp: 无法序列化特征参数: json: unsupported value: ", 0), 0u)
        << fp.error().Text();
    EXPECT_FALSE(p.ParamJSON());
  }
  ParamDoc d = readDoc(kDefaultIndented);
  d.FMaxHz = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(FingerprintDoc(d));
}

}  // namespace
}  // namespace cw::dsp
