// Conversion of user-supplied audio (WAV or MP3 bytes in memory) into the
// one form the system works with: 48000 Hz mono samples as doubles, the same
// samples as a canonical 16-bit mono WAV file, its peak level and the facts
// of the supplied file.
//
// Stateless: every function is pure and may run on any thread at once; each
// MP3 decode uses decoders of its own. Results belong to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/resample.h"
#include "internal/base/error.h"

namespace cw::audio {

// A container name: "wav", "mp3" or "unknown".
using Format = std::string;
inline constexpr std::string_view FormatWAV = "wav";
inline constexpr std::string_view FormatMP3 = "mp3";
inline constexpr std::string_view FormatUnknown = "unknown";

// Facts of the supplied file.
struct Source {
  std::string FileName;   // last path element of the given name
  Format Container;       // as found by Sniff
  std::string FormatTag;  // "PCM", "IEEE float", "WAVE_FORMAT_EXTENSIBLE", "format tag 0x%04X", "MPEG-1/2 Layer III"
  int64_t SampleRate = 0;
  int64_t Channels = 0;   // always 2 for MP3
  int64_t BitsPerSample = 0;
  int64_t Frames = 0;     // after the downmix, before resampling
  double DurationS = 0;   // Frames / SampleRate
  int64_t Bytes = 0;      // size of the supplied data
};

struct Converted {
  audio::Source Source;
  std::vector<double> Mono48k;  // 48 kHz mono, before rounding to 16 bits (not clipped)
  std::string WAV;              // 16-bit PCM, 48000 Hz, 1 channel, 44-byte header
  double PeakDBFS = 0;          // of the 16-bit samples in WAV; minus infinity for silence
};

// "不支持的音频格式": leads every refusal of a container.
const Error& ErrUnsupportedAudio();
// Leads the refusal of audio longer than kMaxDurationS.
const Error& ErrAudioTooLong();
// Longest audio one conversion takes (decoded and resampled in memory).
inline constexpr int64_t kMaxDurationS = 15 * 60;

Result<Converted> Convert(std::string_view data, std::string_view name);

// What a replay of a file needs: the facts of the file and Convert's
// Mono48k narrowed to float, with Convert's errors. A WAV file is converted
// slice by slice from the caller's bytes, so little memory is taken beside
// the bytes and the result.
struct Mono32 {
  audio::Source Source;
  std::vector<float> Samples;  // 48 kHz mono
};
Result<Mono32> ConvertMono32(std::string_view data, std::string_view name);
Format Sniff(std::string_view data, std::string_view name);
// Lower-cased extension with its dot ("archive.tar.GZ" -> ".gz"), or "".
std::string Ext(std::string_view name);
// The refusal of a file that is neither WAV nor MP3 (by its name only).
Error UnsupportedError(std::string_view data, std::string_view name);

std::vector<int16_t> ToInt16(std::span<const double> samples);

struct CanonicalInfo {
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  int64_t BitsPerSample = 0;
  double PeakDBFS = 0;
};
// The facts of a stored WAV file; errors of the WAV reader unchanged.
Result<CanonicalInfo> DecodeCanonicalWAV(std::string_view data);

}  // namespace cw::audio
