// The fixture of the recall route tests: the server fixture plus a real
// candidate store and recaller in the test's directory, and a sink built
// over them the way the serve host builds its own. Used by tests only.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/base/canonical_audio.h"
#include "internal/recall/recaller.h"
#include "internal/recall/store.h"
#include "internal/server/recall_sink.h"
#include "internal/server/server_testing.h"

namespace cw::server::testing {

// 48 kHz mono samples of a 440 Hz sine at the given amplitude.
inline std::vector<int16_t> sine(size_t n, double amplitude = 16384) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440 * double(i) / 48000)));
  return s;
}

class RecallTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    candDir_ = dir_ + "/cand";
    auto st = recall::NewStore(candDir_, 50);
    ASSERT_TRUE(st) << st.error().Text();
    cands_ = *st;
    rec_ = recall::NewRecaller(2, cands_);
  }

  // A sink over the store and the recaller; tests replace what they need.
  RecallSinkParts parts() {
    RecallSinkParts p;
    p.enabled = true;
    p.dir = cands_->Dir();
    p.ringSec = double(rec_->Ring()->Cap()) / kCanonicalRate;
    p.maxFiles = cands_->MaxFiles();
    p.coverSec = [r = rec_] { return r->Seconds(); };
    p.hotkey = [] { return std::string("F8（X11 XGrabKey 成功，保存最近 2.0 秒）"); };
    p.saveFn = [r = rec_](const std::string& source) { return r->Save(source); };
    p.listFn = [c = cands_] { return c->List(); };
    p.getFn = [c = cands_](const std::string& id) { return c->Get(id); };
    p.wavFn = [c = cands_](const std::string& id) { return c->Open(id); };
    p.deleteFn = [c = cands_](const std::string& id) { return c->Delete(id); };
    return p;
  }
  void install(RecallSinkParts p) { srv_->SetRecall(NewRecallSink(std::move(p))); }

  // A candidate of the given samples, saved straight into the store.
  recall::Candidate addCandidate(const std::vector<int16_t>& samples, const std::string& guessID = "",
                                 const std::string& guessName = "", double guessScore = 0) {
    auto c = cands_->Add(samples, guessID, guessName, guessScore, "hotkey");
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : recall::Candidate();
  }

  std::string candDir_;
  std::shared_ptr<recall::Store> cands_;
  std::shared_ptr<recall::Recaller> rec_;
};

}  // namespace cw::server::testing
