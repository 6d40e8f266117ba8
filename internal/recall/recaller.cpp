/*
 * Float blocks become 16-bit samples in the ring, while a non-empty ranking leaves its top entry
 * as the guess, stamped with the ring's running sample count. Save joins the two: it copies the
 * guess, takes a snapshot, checks the stamp against the span the snapshot covers, hands clip and
 * guess to the store, and then has the store pruned.
 */
#include "internal/recall/recaller.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "internal/base/format.h"
#include "internal/wav/wav.h"

namespace cw::recall {
namespace {

// Full scale is 32768 here, unlike the capture layer's 32767.
int16_t toInt16(float x) {
  const double v = double(x) * 32768.0;
  // NaN would fail both range checks below, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  if (v >= 32767) return 32767;
  if (v <= -32768) return -32768;
  return int16_t(std::round(v));
}

}  // namespace

Recaller::Recaller(int seconds, std::shared_ptr<cw::recall::Store> s) : ring(NewRing(seconds)), store(std::move(s)) {}

std::shared_ptr<Recaller> NewRecaller(int seconds, std::shared_ptr<Store> store) {
  return std::make_shared<Recaller>(seconds, std::move(store));
}

void Recaller::PushBlock(std::span<const float> block) {
  if (block.empty()) return;
  std::vector<int16_t> samples(block.size());
  for (size_t i = 0; i < block.size(); ++i) samples[i] = toInt16(block[i]);
  ring->Push(samples);
}

void Recaller::Tick(std::span<const index::ItemScore> ranking) {
  const int64_t at = ring->Pushed();  // before the lock: no two locks at once
  std::lock_guard lock(mu);
  if (ranking.empty()) {
    guessID.clear();
    guessName.clear();
    guessScore = 0;
    return;
  }
  guessID = ranking.front().ID;
  guessName = ranking.front().Name;
  guessScore = ranking.front().Score.Float();
  guessAt = at;
}

void Recaller::Reset() {
  ring->Reset();
  std::lock_guard lock(mu);
  // guessAt can stay: the ring's count runs on through a reset, so an old stamp never falls inside
  // audio pushed later.
  guessID.clear();
  guessName.clear();
  guessScore = 0;
}

Result<Candidate> Recaller::Save(std::string_view source) {
  if (!store) return Fail("回溯保存未初始化");
  std::string id, name;
  double score = 0;
  int64_t at = 0;
  {
    std::lock_guard lock(mu);
    id = guessID;
    name = guessName;
    score = guessScore;
    at = guessAt;
  }
  int64_t end = 0;
  std::vector<int16_t> samples = ring->Snapshot(&end);
  if (samples.empty()) return Fail("环形缓冲里还没有音频（识别链路刚启动或采集端点没有声音）");
  const bool silent = std::all_of(samples.begin(), samples.end(), [](int16_t v) { return v == 0; });
  // The snapshot covers the positions from end - size up to end. With 48960 samples pushed and
  // 48000 held it starts at 960, so a guess stamped 960 saw only audio that is gone and is
  // dropped, while one stamped 961 stays.
  if (silent || at <= end - int64_t(samples.size())) {
    id.clear();
    name.clear();
    score = 0;
  }
  auto c = store->Add(samples, id, name, score, source);
  if (!c) return c;
  (void)store->Prune();
  return c;
}

std::string Describe(const Candidate& c) {
  const std::string peak = c.Silent ? std::string("-inf") : wav::FormatDBFS(c.PeakDBFS);
  std::string out = Sprintf("%s（%.1f 秒，峰值 %s dBFS", c.ID, c.Seconds, peak);
  if (c.GuessID.empty())
    out += "，猜测：无";
  else
    out += Sprintf("，猜测：%s %.2f", c.GuessName, c.GuessScore);
  out += "）";
  return out;
}

}  // namespace cw::recall
