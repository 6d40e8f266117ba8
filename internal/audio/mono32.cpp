// ConvertMono32: Convert's 48 kHz mono samples as floats, made slice by
// slice. A WAV file is decoded from the caller's bytes a few thousand frames
// at a time, mixed down and resampled on the way, so that nothing as large
// as the file is made beside the result. The arithmetic is Convert's own:
// the same decoder, the channel sum times 1/channels in double, the same
// linear interpolation in double, then one narrowing to float.
#include <algorithm>
#include <cmath>

#include "internal/audio/audio.h"
#include "internal/audio/audio_internal.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/huge_pages.h"
#include "internal/wav/wav.h"

namespace cw::audio {
namespace {

constexpr int64_t kRate = kCanonicalRate;
constexpr size_t kSlice = 16384;  // frames decoded at a time

// Mono frames of a decoded or still encoded file, by frame position.
class monoFrames {
 public:
  virtual ~monoFrames() = default;
  // The mono values of frames [from, from + n) into out.
  virtual Status get(size_t from, size_t n, double* out) = 0;
};

// Downmix of interleaved samples, as Downmix computes it.
void mixInto(const double* s, size_t frames, int64_t channels, double* out) {
  if (channels < 2) {
    std::copy(s, s + frames, out);
    return;
  }
  const double r = 1.0 / double(channels);
  const size_t ch = size_t(channels);
  for (size_t i = 0; i < frames; i++) {
    double sum = 0;
    for (size_t c = 0; c < ch; c++) sum += s[i * ch + c];
    out[i] = sum * r;
  }
}

class wavFrames final : public monoFrames {
 public:
  explicit wavFrames(const wav::View& v) : v_(v) {}
  Status get(size_t from, size_t n, double* out) override {
    const size_t bpf = size_t(v_.Info.BytesPerFrame);
    auto s = wav::Decode(v_.Data.substr(from * bpf, n * bpf), v_.Info);
    if (!s) return Fail(s.error());
    mixInto(s->data(), n, v_.Info.Channels, out);
    return {};
  }

 private:
  const wav::View& v_;
};

class decodedFrames final : public monoFrames {
 public:
  decodedFrames(const std::vector<double>& s, int64_t channels) : s_(s), ch_(channels) {}
  Status get(size_t from, size_t n, double* out) override {
    mixInto(s_.data() + from * size_t(ch_), n, ch_, out);
    return {};
  }

 private:
  const std::vector<double>& s_;
  int64_t ch_;
};

// The result, as large as the file's samples: huge pages spare most faults.
std::vector<float> samplesFor(size_t n) {
  std::vector<float> v;
  v.reserve(n);
  AdviseHugePages(v.data(), n * sizeof(float));
  v.resize(n);
  return v;
}

// Resample of `frames` mono values from `rate` to 48000 Hz, narrowed to
// float; the values are fetched a slice at a time.
Result<std::vector<float>> resampleMono(monoFrames& src, size_t frames, int64_t rate) {
  std::vector<double> buf(kSlice + 1);
  if (rate == kRate) {
    std::vector<float> out = samplesFor(frames);
    for (size_t at = 0; at < frames; at += kSlice) {
      const size_t n = std::min(kSlice, frames - at);
      CW_TRY(src.get(at, n, buf.data()));
      for (size_t i = 0; i < n; i++) out[at + i] = float(buf[i]);
    }
    return out;
  }
  if (frames == 0) return std::vector<float>();
  const double nf = std::round(double(frames) * double(kRate) / double(rate));
  const size_t n = nf < 1 ? 1 : size_t(nf);
  double last;
  CW_TRY(src.get(frames - 1, 1, &last));
  std::vector<float> out = samplesFor(n);
  if (frames == 1) {
    std::fill(out.begin(), out.end(), float(last));
    return out;
  }
  const double step = double(rate) / double(kRate);
  size_t base = 0, held = 0;  // buf holds frames [base, base + held)
  for (size_t i = 0; i < n; i++) {
    const double p = double(i) * step;
    const size_t k = size_t(p);
    if (k >= frames - 1) {
      out[i] = float(last);
      continue;
    }
    if (k < base || k + 1 >= base + held) {
      base = k;
      held = std::min(kSlice + 1, frames - k);
      CW_TRY(src.get(base, held, buf.data()));
    }
    const double a = buf[k - base], b = buf[k + 1 - base];
    out[i] = float(a + (b - a) * (p - double(k)));
  }
  return out;
}

}  // namespace

Result<Mono32> ConvertMono32(std::string_view data, std::string_view name) {
  if (data.empty()) return Fail("上传的音频文件为空");
  const Format container = Sniff(data, name);
  Mono32 out;
  Source& src = out.Source;
  if (container == FormatMP3) {
    auto dec = decodeMP3(data);
    if (!dec) return Fail(decodeFailure(dec.error(), name));
    src = dec->source;
    CW_TRY(completeSource(src, container, name, data.size()));
    src.Frames = int64_t(dec->samples.size()) / src.Channels;
    src.DurationS = double(src.Frames) / double(src.SampleRate);
    if (src.DurationS > double(kMaxDurationS)) return Fail(tooLong());
    decodedFrames frames(dec->samples, src.Channels);
    auto mono = resampleMono(frames, size_t(src.Frames), src.SampleRate);
    if (!mono) return Fail(mono.error());
    out.Samples = std::move(*mono);
    return out;
  }
  if (container != FormatWAV) return Fail(UnsupportedError(data, name));
  if (declaredWAVSeconds(data) > double(kMaxDurationS)) return Fail(tooLong());
  auto v = wav::Scan(data);
  if (!v) return Fail(decodeFailure(v.error(), name));
  src = wavSource(v->Info);
  CW_TRY(completeSource(src, container, name, data.size()));
  src.Frames = v->Info.Frames;
  src.DurationS = double(src.Frames) / double(src.SampleRate);
  if (src.DurationS > double(kMaxDurationS)) return Fail(tooLong());
  wavFrames frames(*v);
  auto mono = resampleMono(frames, size_t(src.Frames), src.SampleRate);
  if (!mono) return Fail(mono.error());
  out.Samples = std::move(*mono);
  return out;
}

}  // namespace cw::audio
