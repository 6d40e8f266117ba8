// The recall wiring of a session: the recall recorder (ring, candidate
// store, the global hotkey named "recall", the save count and notifier), the
// serve host's own capture recorder that keeps the ring filled while no live
// recognition runs, the feeders that replay a recording into a recaller, and
// the feature parameters of the save-time guess.
//
// Threading: every operation of both recorders may be called from any
// thread. Save may run on several threads at once; each hotkey press and
// each Trigger saves on a thread of its own. Buffer takes blocks from one
// producer at a time (the capture recorder's pump, or a live engine's block
// tap). Ownership: both recorders are handles; copies share one recorder and
// a default-constructed handle is "no recorder", which every operation
// accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"
#include "internal/index/index.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/recall/recaller.h"
#include "internal/recall/store.h"

namespace cw::deskapp {

using RecallNotifyFunc = std::function<void(const recall::Candidate&)>;

// Whom a recorder tells of a save and where its console lines go; both are
// given when the recorder is made, so a hotkey press never finds them half
// set.
struct RecallHooks {
  RecallNotifyFunc notify;  // called with every saved candidate, also when quiet
  // Takes each console line of a save ("[recall] 已保存候选项 …\n",
  // "[recall] 保存失败: …\n"), from the saving thread; unset, the first goes
  // to standard output and the second to standard error.
  std::function<void(const std::string& line)> say;
  // Whether a save may take the ring now; its error refuses the save with
  // that reason (reported as a failed save). Unset: always. The serve host
  // refuses while nothing feeds the ring, whose audio is then old.
  std::function<Status()> ready;
};

class recallRecorder {
 public:
  recallRecorder() = default;  // no recorder (recall disabled)
  explicit operator bool() const { return impl_ != nullptr; }

  // Saves the ring as a new candidate labelled source ("hotkey" when empty);
  // reports it on the console unless quiet, then calls the notifier.
  Result<recall::Candidate> Save(std::string_view source) const;
  // Fires the hotkey binding as a press would (the save runs on a new
  // thread), without debounce.
  Status Trigger() const;
  // The hotkey callback: saves on a new thread, result dropped.
  void OnHotkey() const;
  double CoverSeconds() const;  // audio held in the ring
  double RingSeconds() const;   // ring capacity
  // The hotkey's state in words; the management server reads the label
  // (before the first "（") and the registered state ("轮询") out of it.
  std::string HotkeyStatus() const;
  int64_t Saves() const;
  // 48 kHz mono float samples into the ring.
  void Buffer(std::span<const float> block) const;
  // The tick's ranking becomes the save-time guess (empty: no guess). A
  // silent tick changes nothing: its ranking is the one kept from the last
  // scored window, whose audio the guess already describes.
  void Observe(const live::Tick& tick) const;
  bool Enabled() const;
  std::shared_ptr<recall::Store> Store() const;
  std::shared_ptr<recall::Recaller> Recaller() const;
  // Closes the hotkey manager (at most 2 s plus 5 s) and forgets it.
  void Close() const;

  struct Impl;

 private:
  friend Result<recallRecorder> startRecaller(const config::Config* settings, bool quiet, RecallHooks hooks);
  std::shared_ptr<Impl> impl_;
};

// A recorder from the settings: none when settings is null or recall is
// disabled. Fails only on the candidate directory; hotkey problems show in
// HotkeyStatus.
Result<recallRecorder> startRecaller(const config::Config* settings, bool quiet, RecallHooks hooks = {});

// The live command's settings and recall recorder: the settings at
// configPath (blank: the default settings path), with recall.enabled forced
// on by forceRecall. Settings that cannot be read, or no settings path at
// all, give the default settings and no recorder, with one warning line on
// standard error that names the file and the error. A recorder that cannot
// be built prints "[live] 回溯保存初始化失败: %v" on standard error and is
// left out. say takes the recorder's console lines (see RecallHooks).
struct LiveRecall {
  config::Config Settings;
  recallRecorder Recorder;
};
LiveRecall StartLiveRecall(const std::string& configPath, bool forceRecall, bool quiet,
                           std::function<void(const std::string& line)> say = {});

// The two banner lines of a recorder, each after prefix:
// "回溯保存   : <HotkeyStatus>" and "候选项目录 : <dir>（最近 %.1f 秒，最多 %d 个）".
std::string RecallBanner(std::string_view prefix, const recallRecorder& rec);

// Called on a capture recorder's own thread once its source has ended by
// itself (the stream failed: the default output changed, the device went,
// the sound server went away), with what ended it; never after stop.
using CaptureEndFunc = std::function<void(const Error& cause)>;

// The serve host's loopback capture into the recall ring while no live
// recognition runs, with the save-time guess from the index.
class captureRecorder {
 public:
  captureRecorder() = default;  // no recorder
  explicit operator bool() const { return st_ != nullptr; }

  // Ends the pump and waits at most 3 s for it; later calls return the
  // first call's result. No recorder: success.
  Status stop() const;
  // Raised when the pump has ended (also when its source ended by itself).
  bool Ended() const;
  // Waits until a block the source delivers after this call is in the
  // ring, at most `limit`: the audio played up to now, which the server
  // hands over a piece at a time. False when none came (or the pump ended).
  bool WaitForAudio(std::chrono::milliseconds limit) const;
  // The endpoint it records, as its source names it; empty when unknown.
  std::string Device() const;
  // What its source says of itself; empty when it says nothing.
  live::SourceInfo Info() const;

  struct state;

 private:
  friend Result<captureRecorder> StartCaptureRecorderOn(const Context& ctx, live::FrameSourcePtr src,
                                                        const recallRecorder& rec, index::IndexPtr ix,
                                                        CaptureEndFunc onEnd);
  std::shared_ptr<state> st_;
};

// The pieces the capture recorder asks the sound server for: long ones, so
// that recording for the ring wakes the program and the server about ten
// times a second (live recognition asks for short ones).
inline constexpr std::chrono::milliseconds kRecorderFragment{100};

// Opens loopback capture of the endpoint (blank: the default endpoint) in
// pieces of kRecorderFragment, starts it and the pump, which sleeps until a
// piece comes. The opening or start error is returned.
Result<captureRecorder> startCaptureRecorder(const Context& ctx, const std::string& device,
                                             const recallRecorder& rec, index::IndexPtr ix,
                                             CaptureEndFunc onEnd = {});
// The same over a source that is already open (the serve host's tests and
// any other frame source); the source is started here.
Result<captureRecorder> StartCaptureRecorderOn(const Context& ctx, live::FrameSourcePtr src,
                                               const recallRecorder& rec, index::IndexPtr ix,
                                               CaptureEndFunc onEnd = {});

// The feature parameters of the save-time guess: the noise section of the
// settings file at the default settings path, never one named on a command
// line.
dsp::Params recallScoringParams();

// Replays a WAV or MP3 file into the recaller in 960-sample pieces (paced at
// real speed when realtime is set), updating the guess from the index as it
// goes. Fails when the file cannot be read or the replay cannot start. A
// cancelled ctx ends the replay early (the source is stopped).
Status feedFileRecaller(const std::string& path, bool realtime, recall::Recaller& rec, index::IndexPtr ix,
                        const Context& ctx = Context());
// Takes every block from the source until its queue closes (or ctx ends); a
// remainder below 960 samples goes in as one last piece. Always succeeds.
Status feedFrameSource(live::FrameSource& src, recall::Recaller& rec, index::IndexPtr ix,
                       const Context& ctx = Context());

}  // namespace cw::deskapp
