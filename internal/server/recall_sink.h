// The recall operations the management server calls: the ring of recent
// audio, the candidate directory and the recall hotkey, which belong to the
// serve host. Without a sink every recall route still answers.
//
// Also the ready-made sink over plain values and operations
// (NewRecallSink) that the serve host builds from its recall recorder and
// candidate store, and the JSON form of one candidate.
//
// Threading: called from request threads; implementations are safe for
// concurrent use. Ownership: the server holds its sink by shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/recall/store.h"

namespace cw::server {

class RecallSink {
 public:
  virtual ~RecallSink() = default;
  virtual double CoverSeconds() = 0;                   // seconds of audio the ring holds now
  virtual Status Delete(const std::string& id) = 0;    // unknown id: wraps "候选项不存在"
  virtual std::string Dir() = 0;                       // the candidate directory
  virtual bool Enabled() = 0;                          // whether saving is available at all
  virtual Status EnsureCapture() = 0;                  // something feeds the ring, or an error
  virtual Result<recall::Candidate> Get(const std::string& id) = 0;
  virtual std::string HotkeyStatus() = 0;              // the recall hotkey's status in words
  virtual Result<std::vector<recall::Candidate>> List() = 0;  // newest first
  virtual int64_t MaxFiles() = 0;                      // the candidate file limit
  virtual double RingSeconds() = 0;                    // the ring's capacity in seconds
  virtual Result<recall::Candidate> Save(const std::string& source) = 0;
  virtual Status Trigger() = 0;                        // fires the hotkey's binding; never called by the server
  virtual Result<std::string> WAVBytes(const std::string& id) = 0;
  // The settings now name another capture device: what feeds the ring
  // records from it (at once while no live run does).
  virtual void CaptureDeviceChanged() = 0;
};

// What a ready-made sink answers with. Every operation may be empty: the
// sink then answers as a sink without that facility ("回溯保存未启用" for
// Save, Get, WAVBytes, Delete and Trigger; nothing for the others). The
// operations are called from request threads at once and must be safe for
// that.
struct RecallSinkParts {
  bool enabled = false;
  std::string dir;     // the candidate directory
  double ringSec = 0;  // ring capacity in seconds
  int64_t maxFiles = 0;
  std::function<double()> coverSec;      // seconds the ring holds now
  std::function<std::string()> hotkey;   // the hotkey's status words
  std::function<Result<recall::Candidate>(const std::string& source)> saveFn;
  std::function<Status()> triggerFn;
  std::function<Result<std::vector<recall::Candidate>>()> listFn;
  std::function<Result<recall::Candidate>(const std::string& id)> getFn;
  std::function<Result<std::string>(const std::string& id)> wavFn;
  std::function<Status(const std::string& id)> deleteFn;
  // Makes sure something feeds the ring. Run at most once in the sink's
  // life: later calls (also those waiting while it runs) get its result.
  std::function<Status()> ensureFn;
  std::function<void()> deviceFn;  // the capture device in the settings changed
};

std::shared_ptr<RecallSink> NewRecallSink(RecallSinkParts parts);

// One candidate as the management interface shows it.
struct CandidateDTO {
  std::string ID;
  double Seconds = 0;               // three decimals
  std::optional<double> PeakDBFS;   // null for a silent clip or a peak that is not finite
  bool Silent = false;
  int64_t Frames = 0;
  SysTime CreatedAt{};
  std::string GuessID;              // left out when empty
  std::string GuessName;            // left out when empty
  std::optional<double> GuessScore; // left out when absent
  std::string Source;               // left out when empty
  std::string WavURL;               // "/api/candidates/<id>.wav"
  std::string File;                 // the WAV file on disk
  bool Promoted = false;            // a promoted candidate is deleted, so always false
  void WriteJSON(json::Writer& w) const;
};

CandidateDTO newCandidateDTO(const recall::Candidate& c);

}  // namespace cw::server
