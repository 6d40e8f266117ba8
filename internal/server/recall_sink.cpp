// The ready-made recall sink and the JSON form of one candidate.
#include "internal/server/recall_sink.h"

#include <cmath>
#include <mutex>

#include "internal/server/candidates_internal.h"

namespace cw::server {
namespace {

// Answers the server's recall calls by forwarding each to a function the host supplied, and turns
// a stored candidate into its JSON form. An empty function is caught before the call: work on a
// candidate and the trigger fail with kNotEnabled, while readings, the listing and the capture
// check give a zero, empty or successful answer. For output, newCandidateDTO first rounds the
// numbers and drops unusable ones, then WriteJSON decides which keys appear.
constexpr const char* kNotEnabled = "回溯保存未启用";

// Its plain values and operations never change after construction; its
// only state is the kept result of the one ensure-capture run.
class staticRecaller final : public RecallSink {
 public:
  explicit staticRecaller(RecallSinkParts p) : p_(std::move(p)) {}

  double CoverSeconds() override { return p_.coverSec ? p_.coverSec() : 0; }
  Status Delete(const std::string& id) override {
    if (!p_.deleteFn) return Fail(kNotEnabled);
    return p_.deleteFn(id);
  }
  std::string Dir() override { return p_.dir; }
  bool Enabled() override { return p_.enabled; }
  Status EnsureCapture() override {
    if (!p_.ensureFn) return {};
    // Held across the run, so triggers arriving meanwhile wait for its result.
    std::lock_guard lk(mu_);
    if (captureDone_) return captureErr_;
    captureDone_ = true;
    // Runs under mu_, so ensureFn must not call EnsureCapture on the same sink: it would deadlock.
    // A failure is kept like a success and is not retried.
    captureErr_ = p_.ensureFn();
    return captureErr_;
  }
  Result<recall::Candidate> Get(const std::string& id) override {
    if (!p_.getFn) return Fail(kNotEnabled);
    return p_.getFn(id);
  }
  std::string HotkeyStatus() override { return p_.hotkey ? p_.hotkey() : std::string(); }
  Result<std::vector<recall::Candidate>> List() override {
    if (!p_.listFn) return std::vector<recall::Candidate>();
    return p_.listFn();
  }
  int64_t MaxFiles() override { return p_.maxFiles; }
  double RingSeconds() override { return p_.ringSec; }
  Result<recall::Candidate> Save(const std::string& source) override {
    if (!p_.saveFn) return Fail(kNotEnabled);
    return p_.saveFn(source);
  }
  Status Trigger() override {
    if (!p_.triggerFn) return Fail(kNotEnabled);
    return p_.triggerFn();
  }
  Result<std::string> WAVBytes(const std::string& id) override {
    if (!p_.wavFn) return Fail(kNotEnabled);
    return p_.wavFn(id);
  }
  void CaptureDeviceChanged() override {
    if (p_.deviceFn) p_.deviceFn();
  }

 private:
  // Const, so request threads read it without taking mu_, which guards just the two capture
  // fields.
  const RecallSinkParts p_;
  std::mutex mu_;
  Status captureErr_;
  bool captureDone_ = false;
};

}  // namespace

std::shared_ptr<RecallSink> NewRecallSink(RecallSinkParts parts) {
  return std::make_shared<staticRecaller>(std::move(parts));
}

CandidateDTO newCandidateDTO(const recall::Candidate& c) {
  CandidateDTO d;
  d.ID = c.ID;
  d.Seconds = round3(c.Seconds);
  // JSON has no infinity or NaN, so such a peak stays unset. A usable one such as -6.0206 becomes
  // -6.02.
  if (!c.Silent && std::isfinite(c.PeakDBFS)) d.PeakDBFS = round2(c.PeakDBFS);
  d.Silent = c.Silent;
  d.Frames = c.Frames;
  d.CreatedAt = c.CreatedAt;
  d.GuessID = c.GuessID;
  d.GuessName = c.GuessName;
  // The score needs a guess to belong to. Being optional, a valid score of 0 is still kept and
  // written.
  if (!c.GuessID.empty() && c.GuessScoreValid && std::isfinite(c.GuessScore)) d.GuessScore = round4(c.GuessScore);
  d.Source = c.Source;
  d.WavURL = "/api/candidates/" + c.ID + ".wav";
  d.File = c.File;
  return d;
}

void CandidateDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID).Field("seconds", Seconds);
  // The key is written even without a peak, as null, unlike the guess keys, which disappear.
  w.Key("peakDbfs");
  if (PeakDBFS) w.Float(*PeakDBFS);
  else w.Null();
  w.Field("silent", Silent).Field("frames", Frames).Field("createdAt", FormatRFC3339Nano(CreatedAt, true));
  if (!GuessID.empty()) w.Field("guessId", GuessID);
  if (!GuessName.empty()) w.Field("guessName", GuessName);
  if (GuessScore) w.Field("guessScore", *GuessScore);
  if (!Source.empty()) w.Field("source", Source);
  w.Field("wavUrl", WavURL).Field("file", File).Field("promoted", Promoted);
  w.EndObject();
}

}  // namespace cw::server
