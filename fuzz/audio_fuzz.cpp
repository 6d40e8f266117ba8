// audio::Convert of an upload (the first byte picks the file name): a
// converted upload is 48 kHz mono within the length cap, and its WAV form
// is the canonical one.
#include "fuzz_util.h"
#include "internal/audio/audio.h"
#include "internal/wav/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw;
  if (size == 0) return 0;
  static const char* const names[] = {"clip.wav", "clip.mp3", "clip", "clip.FLAC", "dir\\clip.Wave"};
  const std::string name = names[data[0] % std::size(names)];
  const std::string_view in = fuzz::Bytes(data + 1, size - 1);
  (void)audio::Sniff(in, name);
  auto c = audio::Convert(in, name);
  if (!c) return 0;
  const audio::Source& src = c->Source;
  CW_FUZZ_CHECK(src.SampleRate >= wav::kMinSampleRate && src.Channels >= 1, "format facts");
  CW_FUZZ_CHECK(src.DurationS <= double(audio::kMaxDurationS), "longer than the cap");
  CW_FUZZ_CHECK(c->Mono48k.size() <= size_t(audio::kMaxDurationS + 1) * 48000, "more samples than the cap allows");
  CW_FUZZ_CHECK(c->WAV.size() == 44 + 2 * c->Mono48k.size(), "WAV size");
  auto info = audio::DecodeCanonicalWAV(c->WAV);
  CW_FUZZ_CHECK(info && info->SampleRate == 48000 && info->Channels == 1 && info->BitsPerSample == 16,
                "canonical WAV");
  return 0;
}
