// Loopback capture of render endpoints: the endpoint catalogue with its
// defaults, device choice by name fragment, the per-endpoint probe, the
// one-shot recording and the boxed failure report with its tips.
//
// Threading: a Capturer belongs to the thread that made it; every call on
// it, Close included, comes from that thread. The records are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/capture/backend.h"

namespace cw::capture {

// One active render endpoint.
struct Device {
  int64_t Index = 0;      // position in the enumeration it came from
  std::string ID;         // the endpoint ID; empty when it could not be read
  std::string Name;       // friendly name, or "<unnamed endpoint #N>"
  bool Default = false;       // default endpoint of the console role
  bool DefaultComms = false;  // default endpoint of the communications role
};

// The sample format of an endpoint.
struct SampleFormat {
  uint16_t FormatTag = 0;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  int64_t BitsPerSample = 0;  // container width
  bool Float = false;
  bool Extensible = false;

  std::string Kind() const;    // "IEEE float" or "PCM"
  std::string String() const;  // "48000 Hz / 2 ch / 32-bit IEEE float (tag=0xFFFE, ...)"
  bool operator==(const SampleFormat&) const = default;
};

// The outcome of opening one endpoint once for shared-mode loopback.
struct DeviceProbe {
  capture::Device Device;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  int64_t BitsPerSample = 0;
  bool Float = false;
  bool OK = false;
  std::string Err;

  std::string Format() const;
  std::string String() const;
};

// An endpoint that failed to open.
struct EndpointFailure {
  capture::Device Device;
  std::string Reason;  // first line of the failure's text

  std::string String() const;  // "[%d] %s：%s"
};

// A finished one-shot recording.
struct Recording {
  capture::Device Device;
  SampleFormat MixFormat;
  std::vector<int16_t> PCM;  // interleaved
  int64_t Frames = 0;
  int64_t Channels = 0;
  int64_t SampleRate = 0;
  cw::Duration Duration;  // audio timeline
  cw::Duration Wall;      // wall clock of the polling loop
  double Peak = 0;
  double PeakDBFS = 0;
  double RMS = 0;
  double RMSDBFS = 0;
  bool Silent = false;
  int64_t Packets = 0;
  int64_t SilentPackets = 0;
  int64_t Discontinuities = 0;
  int64_t PaddingSpins = 0;
};

// Fixed error values.
const Error& ErrNoActiveEndpoint();     // "capture: no active audio render endpoint found"
const Error& ErrNoMatchingEndpoint();   // "capture: no render endpoint matches the given name"
const Error& ErrLoopbackUnsupported();  // "capture: speaker loopback is only implemented on Windows"

// The loopback capturer.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Records `duration` of what the chosen endpoint plays. On some failures
  // during recording the partial recording comes with the error.
  virtual std::pair<std::unique_ptr<Recording>, Status> Capture(const std::string& device,
                                                             cw::Duration duration) = 0;
  virtual Status Close() = 0;
  virtual cw::Result<std::vector<Device>> Enumerate() = 0;
  virtual cw::Result<std::vector<DeviceProbe>> Probe() = 0;
};

// A capturer bound to the calling thread, on the platform's backend or on
// the given one.
cw::Result<std::unique_ptr<Capturer>> New();
cw::Result<std::unique_ptr<Capturer>> New(const BackendFactory& backend);

// The endpoint a name fragment means (blank: the default endpoint).
cw::Result<Device> MatchDevice(const std::vector<Device>& devices, std::string_view name);

// The seven troubleshooting tips, in order.
const std::vector<std::string>& TroubleshootingTips();
void PrintTroubleshooting(std::ostream& w);
// The boxed report for a capture error; err may be null.
void PrintEndpointFailureReport(std::ostream& w, const std::vector<Device>& devices,
                                const std::vector<EndpointFailure>& failures, const Error* err);

}  // namespace cw::capture
