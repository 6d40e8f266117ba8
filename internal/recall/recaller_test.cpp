/*
 * Runs the recaller against a real ring and a real store in a temporary directory, and checks what
 * reaches the candidate and the disk. The cases cover sample scaling, failed saves, the link
 * between guess and audio, resets and pruning; the last test checks the report line alone. The
 * block sizes rest on a ring of one second holding 48000 samples.
 */
#include "internal/recall/recaller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include "internal/base/testing.h"
#include "internal/base/time.h"

namespace cw::recall {
namespace {

namespace fs = std::filesystem;

class RecallerTest : public ::testing::Test {
 protected:
  // Each call opens another store over the same directory, so a later store continues the
  // numbering after the files of earlier ones.
  std::shared_ptr<Store> store(int maxFiles = 200) {
    auto s = NewStore(dir, maxFiles);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t fileCount() { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

  ::cw::testing::TempDir tmp{"recall-rec"};
  // Has to stand after tmp: members are initialised in declaration order, and this one reads tmp.
  const std::string dir = tmp.Path();
};

index::ItemScore score(std::string id, std::string name, double v) {
  index::ItemScore s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Score.Value = v;
  s.Score.Template = 0;
  return s;
}

TEST_F(RecallerTest, PushBlockScalesBy32768) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Beside plain scaling, the inputs cover both clamps, halves rounded away from zero (1.5 gives
  // 2, -1.5 gives -2), NaN, and 0.99997, which scales to about 32767.02 and so meets the upper
  // clamp without reaching full scale.
  const std::vector<float> in = {1.0f,  -1.0f, 0.5f, 1.5f / 32768, -1.5f / 32768, 2.0f,
                                 -3.0f, nan,   0.0f, -0.5f,        0.49f / 32768, 0.99997f};
  const std::vector<int16_t> want = {32767, -32768, 16384, 2, -2, 32767, -32768, 0, 0, -16384, 0, 32767};
  Recaller r(1, nullptr);
  r.PushBlock(in);
  r.PushBlock(std::vector<float>{});
  EXPECT_EQ(r.Ring()->Snapshot(), want);
  // The empty block added nothing: 12 samples are held, and Seconds tells the fill, not the
  // capacity.
  EXPECT_DOUBLE_EQ(r.Seconds(), double(want.size()) / 48000);
  EXPECT_EQ(r.Ring()->Cap(), 48000);
}

TEST_F(RecallerTest, SaveFailsWithoutStoreOrAudio) {
  Recaller noStore(3, nullptr);
  noStore.PushBlock(std::vector<float>(960, 0.1f));
  auto a = noStore.Save("cli");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "回溯保存未初始化");

  Recaller empty(3, store());
  // A guess alone is not enough for a save; without samples it fails before the store writes a
  // file.
  empty.Tick(std::vector<index::ItemScore>{score("i", "I", 0.5)});
  auto b = empty.Save("cli");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");
  EXPECT_EQ(fileCount(), 0u);
}

TEST_F(RecallerTest, SaveCarriesGuessAndRingContent) {
  Recaller r(1, store());
  r.PushBlock(std::vector<float>(960, 0.25f));
  // The second entry must leave no trace, as only the front of the ranking is kept.
  r.Tick(std::vector<index::ItemScore>{score("boom", "爆炸", 0.81236), score("other", "O", 0.5)});
  auto a = r.Save("hotkey");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->GuessID, "boom");
  EXPECT_EQ(a->GuessName, "爆炸");
  // The store rounds to four decimals, so 0.81236 becomes 0.8124.
  EXPECT_EQ(a->GuessScore, 0.8124);
  EXPECT_EQ(a->Source, "hotkey");
  EXPECT_EQ(a->Frames, 960);
  // 20 * log10(0.25) is -12.041, rounded to two decimals.
  EXPECT_EQ(a->PeakDBFS, -12.04);  // 0.25 of full scale

  // A save keeps the guess and the ring: the next save without new audio
  // writes the same samples; an empty ranking then clears the guess.
  r.Tick(std::vector<index::ItemScore>{});
  auto b = r.Save("api");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(a->ID, b->ID);
  EXPECT_FALSE(b->GuessScoreValid);
  EXPECT_EQ(read(a->File), read(b->File));
  const std::string doc = read(dir + "/" + b->ID + ".json");
  // Without a guess the keys are left out of the document altogether, not written as empty values.
  for (const char* key : {"guessId", "guessName", "guessScore", "guessScoreValid"})
    EXPECT_EQ(doc.find(key), std::string::npos) << key;
  EXPECT_EQ(r.Ring()->Len(), 960);
}

// A guess goes with a clip only while it describes audio the clip holds.
TEST_F(RecallerTest, TheGuessDescribesTheAudioTheClipHolds) {
  const std::vector<index::ItemScore> boom{score("boom", "爆炸", 0.9)};
  struct step {
    const char* what;
    std::function<void(Recaller&)> run;
    bool guessed;
  };
  const std::vector<step> cases = {
      {"a guess for the newest audio", [&](Recaller& r) {
         r.PushBlock(std::vector<float>(960, 0.25f));
         r.Tick(boom);
       }, true},
      {"a clip of digital silence", [&](Recaller& r) {
         r.PushBlock(std::vector<float>(960, 0.0f));
         // The stamp 960 lies inside the clip here, so silence alone is what drops the guess.
         r.Tick(boom);
       }, false},
      {"the guess's audio still at the oldest end of the ring", [&](Recaller& r) {
         r.PushBlock(std::vector<float>(960, 0.25f));
         r.Tick(boom);
         // 47999 samples pushed in all, one short of full: the clip starts at position 0, before
         // the stamp 960, and the guess stays.
         r.PushBlock(std::vector<float>(48000 - 961, 0.1f));
       }, true},
      {"the guess's audio pushed out of the ring", [&](Recaller& r) {
         r.PushBlock(std::vector<float>(960, 0.25f));
         r.Tick(boom);
         // 48960 pushed and 48000 held: the clip starts at 960, exactly the guess's stamp, so none
         // of the audio it was made for is left.
         r.PushBlock(std::vector<float>(48000, 0.1f));
       }, false},
      {"a guess made before a reset, audio after it", [&](Recaller& r) {
         r.PushBlock(std::vector<float>(960, 0.25f));
         r.Tick(boom);
         // Besides clearing the guess, the reset leaves the count at 960, so the next clip starts
         // at 960 and would rule out the old stamp too.
         r.Reset();
         r.PushBlock(std::vector<float>(960, 0.1f));
       }, false},
  };
  for (const auto& c : cases) {
    Recaller r(1, store());
    c.run(r);
    auto saved = r.Save("cli");
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().Text();
    EXPECT_EQ(saved->GuessID, c.guessed ? "boom" : "") << c.what;
    EXPECT_EQ(saved->GuessScoreValid, c.guessed) << c.what;
  }
}

// After a reset the old audio is gone: nothing to save until new audio
// comes, and then only the new audio.
TEST_F(RecallerTest, AResetDropsTheAudioBeforeIt) {
  Recaller r(1, store());
  r.PushBlock(std::vector<float>(4800, 0.5f));
  r.Reset();
  EXPECT_EQ(r.Ring()->Len(), 0);
  auto none = r.Save("cli");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");
  EXPECT_EQ(fileCount(), 0u);
  r.PushBlock(std::vector<float>(960, 0.25f));
  auto c = r.Save("cli");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Frames, 960);
  EXPECT_EQ(c->PeakDBFS, -12.04);
}

TEST_F(RecallerTest, SavePrunesToTheLimit) {
  auto st = store(3);
  Recaller r(1, st);
  r.PushBlock(std::vector<float>(480, 0.1f));
  std::vector<std::string> ids;
  // No new audio is needed between saves, and the sequence number keeps the ids apart even within
  // one second.
  for (int i = 0; i < 5; ++i) {
    auto c = r.Save("cli");
    ASSERT_TRUE(c) << c.error().Text();
    ids.push_back(c->ID);
  }
  auto list = st->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Three candidates of two files each, WAV and JSON; the fourth and the fifth save each pushed
  // out the oldest one.
  EXPECT_EQ(fileCount(), 6u);
  std::set<std::string> kept;
  for (const auto& c : *list) kept.insert(c.ID);
  EXPECT_EQ(kept, (std::set<std::string>{ids[2], ids[3], ids[4]}));
}

TEST(DescribeTest, Texts) {
  Candidate c;
  c.ID = "000042-20261214-092555";
  c.Seconds = 3;
  c.PeakDBFS = -12.34;
  c.GuessID = "x1";
  c.GuessName = "X";
  c.GuessScore = 0.8123;
  EXPECT_EQ(Describe(c), "000042-20261214-092555（3.0 秒，峰值 -12.34 dBFS，猜测：X 0.81）");
  // Clearing the id is enough to report no guess, though name and score are still set.
  c.GuessID.clear();
  EXPECT_EQ(Describe(c), "000042-20261214-092555（3.0 秒，峰值 -12.34 dBFS，猜测：无）");
  // The silent flag overrides the peak, which still holds -12.34.
  c.Silent = true;
  c.Seconds = 1.26;
  EXPECT_EQ(Describe(c), "000042-20261214-092555（1.3 秒，峰值 -inf dBFS，猜测：无）");
}

}  // namespace
}  // namespace cw::recall
