// A scripted audio backend for the capture tests: a list of endpoints with
// per-endpoint failures and accepted formats, default endpoints, a script of
// packets handed out after Start, and counts of the objects alive and of the
// calls made. All state sits behind one lock, since a stream's capture
// thread uses it; a client waiting for packets wakes when the script or the
// defaults change, or when it is interrupted.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/capture/backend.h"
#include "internal/capture/capture.h"

namespace cw::capture::testing {

struct FakeEndpoint {
  std::string id;
  std::string name;
  std::vector<uint8_t> mix;  // the mix-format record
  std::optional<Error> activateErr, mixErr, bufferErr, startErr;
  // Which formats Initialize accepts (null: all); refused ones fail with initErr.
  std::function<bool(const SampleFormat&)> accept;
  Error initErr = BackendError(code::kUnsupportedFormat, "fake: format refused");
};

struct FakePacket {
  uint32_t frames = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;  // empty with nullData: no data pointer
  bool nullData = false;
  std::optional<uint32_t> reportSize;   // what GetNextPacketSize says (default: frames)
  std::optional<Error> sizeErr;         // GetNextPacketSize fails instead
  std::optional<Error> bufferErr;       // GetBuffer fails instead
  bool bufferEmpty = false;             // GetBuffer reports an empty buffer once
  std::optional<Error> releaseErr;
};

class FakeAudio : public std::enable_shared_from_this<FakeAudio> {
 public:
  static std::shared_ptr<FakeAudio> Make() { return std::shared_ptr<FakeAudio>(new FakeAudio()); }

  BackendFactory Factory();

  // Scripting (any thread).
  void SetEndpoints(std::vector<FakeEndpoint> eps);
  void SetDefaults(std::string console, std::string comms);
  void SetEnumError(std::optional<Error> e);
  void SetFactoryError(std::optional<Error> e);
  void Push(FakePacket p);
  // After the scripted packets, copies of p without end (up to `copies` of
  // them), as an endpoint that always has the next packet ready.
  void PushEndless(FakePacket p, int64_t copies);
  // Changes the default endpoints while a stream runs: streams opened as the
  // default whose watched endpoint is no longer the default end, those
  // opened by name do not.
  void ChangeDefaults(std::string console, std::string comms);
  // Called at each listing, before it is taken (may change the endpoints).
  void OnEnumerate(std::function<void(FakeAudio&)> f);
  // A wait for packets lasts until something happens, whatever its time
  // limit: a server that stays silent for good.
  void SetWaitsWithoutLimit(bool on);

  // Observations.
  int LiveBackends() const;
  int LiveClients() const;
  int Started() const;
  int Stopped() const;
  size_t PacketsLeft() const;
  int64_t EndlessLeft() const;
  int64_t PacketsReleased() const;
  std::vector<std::string> Activated() const;          // endpoint IDs, in order
  std::vector<SampleFormat> InitializeAttempts() const;  // formats tried, in order
  std::vector<std::chrono::microseconds> InitializeFragments() const;  // the pieces asked for, likewise
  int64_t SizeQueries() const;  // GetNextPacketSize calls
  int Waiting() const;          // clients inside WaitPacket now

  // Used by the fake objects.
  struct impl;
  std::shared_ptr<impl> d_;

 private:
  FakeAudio();
};

// 48000 Hz stereo 32-bit float, the usual extensible mix format.
std::vector<uint8_t> FloatStereo48k();
// Interleaved float samples as packet bytes.
std::vector<uint8_t> FloatBytes(const std::vector<float>& v);

}  // namespace cw::capture::testing
