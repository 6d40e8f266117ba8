// The frame-source contract of live recognition: a producer of 48 kHz mono
// 32-bit float blocks on a queue that it closes when it has no more audio,
// plus the optional capabilities a source may offer (drop counts, the error
// that ended it, a description, the capture stream's note, the wall time of
// its first sample).
//
// Threading: Frames, Start and Stop may be called from any thread; Stop may
// be called more than once. Ownership: a Block shares ownership of the
// memory it views, so a block stays valid however long its reader keeps
// it, also after the source has been stopped and destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/capture.h"
#include "internal/capture/stream.h"

namespace cw::live {

// A read-only view of 48 kHz mono samples with shared ownership of its buffer.
class Block {
 public:
  Block() = default;
  explicit Block(std::vector<float> samples)
      : buf_(std::make_shared<const std::vector<float>>(std::move(samples))), off_(0), n_(buf_->size()) {}
  // A piece [offset, offset + n) of a shared buffer; no samples are copied.
  Block(std::shared_ptr<const std::vector<float>> buffer, size_t offset, size_t n)
      : buf_(std::move(buffer)), off_(offset), n_(n) {}

  std::span<const float> Samples() const {
    return buf_ ? std::span<const float>(buf_->data() + off_, n_) : std::span<const float>();
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::shared_ptr<const std::vector<float>> buf_;
  size_t off_ = 0;
  size_t n_ = 0;
};

using BlockQueue = Channel<Block>;

// Describes a source; no serialised form of its own.
struct SourceInfo {
  std::string Kind;    // "capture", "file", "buffer" or "custom"
  std::string Detail;  // one-line human description
  std::string Device;  // endpoint display name, capture only
  std::string Path;    // file path, file replay only
  int64_t Rate = 0;    // sample rate as the device or file delivers it, Hz
  int64_t Channels = 0;
  std::string Format;   // that audio's sample format
  double Seconds = 0;   // length where known, else 0
  bool Realtime = false;  // delivered at real-time speed
  std::string DeviceID;   // the endpoint's ID, capture only
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The same queue on every call; closed when the source has no more audio.
  virtual BlockQueue& Frames() = 0;
  virtual Status Start() = 0;
  // Stops producing and releases the source's resources.
  virtual Status Stop() = 0;
};

// Optional capabilities, found with dynamic_cast.
class DropReporter {
 public:
  virtual ~DropReporter() = default;
  virtual int64_t Dropped() const = 0;  // blocks the source has discarded
};
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual std::optional<Error> Err() const = 0;  // what ended the source, if anything
};
class InfoReporter {
 public:
  virtual ~InfoReporter() = default;
  virtual SourceInfo Info() const = 0;
};
class StreamNoteReporter {
 public:
  virtual ~StreamNoteReporter() = default;
  // The capture stream's note (its lines end with line ends) and the
  // endpoints it skipped while opening.
  virtual std::pair<std::string, std::vector<capture::EndpointFailure>> StreamNote() const = 0;
};

class ClockReporter {
 public:
  virtual ~ClockReporter() = default;
  // The wall time at which the source's first sample played, known once
  // its first block is queued; none for audio without a time of its own.
  virtual std::optional<SysTime> FirstAudioAt() const = 0;
};

using FrameSourcePtr = std::shared_ptr<FrameSource>;

// Loopback capture of a render endpoint (name fragment; empty: the default
// endpoint), mixed to mono and resampled to 48 kHz, one block per piece the
// server delivers (opts). Capturing starts at once; the error of opening the
// stream is returned unchanged.
Result<FrameSourcePtr> NewCaptureSource(const std::string& device, capture::StreamOptions opts = {});
Result<FrameSourcePtr> NewCaptureSource(const capture::BackendFactory& backend, const std::string& device,
                                        capture::StreamOptions opts = {});

// A WAV or MP3 file decoded once and replayed in blocks of 960 samples,
// paced at real-time speed when realtime is set.
Result<FrameSourcePtr> NewFileSource(const std::string& path, bool realtime);

// Largest replay file accepted; larger ones are refused before reading.
inline constexpr uint64_t kMaxReplayFileBytes = 512ull << 20;

}  // namespace cw::live
