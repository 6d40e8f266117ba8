// audio::Convert of an upload (the first byte picks the file name): a
// converted upload is 48 kHz mono within the length cap, its WAV form is
// the canonical one, and the replay form (ConvertMono32) agrees with it.
#include <bit>
#include <tuple>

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
  // The replay form is the same conversion narrowed to float, with the
  // same errors.
  auto m = audio::ConvertMono32(in, name);
  CW_FUZZ_CHECK(bool(c) == bool(m), c ? "only the replay form failed: " + m.error().Text()
                                      : "only the upload form failed: " + c.error().Text());
  if (!c) {
    CW_FUZZ_CHECK(c.error().Text() == m.error().Text(), c.error().Text() + " / " + m.error().Text());
    return 0;
  }
  auto facts = [](const audio::Source& s) {
    return std::tie(s.FileName, s.Container, s.FormatTag, s.SampleRate, s.Channels, s.BitsPerSample, s.Frames,
                    s.DurationS, s.Bytes);
  };
  CW_FUZZ_CHECK(facts(m->Source) == facts(c->Source), "the replay form has other facts");
  CW_FUZZ_CHECK(m->Samples.size() == c->Mono48k.size(), "the replay form has another length");
  for (size_t i = 0; i < m->Samples.size(); i++)
    CW_FUZZ_CHECK(std::bit_cast<uint32_t>(m->Samples[i]) == std::bit_cast<uint32_t>(float(c->Mono48k[i])),
                  "the replay form differs at sample " + std::to_string(i));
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
