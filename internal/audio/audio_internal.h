// Decoders of the audio module; one shape so that Convert holds either.
#pragma once

#include <string_view>
#include <vector>

#include "internal/audio/audio.h"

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

}  // namespace cw::audio
