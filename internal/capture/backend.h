// The audio backend seam of the capture module: the few platform calls that
// loopback capture makes (render endpoints, default endpoint, activation,
// mix format, shared loopback initialisation, buffer size, start/stop and
// packet access), each failing with one of the result codes below. The Linux
// build implements it on libpulse (backend_linux.cpp); tests use a scripted
// fake.
//
// Threading: a Backend and every object it hands out belong to the thread
// that created the Backend; only AudioClient::Interrupt may come from
// another thread.
// Ownership: objects are returned as unique_ptr; a client is released by
// destroying it (after its capture was stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace cw::capture {

// Result codes of the backend calls (the values of the core-audio codes the
// failure texts explain).
namespace code {
inline constexpr uint32_t kBufferEmpty = 0x08890001;          // AUDCLNT_S_BUFFER_EMPTY
inline constexpr uint32_t kDeviceInvalidated = 0x88890004;    // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr uint32_t kUnsupportedFormat = 0x88890008;    // AUDCLNT_E_UNSUPPORTED_FORMAT
inline constexpr uint32_t kDeviceInUse = 0x8889000A;          // AUDCLNT_E_DEVICE_IN_USE
inline constexpr uint32_t kEndpointCreateFailed = 0x8889000F; // AUDCLNT_E_ENDPOINT_CREATE_FAILED
inline constexpr uint32_t kServiceNotRunning = 0x88890010;    // AUDCLNT_E_SERVICE_NOT_RUNNING
inline constexpr uint32_t kFail = 0x80004005;                 // E_FAIL
inline constexpr uint32_t kNotFound = 0x80070490;             // E_NOTFOUND
inline constexpr uint32_t kAccessDenied = 0x80070005;         // E_ACCESSDENIED
inline constexpr uint32_t kTimeout = 0x800705B4;              // wait for the server timed out
inline constexpr uint32_t kInvalidArg = 0x80070057;           // E_INVALIDARG
}  // namespace code

// An error of a backend call: its own text, recognisable by CodeOf through
// any wrapping.
Error BackendError(uint32_t resultCode, std::string text);
// The result code that err is or wraps; 0 when there is none.
uint32_t CodeOf(const Error& err);

// Buffer flags of a packet.
inline constexpr uint32_t kFlagDataDiscontinuity = 0x1;
inline constexpr uint32_t kFlagSilent = 0x2;
inline constexpr uint32_t kFlagTimestampError = 0x4;

// Roles of a default endpoint.
enum class Role { Console = 0, Communications = 2 };

// The pieces an endpoint delivers unless asked otherwise: 10 ms, the short
// delay live recognition needs.
inline constexpr std::chrono::microseconds kDefaultFragment{10000};

// One entry of a render-endpoint listing.
struct EndpointEntry {
  std::string id;    // empty when it could not be read
  std::string name;  // friendly name; empty when it has none
};

// One packet handed out by GetBuffer; data stays valid until ReleaseBuffer.
struct Packet {
  const uint8_t* data = nullptr;  // null: no data (a gap), read as zeros
  uint32_t frames = 0;
  uint32_t flags = 0;
  size_t bytes = 0;  // bytes readable at data
};

// An activated render endpoint opened for shared-mode loopback; after a
// successful Initialize it is also the packet reader.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // The endpoint's mix format as a WAVEFORMATEX record (possibly extensible).
  virtual cw::Result<std::vector<uint8_t>> GetMixFormat() = 0;
  // Shared-mode loopback with a 1 s buffer in the given format record,
  // delivered in pieces of about `fragment` of audio (small ones for a
  // short delay, large ones for few wakeups); a refused format leaves the
  // client usable for the next attempt.
  virtual Status Initialize(const std::vector<uint8_t>& format, std::chrono::microseconds fragment) = 0;
  virtual cw::Result<uint32_t> GetBufferSize() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Frames in the next packet; 0 when none is pending.
  virtual cw::Result<uint32_t> GetNextPacketSize() = 0;
  // The next packet; an error with code kBufferEmpty when there is none.
  virtual cw::Result<Packet> GetBuffer() = 0;
  virtual Status ReleaseBuffer(uint32_t frames) = 0;
  // Sleeps until a packet is pending, the capture has failed (the packet
  // calls then say why), Interrupt is called or `timeout` has passed.
  virtual Status WaitPacket(std::chrono::milliseconds timeout) = 0;
  // From any thread: a WaitPacket in progress, or the next one, returns at
  // once.
  virtual void Interrupt() = 0;
  // From now on a default endpoint other than `expected` (an endpoint ID)
  // ends the capture: the packet calls fail with kDeviceInvalidated. For
  // clients opened as the default choice, which would otherwise go on
  // recording the old endpoint after the user switched outputs; `expected`
  // is the default the choice was made on, so that a change between the
  // choice and the watch counts too.
  virtual Status WatchDefault(const std::string& expected) = 0;
};

// The device enumerator of one thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // The active render endpoints in the platform's order.
  virtual cw::Result<std::vector<EndpointEntry>> EnumRenderEndpoints() = 0;
  // The default endpoint's ID for a role; an error when there is none.
  virtual cw::Result<std::string> DefaultEndpointID(Role role) = 0;
  // Activates the endpoint at this position of the latest listing.
  virtual cw::Result<std::unique_ptr<AudioClient>> Activate(size_t position) = 0;
};

// Makes a backend on the calling thread.
using BackendFactory = std::function<cw::Result<std::unique_ptr<Backend>>()>;

// The platform's backend (PulseAudio on Linux).
BackendFactory PlatformBackend();

// How the user chose the sound server the platform backend connects to,
// for a report ("PULSE_SERVER=<value>" on Linux); empty when the default
// server is used.
std::string ServerChoice();

}  // namespace cw::capture
