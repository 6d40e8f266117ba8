// A continuously running loopback capture of one render endpoint. One
// capture thread per stream owns every audio object of it, sleeps until the
// sound server delivers or the stream is closed, and hands blocks of
// interleaved 16-bit samples (one endpoint packet each, in Format) to a
// queue of 32 without waiting; a full queue drops the new block and counts it.
//
// Threading: Read is meant for one reader; Close, Err and Dropped may come
// from any thread. Ownership: OpenStream hands out a shared_ptr so that a
// caller may run Close on a task of its own with a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/backend.h"
#include "internal/capture/capture.h"

namespace cw::capture {

// "capture: stream is closed": the stream was closed by its owner.
const Error& ErrStreamClosed();
// "capture: stream ended": the capture thread ended without an error.
const Error& ErrStreamEnded();

using Block = std::vector<int16_t>;

struct StreamOptions {
  // The audio the server gathers before it delivers: short pieces for a
  // short delay (live recognition), long ones for few wakeups.
  std::chrono::microseconds Fragment = kDefaultFragment;
};

class Stream {
 public:
  capture::Device Device;      // the endpoint that opened
  SampleFormat Format;         // the format it was opened with
  std::string Note;            // what was skipped or changed; empty when nothing
  std::vector<EndpointFailure> Skipped;

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next block; ErrStreamClosed after Close; the capture thread's first
  // error (or ErrStreamEnded) once it has ended and the queue is drained.
  cw::Result<Block> Read();
  std::optional<Error> Err() const;
  int64_t Dropped() const;
  // The wall time at which the first sample handed out was played: when the
  // first audio was seen, less the audio then waiting. None before that. (A
  // server may deliver a stream's first audio seconds after its start.)
  std::optional<SysTime> FirstAudioAt() const;
  // Ends the capture and waits until the capture thread has released
  // everything. Only the first call waits.
  void Close();

  struct Shared;  // state shared with the capture thread

 private:
  friend cw::Result<std::shared_ptr<Stream>> OpenStream(const BackendFactory&, const std::string&, StreamOptions);
  Stream(std::shared_ptr<Shared> shared, std::thread thread);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Chooses and opens an endpoint for `name` (empty: the default choice) and
// starts its capture thread; blocks until the endpoint is open or failed.
// A stream of the default choice ends with the invalidation error when the
// system's default endpoint changes; a named one keeps its endpoint.
cw::Result<std::shared_ptr<Stream>> OpenStream(const std::string& name, StreamOptions opts = {});
cw::Result<std::shared_ptr<Stream>> OpenStream(const BackendFactory& backend, const std::string& name,
                                               StreamOptions opts = {});

}  // namespace cw::capture
