#include "internal/live/identify.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/dsp/analyzer.h"
#include "internal/index/index_testing.h"
#include "internal/index/test_library.h"

namespace cw::live {
namespace {

using index::testing::FromRaw;
using index::testing::RawItem;
using namespace index::testlib;

std::string toJSON(const IdentifyResult& r) {
  json::Writer w;
  WriteIdentifyResult(w, r);
  return w.Finish().value();
}

std::vector<int8_t> randomRow(uint32_t seed) {
  std::mt19937 rng{seed};
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int8_t> q(2048);
  for (auto& x : q) x = int8_t(d(rng));
  return q;
}

TEST(Identify, RefusesWithoutIndexTemplatesOrAudio) {
  auto none = Identify(nullptr, std::vector<float>(9000, 0.1f), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "live: 没有可用的指纹索引");
  auto empty = Identify(FromRaw(2048, {RawItem{"a", "A", 0, 0, {}}}), std::vector<float>(9000, 0.1f), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "live: 索引里一个模板都没有（先往库里加音效样本）");

  auto ix = FromRaw(2048, {RawItem{"a", "A", 0, 0, {{randomRow(1), 0.001f, "samples/0001.wav"}}}});
  for (size_t n : {size_t(8959), size_t(0)}) {
    auto shortRec = Identify(ix, std::vector<float>(n, 0.1f), 0);
    ASSERT_FALSE(shortRec);
    EXPECT_EQ(shortRec.error().Text(),
              n ? "live: 录音太短，只有 31 帧（需要至少 32 帧 = 0.187 秒）" : "live: 录音太短，只有 0 帧（需要至少 32 帧 = 0.187 秒）");
    EXPECT_TRUE(Is(shortRec.error(), ErrRecordingTooShort()));
    // The frames a caller's own message names.
    EXPECT_EQ(ix->Params().FrameCount(int64_t(n)), n ? 31 : 0);
  }
  EXPECT_FALSE(Is(none.error(), ErrRecordingTooShort()));
  EXPECT_FALSE(Is(empty.error(), ErrRecordingTooShort()));
}

TEST(Identify, OneWindowRecording) {
  auto ix = FromRaw(2048, {RawItem{"b", "B", 0, 0, {{randomRow(1), 0.001f, "samples/0001.wav"}}},
                           RawItem{"a", "A", 0, 0, {{randomRow(2), 0.001f, "samples/0001.wav"}, {randomRow(3), 0.001f, "samples/0002.wav"}}}});
  auto r = Identify(ix, noise(8960, 5), 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Frames, 32);
  EXPECT_EQ(r->Windows, 1);
  ASSERT_EQ(r->Top.size(), 2u);  // every item, whatever its score
  for (const auto& h : r->Top) {
    EXPECT_DOUBLE_EQ(h.AtMs, 31 * 256 / 48000.0 * 1000);
    EXPECT_EQ(h.TemplateIndex, -1);
  }
  EXPECT_GE(r->Top[0].Score, r->Top[1].Score);
  EXPECT_GE(r->ElapsedMs, 0);
  EXPECT_EQ(r->Ranked, 2);
  auto one = Identify(ix, noise(8960, 5), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Top.size(), 1u);
  EXPECT_EQ(one->Ranked, 2) << "the count before the cut";
  EXPECT_EQ(Identify(ix, noise(8960, 5), -2)->Top.size(), 2u);
  EXPECT_EQ(Identify(ix, noise(8960, 5), 99)->Top.size(), 2u);
}

TEST(Identify, EqualScoresGoByNameThenID) {
  auto q = randomRow(9);
  auto ix = FromRaw(2048, {RawItem{"id3", "same", 0, 0, {{q, 0.001f, "s"}}}, RawItem{"id1", "same", 0, 0, {{q, 0.001f, "s"}}},
                           RawItem{"id2", "Same", 0, 0, {{q, 0.001f, "s"}}}});
  auto r = Identify(ix, noise(20000, 6), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Top.size(), 3u);
  EXPECT_EQ(r->Top[0].ID, "id2");  // "Same" < "same" in byte order
  EXPECT_EQ(r->Top[1].ID, "id1");
  EXPECT_EQ(r->Top[2].ID, "id3");
  EXPECT_EQ(r->Top[0].Score, r->Top[2].Score);
}

TEST(Identify, FindsTheRecordedSampleInALongerRecording) {
  TempDir dir;
  const std::string lib = dir / "library.cwz";
  auto chirp = [](size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
      double t = double(i) / 48000;
      x[i] = float(0.5 * std::sin(2 * M_PI * (300 * t + 4000 * t * t)));
    }
    return x;
  };
  makeLibrary(lib, {{"aaaa0001", "啁啾", {wavBytes(noise(20000, 1), 48000, 1), wavBytes(chirp(24000), 48000, 1)}},
                    {"aaaa0002", "音调", {wavBytes(tone(440, 24000), 48000, 1)}}});
  auto built = index::BuildWithParams(lib, dsp::DefaultParams());
  ASSERT_TRUE(built);
  // One second of quiet noise, then the chirp, then quiet again.
  std::vector<float> rec = noise(48000, 7, 0.001);
  auto c = chirp(24000);
  rec.insert(rec.end(), c.begin(), c.end());
  auto tail = noise(24000, 8, 0.001);
  rec.insert(rec.end(), tail.begin(), tail.end());
  auto r = Identify(*built, rec, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Top.size(), 2u);
  EXPECT_EQ(r->Top[0].ID, "aaaa0001");
  EXPECT_GT(r->Top[0].Score, 0.9);
  EXPECT_EQ(r->Top[0].Sample, "samples/0002.wav");
  EXPECT_EQ(r->Top[0].SampleIndex, 1);
  EXPECT_GT(r->Top[0].AtMs, 1000);
  EXPECT_LT(r->Top[0].AtMs, 1500);
  EXPECT_EQ(r->Windows, r->Frames - 31);
}

// On an index large enough for the two-stage search, the hits are those of
// searching every window for every item and keeping each id's first best.
TEST(Identify, LargeIndexGivesTheHitsOfAFullSearchOfEveryWindow) {
  std::vector<float> rec = noise(30000, 11, 0.003);
  for (size_t i = 0; i < 9000; ++i) {
    const double t = double(i) / 48000;
    rec[8000 + i] += float(0.4 * std::exp(-10 * t) * std::sin(2 * M_PI * (500 * t + 3000 * t * t)));
    rec[19000 + i] += float(0.3 * std::sin(2 * M_PI * 1200 * t));
  }
  auto an = dsp::NewAnalyzer(dsp::DefaultParams());
  an->Push(rec);
  std::vector<std::vector<float>> windows;
  for (int64_t k = 31; k < an->FrameCount(); ++k) windows.push_back(*an->WindowAt(k));
  // Templates from the recording's own windows (exact matches and close
  // neighbours) and noisy copies of them; some items share a name.
  std::mt19937 rng{12};
  std::normal_distribution<float> nd(0, 0.01f);
  std::vector<RawItem> items;
  for (size_t i = 0; i < 230; ++i) {
    RawItem it{Sprintf("%08x", unsigned(i)), i % 5 ? Sprintf("item %d", int(i)) : std::string("same"), 0, 0, {}};
    for (size_t s = 0; s < 1 + i % 2; ++s) {
      auto v = windows[(i * 7 + s * 13) % windows.size()];
      if (i % 3) for (auto& x : v) x += nd(rng);
      auto q = index::Quantize(v);
      it.templates.push_back({q.Q, q.Scale, Sprintf("samples/%04d.wav", int(s + 1))});
    }
    items.push_back(it);
  }
  auto ix = FromRaw(2048, items);

  struct ref {
    double score = -2;
    int64_t atFrame = 0;
    std::string name, sample;
    int sampleN = 0;
  };
  std::map<std::string, ref> want;
  for (size_t k = 0; k < windows.size(); ++k)
    for (const auto& s : ix->Search(windows[k], 0)) {
      auto& b = want[s.ID];
      if (s.Score.Float() > b.score) {
        auto src = ix->ItemAt(s.Score.TemplateIndex());
        b = {s.Score.Float(), int64_t(k) + 31, s.Name, src.SampleFile, src.SampleIndex};
      }
    }
  auto r = Identify(ix, rec, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Top.size(), want.size());
  for (size_t i = 0; i < r->Top.size(); ++i) {
    const auto& h = r->Top[i];
    const auto& b = want.at(h.ID);
    EXPECT_EQ(h.Score, b.score) << h.ID;
    EXPECT_EQ(h.Name, b.name) << h.ID;
    EXPECT_EQ(h.AtMs, 256.0 / 48000 * double(b.atFrame) * 1000) << h.ID;
    EXPECT_EQ(h.Sample, b.sample) << h.ID;
    EXPECT_EQ(h.SampleIndex, b.sampleN) << h.ID;
    if (i > 0) {
      EXPECT_TRUE(r->Top[i - 1].Score > h.Score || (r->Top[i - 1].Score == h.Score && r->Top[i - 1].Name <= h.Name));
    }
  }
  EXPECT_GT(r->Top[0].Score, 0.99);  // a template made from the recording itself
}

TEST(Hits, JSONForms) {
  IdentifyResult r;
  r.Frames = 40;
  r.Windows = 9;
  r.ElapsedMs = 1.5;
  EXPECT_EQ(toJSON(r), R"({"frames":40,"windows":9,"elapsedMs":1.5,"top":[]})");
  r.Top.push_back({"aaaa0001", "A", 0.5, -1, 165.5, "samples/0001.wav", 0});
  r.Top.push_back({"aaaa0002", "B", 0.25, -1, 0, "", 2});
  EXPECT_EQ(toJSON(r),
            R"({"frames":40,"windows":9,"elapsedMs":1.5,"top":[)"
            R"({"id":"aaaa0001","name":"A","score":0.5,"templateIndex":-1,"atMs":165.5,"sample":"samples/0001.wav"},)"
            R"({"id":"aaaa0002","name":"B","score":0.25,"templateIndex":-1,"sampleIndex":2}]})");

  auto hits = HitsFrom({{"x", "X", {0.75, 0}}, {"y", "Y", {0.5, 3}}});
  ASSERT_EQ(hits.size(), 2u);
  json::Writer w;
  w.BeginArray();
  for (const auto& h : hits) WriteHit(w, h);
  w.EndArray();
  EXPECT_EQ(w.Finish().value(),
            R"([{"id":"x","name":"X","score":0.75,"templateIndex":0},{"id":"y","name":"Y","score":0.5,"templateIndex":3}])");
  json::Writer e;
  e.BeginArray();
  for (const auto& h : HitsFrom({})) WriteHit(e, h);
  e.EndArray();
  EXPECT_EQ(e.Finish().value(), "[]");
}

}  // namespace
}  // namespace cw::live
