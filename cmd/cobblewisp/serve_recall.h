// The serve host's recall wiring: the recall recorder with its save
// notifier, the index for the save-time guess, the host's own capture
// recorder that keeps the ring filled while the server runs no live
// recognition (stopped before a live run opens its source, started again
// 150 ms after it ends unless another run began), and the recall sink and
// audio feed the management server is given.
//
// What it records is what the server's settings name when it opens: the
// default output, or the configured device. The capture follows the
// output: a stream that feeds the ring and ends by itself (the recorder's
// or a live run's: the default output changed, the device went, the sound
// server went away), a device changed on the page, or an opening that
// fails, starts a round of reopenings after a short delay with a bounded
// number of tries, and one log line says what ended and what is recorded
// now. The ring holds only audio recorded since the last change of device
// or stream: it is emptied when a stream that fed it ends by itself, when
// an opening fails, and when what feeds it next records another device
// than what fed it last. While neither a recorder nor a live run feeds the
// ring every save is refused with the reason, so a recall never stores
// audio older than it claims; a save while the recorder runs waits for the
// piece of audio the sound server still holds.
//
// Threading: the live-state hook and the live starter run on the live
// hub's threads, ensure capture and the device change on request threads,
// the restarter on a task of its own; one lock guards the capture state and
// is held while a capture endpoint opens. Ownership: the serve host holds
// the wiring from start-up to release; the server's copies of the hook, the
// feed and the sink share its state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/deskapp/recall_wiring.h"
#include "internal/dsp/params.h"
#include "internal/index/index.h"
#include "internal/server/live_hub.h"
#include "internal/server/server.h"

namespace cw::cmd {

// Opens a capture recorder of the device (a name fragment; blank: the
// default output) into the recall recorder's ring, with the guess index
// (none: no guess) and the callback for a stream that ends by itself.
using captureOpener = std::function<Result<deskapp::captureRecorder>(
    const std::string& device, const deskapp::recallRecorder& rec, index::IndexPtr ix,
    deskapp::CaptureEndFunc onEnd)>;

class serveRecall {
 public:
  // The wiring for the settings, installed on the server: no wiring and no
  // error when recall is off. Fails only when the recall recorder cannot be
  // made ("初始化回溯保存失败: %w"). Every opening records the capture
  // device of the server's settings at that moment. opener empty: loopback
  // capture. reopenDelays: the waits before the tries to reopen a capture
  // (empty: 0.25 s, 0.5 s, 1 s and then 2 s, twelve tries in about 20 s).
  static Result<std::shared_ptr<serveRecall>> start(const config::Config& settings, bool quiet,
                                                    const std::string& libraryPath, const dsp::Params& params,
                                                    server::Server& srv, std::shared_ptr<Logger> log,
                                                    captureOpener opener = {},
                                                    std::vector<std::chrono::milliseconds> reopenDelays = {});

  // The live-state hook: true before a live run creates its engine, false
  // when the run has ended.
  void onLive(bool running);
  // A live run's source: the capture recorder stops first (two streams of
  // this program never record at once), then `open` opens it. A source
  // that records another device than what fed the ring last empties it.
  Result<live::FrameSourcePtr> openLive(const server::LiveConfig& req, const server::LiveStarter& open);
  // The settings name another capture device: with no live run, the
  // recorder moves to it at once (one log line); otherwise a live run's
  // hand-over finds it.
  void deviceChanged();
  // Starts capture unless it runs; fails with "回溯采集未启动" when neither a
  // capture recorder nor a live run feeds the ring.
  Status ensureCapture();
  // Whether a save may take the ring now: a capture recorder or a live run
  // whose stream has not ended feeds it; otherwise why not
  // ("回溯采集没有在录音：…，正在重新打开"), and a round of reopenings starts
  // unless one runs. With the recorder running,
  // it first waits (at most 300 ms) for the next piece of audio, which
  // brings what played up to now.
  Status ready();
  // Stops the capture recorder (at most 3 s) and closes the recall hotkey;
  // nothing starts capture afterwards.
  void release();

  const deskapp::recallRecorder& recorder() const;
  bool capturing() const;  // a capture recorder is current

  struct state;
  explicit serveRecall(std::shared_ptr<state> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<state> st_;
};

// The banner's recall lines, each led by "[serve] ": the recorder's status,
// directory, capture device and the API trigger, or the one line of recall
// being off (wiring null).
std::string serveRecallBanner(const serveRecall* wiring, const config::Config& settings);

}  // namespace cw::cmd
