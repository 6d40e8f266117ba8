// The recall operations the management server calls: the ring of recent
// audio, the candidate directory and the recall hotkey, which belong to the
// serve host. Without a sink every recall route still answers.
//
// Threading: called from request threads; implementations are safe for
// concurrent use.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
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
};

}  // namespace cw::server
