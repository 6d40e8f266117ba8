// The session assembly: the index a session prepares (loaded, rebuilt and
// saved, refused, not saved), the index for other parameters, the replayed
// source, the per-item thresholds, and the engine's tap, hook and
// thresholds.
#include "internal/app/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/app/params.h"
#include "internal/base/files.h"
#include "internal/index/test_library.h"
#include "internal/library/library.h"
#include "internal/recall/store.h"

namespace cw::app {
namespace {

namespace fs = std::filesystem;
using index::testlib::makeLibrary;
using index::testlib::noise;
using index::testlib::tone;
using index::testlib::wavBytes;

constexpr int kRate = 48000;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    makeLibrary(lib(), {{"aaaaaaaa", "上扫", {wavBytes(tone(900, kRate * 6 / 10), kRate, 1)}, 0.6},
                        {"bbbbbbbb", "噪声", {wavBytes(noise(kRate * 6 / 10, 3), kRate, 1)}, 0.9}});
  }
  std::string lib() const { return dir / "lib.cwz"; }
  std::string idx() const { return dir / "index.bin"; }
  index::testlib::TempDir dir;
  const dsp::Params params = dspParamsFor(config::DefaultNoiseConfig());
};

TEST_F(Session, TheIndexIsBuiltOnceAndThenReused) {
  SessionIndex first = LoadIndex(lib(), idx(), params);
  ASSERT_TRUE(first.Ready()) << first.Ready().error().Text();
  EXPECT_TRUE(first.Rebuilt);
  EXPECT_EQ(first.Reason, "索引文件不存在");
  EXPECT_EQ(first.Library, lib());
  EXPECT_EQ(first.Path, idx());
  EXPECT_TRUE(first.HasTemplates());
  EXPECT_EQ(first.SaveWarning("[live] "), "");
  EXPECT_TRUE(fs::exists(idx()));

  auto again = PrepareIndex(lib(), idx(), params, "[live] ");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->Rebuilt);
  EXPECT_EQ(again->Index->Fingerprint(), first.Index->Fingerprint());

  // Other parameters: the engine's index is built in memory and the file
  // keeps the one made for the prepared parameters.
  config::NoiseConfig other = config::DefaultNoiseConfig();
  other.Method = "off";
  const dsp::Params p2 = dspParamsFor(other);
  EXPECT_EQ(IndexForParams(*again, params), again->Index);
  index::IndexPtr inMemory = IndexForParams(*again, p2);
  ASSERT_TRUE(inMemory);
  EXPECT_EQ(inMemory->Fingerprint(), p2.Fingerprint().value());
  EXPECT_NE(inMemory->Fingerprint(), again->Index->Fingerprint());
  EXPECT_FALSE(LoadIndex(lib(), idx(), params).Rebuilt);
}

TEST_F(Session, IndexFailuresAndAnIndexThatCannotBeSaved) {
  // No index path at all.
  SessionIndex none = LoadIndex(lib(), " ", params);
  EXPECT_FALSE(none.Index);
  ASSERT_FALSE(none.Ready());
  EXPECT_EQ(none.Ready().error().Text(), "准备索引失败: 索引路径为空");
  auto refused = PrepareIndex(lib(), " ", params, "[live] ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "准备索引失败: 索引路径为空");

  // A directory that cannot take the file: the index is used all the same.
  ASSERT_TRUE(WriteFile(dir / "plain", "x"));
  SessionIndex unsaved = LoadIndex(lib(), dir / "plain/index.bin", params);
  ASSERT_TRUE(unsaved.Ready());
  EXPECT_TRUE(unsaved.HasTemplates());
  ASSERT_TRUE(unsaved.SaveErr);
  const std::string w = unsaved.SaveWarning("[overlay] ");
  EXPECT_TRUE(w.starts_with("[overlay] 警告: 保存索引失败: ")) << w;
  EXPECT_TRUE(w.ends_with("（本次照常使用重建好的索引，下次还会重建）")) << w;
  ::testing::internal::CaptureStderr();
  auto prepared = PrepareIndex(lib(), dir / "plain/index.bin", params, "[overlay] ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), w + "\n");
  EXPECT_TRUE(prepared);

  // A library without a usable sample.
  makeLibrary(dir / "empty.cwz", {{"cccccccc", "空", {}}});
  auto empty = PrepareIndex(dir / "empty.cwz", dir / "empty.bin", params, "[live] ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "索引里一个模板都没有（库文件 " + (dir / "empty.cwz") +
                                      " 没有可用音频样本），先往库里加音效");
}

TEST_F(Session, AReplayIsTheSourceWhenAFileIsNamed) {
  const std::string rec = dir / "rec.wav";
  ASSERT_TRUE(WriteFile(rec, wavBytes(tone(440, kRate / 2), kRate, 1)));
  for (CaptureFailure mode : {CaptureFailure::Report, CaptureFailure::Return}) {
    SourceChoice setup;
    setup.WAV = rec;
    setup.Capture.Device = "not used for a replay";
    setup.OnFailure = mode;
    auto src = OpenSource(setup);
    ASSERT_TRUE(src) << src.error().Text();
    auto* info = dynamic_cast<const live::InfoReporter*>(src->get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Info().Kind, "file");
    EXPECT_FALSE(info->Info().Realtime);
  }
  SourceChoice missing;
  missing.WAV = dir / "missing.wav";
  auto bad = OpenSource(missing);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("读取音频文件失败: ")) << bad.error().Text();
}

TEST_F(Session, ThresholdsFollowTheSessionsLibrary) {
  auto store = library::Open(lib());
  ASSERT_TRUE(store);
  SessionIndex si = LoadIndex(lib(), idx(), params);
  ASSERT_TRUE(si.Ready());
  auto ids = [](const std::vector<itemThreshold>& ts) {
    std::string s;
    for (const auto& t : ts) s += t.id + "=" + std::to_string(t.threshold) + " ";
    return s;
  };
  // The store's own thresholds, in its order; the same from the file for a
  // session without a store of its own.
  EXPECT_EQ(ids(ItemThresholds(store->get(), si.Index, lib())), "aaaaaaaa=0.600000 bbbbbbbb=0.900000 ");
  EXPECT_EQ(ids(LibraryThresholds(lib(), si.Index)), "aaaaaaaa=0.600000 bbbbbbbb=0.900000 ");
  EXPECT_TRUE(LibraryThresholds(dir / "missing.cwz", si.Index).empty());
  EXPECT_FALSE(fs::exists(dir / "missing.cwz"));
  // No store, or a session on another file: none.
  EXPECT_TRUE(ItemThresholds(nullptr, si.Index, lib()).empty());
  EXPECT_TRUE(ItemThresholds(store->get(), si.Index, dir / "other.cwz").empty());
  // An item at 0 keeps the default; none above 0 at all: the index's own.
  ASSERT_TRUE((*store)->Update("aaaaaaaa", [](library::Item& it) -> Status {
    it.Threshold = 0;
    return {};
  }));
  EXPECT_EQ(ids(ItemThresholds(store->get(), si.Index, lib())), "bbbbbbbb=0.900000 ");
  ASSERT_TRUE((*store)->Update("bbbbbbbb", [](library::Item& it) -> Status {
    it.Threshold = 0;
    return {};
  }));
  const auto fromIndex = ItemThresholds(store->get(), si.Index, lib());
  ASSERT_EQ(fromIndex.size(), 2u);
  EXPECT_EQ(fromIndex[0].id, "aaaaaaaa");
  EXPECT_NEAR(fromIndex[0].threshold, 0.6, 1e-6);
  EXPECT_NEAR(fromIndex[1].threshold, 0.9, 1e-6);
  EXPECT_TRUE(ItemThresholds(store->get(), nullptr, lib()).empty());
}

TEST_F(Session, EngineOptionsAndTheEnginesTapHookAndThresholds) {
  config::NoiseConfig noGate = config::DefaultNoiseConfig();
  noGate.AdaptiveGate = false;
  EngineSetup setup;
  setup.TopN = 3;
  setup.TickMs = 20;
  setup.Params = dspParamsFor(noGate);
  live::Options o = EngineOptions(setup);
  EXPECT_EQ(o.TopN, 3);
  EXPECT_EQ(o.TickEvery.ns, 20'000'000);
  EXPECT_EQ(o.SilenceDBFS, -60);
  EXPECT_FALSE(o.AdaptiveGate);
  EXPECT_FALSE(o.OnBlock);
  EXPECT_FALSE(o.MatchOptions);
  setup.TickMs = 0;
  setup.Params = params;
  o = EngineOptions(setup);
  EXPECT_EQ(o.TickEvery.ns, 0);
  EXPECT_TRUE(o.AdaptiveGate);

  SessionIndex si = LoadIndex(lib(), idx(), params);
  ASSERT_TRUE(si.Ready());
  const std::string rec = dir / "rec.wav";
  const auto played = tone(900, kRate);
  ASSERT_TRUE(WriteFile(rec, wavBytes(played, kRate, 1)));
  SourceChoice from;
  from.WAV = rec;
  auto src = OpenSource(from);
  ASSERT_TRUE(src);

  auto cands = recall::NewStore(dir / "cand", 10);
  ASSERT_TRUE(cands);
  auto ring = recall::NewRecaller(2, *cands);
  int64_t tapped = 0, ticks = 0;
  bool ringAfterTick = true;
  setup.OnBlock = [&](std::span<const float> b) { tapped += int64_t(b.size()); };
  setup.Ring = ring;
  setup.OnTick = [&](const live::Tick&) {
    ticks++;
    // The ring has the block already; its guess follows this callback.
    ringAfterTick = ringAfterTick && ring->Ring()->Len() > 0;
  };
  setup.Thresholds = {{"aaaaaaaa", 0.55}};
  auto engine = NewEngine(*src, si.Index, setup);
  ASSERT_TRUE(engine) << engine.error().Text();
  EXPECT_DOUBLE_EQ((*engine)->Matcher()->Threshold("aaaaaaaa"), 0.55);
  EXPECT_DOUBLE_EQ((*engine)->Matcher()->Threshold("bbbbbbbb"), 0.75);
  ASSERT_TRUE((*engine)->Run(Context::Background()));
  EXPECT_EQ(tapped, int64_t(played.size()));
  EXPECT_EQ(ring->Ring()->Len(), int64_t(played.size()));
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(ringAfterTick);
  // The last ranking is the ring's guess: the tone's own item.
  auto c = ring->Save("test");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GuessID, "aaaaaaaa");

  // The tone, then 2.5 s below the silence threshold (not digital
  // silence): the 2 s ring holds none of the tone, and no guess goes with it.
  auto quiet = played;
  for (int i = 0; i < kRate * 5 / 2; i++) quiet.push_back(i % 2 ? 1e-4f : -1e-4f);
  ASSERT_TRUE(WriteFile(dir / "quiet.wav", wavBytes(quiet, kRate, 1)));
  SourceChoice later;
  later.WAV = dir / "quiet.wav";
  auto src2 = OpenSource(later);
  ASSERT_TRUE(src2);
  auto ring2 = recall::NewRecaller(2, *cands);
  setup.Ring = ring2;
  setup.OnBlock = nullptr;
  setup.OnTick = nullptr;
  auto engine2 = NewEngine(*src2, si.Index, setup);
  ASSERT_TRUE(engine2);
  ASSERT_TRUE((*engine2)->Run(Context::Background()));
  auto c2 = ring2->Save("test");
  ASSERT_TRUE(c2) << c2.error().Text();
  EXPECT_FALSE(c2->Silent);
  EXPECT_EQ(c2->GuessID, "") << c2->GuessName;
}

}  // namespace
}  // namespace cw::app
