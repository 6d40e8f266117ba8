// Module-internal parts of capture, shared by its sources and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/capture/backend.h"
#include "internal/capture/capture.h"

namespace cw::capture {

class endpointSession;

// The capturer over one backend.
class loopbackCapturer final : public Capturer {
 public:
  explicit loopbackCapturer(std::unique_ptr<Backend> backend) : mde_(std::move(backend)) {}
  ~loopbackCapturer() override { Close(); }

  std::pair<std::unique_ptr<Recording>, Status> Capture(const std::string& device,
                                                     cw::Duration duration) override;
  Status Close() override;
  cw::Result<std::vector<Device>> Enumerate() override;
  cw::Result<std::vector<DeviceProbe>> Probe() override;

  DeviceProbe ProbeDevice(const Device& d);
  // The position of d in a fresh listing, found again by its ID (by its
  // position only when it has no ID); Activate takes that position.
  cw::Result<size_t> deviceByID(const Device& d);
  Backend& backend() { return *mde_; }
  std::string defaultEndpointID(Role role);

  // Endpoint sessions.
  cw::Result<std::vector<Device>> candidateDevices(std::string_view name);
  struct skippedEndpoint {
    Device dev;
    Error err;
  };
  cw::Result<std::unique_ptr<endpointSession>> openFirstEndpoint(std::string_view name,
                                                                std::vector<skippedEndpoint>* skipped);
  cw::Result<std::unique_ptr<endpointSession>> openEndpoint(const Device& d);

  bool closed() const { return !mde_; }
  // The size of the pieces endpoints opened from now on deliver.
  void setFragment(std::chrono::microseconds f) { fragment_ = f; }

 private:
  std::unique_ptr<Backend> mde_;  // the device enumerator; null once closed
  std::chrono::microseconds fragment_ = kDefaultFragment;
};

// One opened endpoint.
class endpointSession {
 public:
  Device dev;
  std::unique_ptr<AudioClient> iac;  // initialised client; null once handed over
  SampleFormat mix;                  // the format packets arrive in
  int64_t bytesPer = 0;              // bytes per frame
  std::vector<uint8_t> wfx;          // the mix-format record as the platform gave it
  std::vector<uint8_t> negotiated;   // the fallback record the client accepted
  bool acceptedAlt = false;

  ~endpointSession() { release(); }
  void release();
  std::string note(const std::vector<loopbackCapturer::skippedEndpoint>& skipped) const;
};

struct formatCandidate {
  int64_t sampleRate = 0;
  int64_t channels = 0;
  int64_t bits = 0;
  bool isFloat = false;
  bool operator==(const formatCandidate&) const = default;
};

cw::Result<SampleFormat> mixFormat(const std::vector<uint8_t>& wfx);
std::vector<formatCandidate> fallbackFormats(const SampleFormat& mix);
std::vector<uint8_t> buildFormat(int64_t sampleRate, int64_t channels, int64_t bits, bool isFloat);
uint32_t channelMaskFor(int64_t channels);

std::string explainInitializeError(const Error* err, std::string_view format);
// The sound server could not be reached (refused, gone or not answering).
bool serverUnreachable(const Error* err);
bool isDeviceProblem(const Error* err);
std::string firstLine(std::string_view s);
std::string firstDeviceHint(const std::vector<Device>& devices);

// Appends the packet's frames*channels samples converted to 16 bits; reads
// at most `bytes` bytes of data and at most frames*bytesPer of them.
void appendPacket(std::vector<int16_t>& out, const uint8_t* data, size_t bytes, int64_t samples,
                  int64_t frames, int64_t bytesPer, const SampleFormat& f);
void appendZeros(std::vector<int16_t>& out, int64_t n);
// Moves every ready packet into the recording, stopping early once it holds
// target frames or the deadline has passed.
Status drainPackets(AudioClient& acc, Recording& res, int64_t bytesPer, int64_t target,
                    std::chrono::steady_clock::time_point deadline);

// The error of a packet-size query: a lost endpoint reads as the invalidation.
Error packetSizeError(const Error& cause);
Error invalidatedError(const Error& cause);

std::vector<EndpointFailure> endpointFailures(const std::vector<loopbackCapturer::skippedEndpoint>& skipped);

// The default-endpoint watch of a capture opened as the default choice.
// Server events say the default may have changed; each is answered by a
// question for the default now, and every answer is compared with the
// endpoint the choice was made on. An event that comes while a question is
// open leads to one more question once that one is answered, so that the
// last change is always asked about. Driven by the client's one thread.
class defaultWatch {
 public:
  explicit defaultWatch(std::string expected) : expected_(std::move(expected)) {}
  // A server event about the default: whether to send a question now.
  bool event();
  // The answer to the open question (empty: the server has no default);
  // whether to send another question now.
  bool answer(std::string_view defaultNow);
  // The question could not be sent.
  void unsent() { asking_ = again_ = false; }
  bool asking() const { return asking_; }
  const std::string& expected() const { return expected_; }
  // The other default an answer named; empty while none did. Once set it
  // stays: the capture ends.
  const std::string& changedTo() const { return changed_; }

 private:
  std::string expected_, changed_;
  bool asking_ = false;
  bool again_ = false;  // an event came while asking
};

inline constexpr char kNotInitialised[] = "capture: device enumerator is not initialised";

// Upper bound of samples reserved ahead for a one-shot recording.
inline constexpr int64_t kMaxReserveSamples = int64_t(1) << 24;

}  // namespace cw::capture
