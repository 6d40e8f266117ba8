// Decoders of the audio module; one shape so that Convert holds either.
#pragma once

#include <string_view>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/wav/wav.h"

namespace cw::audio {

struct decoded {
  std::vector<double> samples;  // interleaved
  Source source;                // Container, FormatTag, SampleRate, Channels, BitsPerSample
};

Result<decoded> decodeWAV(std::string_view data);
Result<decoded> decodeMP3(std::string_view data);
Result<Source> probeMP3(std::string_view data);
bool hasMP3Magic(std::string_view data);
// "音频时长超过上限（最长 %d 分钟）", wrapping ErrAudioTooLong.
Error tooLong();

// Steps that Convert and ConvertMono32 share.
// The duration a WAV file declares in its chunk headers; -1 when unknown.
double declaredWAVSeconds(std::string_view data);
// Last path element; both separators count and a drive prefix is dropped.
std::string baseName(std::string_view name);
// Container, FormatTag, SampleRate, Channels and BitsPerSample of a WAV file.
Source wavSource(const wav::Info& info);
// A decoder's error as Convert reports it.
Error decodeFailure(const Error& err, std::string_view name);
// FileName, Container and Bytes; refuses a rate or channel count below 1.
Status completeSource(Source& src, const Format& container, std::string_view name, size_t bytes);

}  // namespace cw::audio
