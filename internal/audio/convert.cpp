/*
 * Turns the bytes of a WAV or MP3 file into 48 kHz mono, as doubles and as a 16-bit WAV. Convert
 * picks a decoder with Sniff, then downmixes, resamples, quantises and writes the result. The
 * length is tested twice for WAV: on the declared size before decoding, and on the decoded frames
 * after it. ConvertMono32 shares the sniffing, source checks and error helpers, so a change to
 * them reaches both paths. DecodeCanonicalWAV only reads a WAV back to report its format and peak.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/audio/audio.h"
#include "internal/audio/audio_internal.h"
#include "internal/base/canonical_audio.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/wav/wav.h"

namespace cw::audio {
namespace {

// Each byte passes through uint8_t first: where char is signed, a byte such as 0xFF would
// otherwise sign-extend over the higher bits.
uint32_t le32(const char* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }

}  // namespace

// The duration a WAV file declares, from its chunk headers alone, so that a
// long file is refused before its samples are decoded. -1 when unknown.
double declaredWAVSeconds(std::string_view d) {
  if (d.size() < 12) return -1;
  int64_t rate = 0, channels = 0, bits = 0, dataBytes = -1;
  size_t pos = 12;
  // pos never exceeds d.size(), because the loop leaves before taking a larger next, so this
  // unsigned subtraction cannot wrap.
  while (d.size() - pos >= 8) {
    const char* h = d.data() + pos;
    uint64_t size = le32(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0 && d.size() - pos - 8 >= 16) {
      channels = le16(h + 8 + 2);
      rate = le32(h + 8 + 4);
      bits = le16(h + 8 + 14);
    } else if (std::memcmp(h, "data", 4) == 0) {
      // A declared size past the end of the file is cut to the bytes present, so a placeholder
      // such as 0xFFFFFFFF does not inflate the duration.
      dataBytes = int64_t(std::min<uint64_t>(size, d.size() - pos - 8));
    }
    // RIFF chunks are padded to an even length: a 5-byte chunk at 12 puts the next header at 12 +
    // 8 + 5 + 1 = 26.
    uint64_t next = pos + 8 + size + (size & 1);
    if (next > d.size()) break;
    pos = size_t(next);
  }
  // Bits are rounded up to whole bytes: 12-bit stereo takes 2 x 2 = 4 bytes a frame. With no fmt
  // chunk read this is 0, and the test below keeps it from being a divisor.
  int64_t bytesPerFrame = channels * ((bits + 7) / 8);
  if (rate <= 0 || bytesPerFrame <= 0 || dataBytes < 0) return -1;
  return double(dataBytes / bytesPerFrame) / double(rate);
}

// Last path element; both separators count and a drive prefix is dropped.
std::string baseName(std::string_view name) {
  if (name.empty()) return ".";
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && sep(name.back())) name.remove_suffix(1);
  // Trailing separators are already gone here, so "C:\" has become "C:" and ends up empty, which
  // gives "/". "C:\a\b.wav" gives "b.wav".
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(uint8_t(name[0]))) name.remove_prefix(2);
  size_t i = name.size();
  while (i > 0 && !sep(name[i - 1])) i--;
  name.remove_prefix(i);
  if (name.empty()) return "/";
  return std::string(name);
}

const Error& ErrUnsupportedAudio() {
  static const Error e = Error::Sentinel("不支持的音频格式");
  return e;
}

const Error& ErrAudioTooLong() {
  static const Error e = Error::Sentinel("音频时长超过上限");
  return e;
}

// The sentinel stays attached as the cause, which is how decodeFailure recognises this error and
// leaves its text alone.
Error tooLong() {
  return Error::WithCause(Sprintf("%s（最长 %d 分钟）", ErrAudioTooLong().Text(), kMaxDurationS / 60),
                          ErrAudioTooLong());
}

bool hasMP3Magic(std::string_view d) {
  if (d.size() < 3) return false;
  if (d.substr(0, 3) == "ID3") return true;
  if (d.size() < 4) return false;
  size_t limit = std::min<size_t>(8192, d.size() - 1);
  for (size_t i = 0; i + 1 < limit; i++) {
    // A frame header starts with 11 set bits: 0xFF 0xFB matches, 0xFF 0x7F does not. A chance
    // match only selects the MP3 decoder, which still has to find a Layer III frame.
    if (uint8_t(d[i]) == 0xFF && (uint8_t(d[i + 1]) & 0xE0) == 0xE0) return true;
  }
  return false;
}

// Scans from the end, so a separator met before a dot means no extension: "dir.v2/take" gives an
// empty string, while "a.b.WAV" gives ".wav".
std::string Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return ToLower(name.substr(i - 1));
  }
  return "";
}

// Content outranks the name: a RIFF/WAVE file called "x.mp3" is treated as WAV. The extension
// decides only when neither signature is found.
Format Sniff(std::string_view data, std::string_view name) {
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") return Format(FormatWAV);
  if (hasMP3Magic(data)) return Format(FormatMP3);
  std::string ext = Ext(name);
  if (ext == ".mp3") return Format(FormatMP3);
  if (ext == ".wav" || ext == ".wave") return Format(FormatWAV);
  return Format(FormatUnknown);
}

Error UnsupportedError(std::string_view, std::string_view name) {
  static const char* const refused[] = {".wv",  ".aac", ".aif",  ".caf",  ".m4a",  ".mp4", ".oga",
                                        ".ogg", ".wma", ".aiff", ".flac", ".opus", ".webm"};
  std::string ext = Ext(name);
  const Error& base = ErrUnsupportedAudio();
  for (const char* r : refused) {
    if (ext == r) return Error::WithCause(Sprintf("%s: 暂不支持 %s，请先转成 wav（或 mp3）", base.Text(), ext), base);
  }
  // Drops the dot for the message. A name ending in a dot has the extension ".", which becomes
  // empty here and is worded like a missing one.
  std::string bare = ext.empty() ? ext : ext.substr(1);
  if (bare.empty()) bare = "未知扩展名";
  return Error::WithCause(Sprintf("%s: 无法识别的音频文件 %s（仅支持 wav / mp3）", base.Text(), bare), base);
}

Source wavSource(const wav::Info& a) {
  Source src;
  src.Container = std::string(FormatWAV);
  // The Float flag is tested before the tag, so an extensible header with that flag set is
  // reported as IEEE float.
  if (a.Float) src.FormatTag = "IEEE float";
  else if (a.FormatTag == 0xFFFE) src.FormatTag = "WAVE_FORMAT_EXTENSIBLE";
  else if (a.FormatTag == 1) src.FormatTag = "PCM";
  else src.FormatTag = Sprintf("format tag 0x%04X", a.FormatTag);
  src.SampleRate = a.SampleRate;
  src.Channels = a.Channels;
  src.BitsPerSample = a.BitsPerSample;
  return src;
}

// The data chunk is decoded straight from the caller's bytes, not copied first.
Result<decoded> decodeWAV(std::string_view data) {
  auto v = wav::Scan(data);
  if (!v) return Fail(v.error());
  auto samples = wav::Decode(v->Data, v->Info);
  if (!samples) return Fail(samples.error());
  decoded out;
  out.source = wavSource(v->Info);
  out.samples = std::move(*samples);
  return out;
}

std::vector<int16_t> ToInt16(std::span<const double> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    double x = samples[i];
    // NaN becomes silence, since converting it to an integer is undefined in C++.
    out[i] = std::isnan(x) ? int16_t(0) : wav::ClampInt16(x);
  }
  return out;
}

// The two sentinel errors already carry a message meant for the user and pass unchanged; other
// errors gain the file name and keep err as their cause.
Error decodeFailure(const Error& err, std::string_view name) {
  if (Is(err, ErrUnsupportedAudio()) || Is(err, ErrAudioTooLong())) return err;
  return Errorf("解析音频失败（%s）: %w", name, err);
}

Status completeSource(Source& src, const Format& container, std::string_view name, size_t bytes) {
  src.FileName = baseName(name);
  src.Container = container;
  src.Bytes = int64_t(bytes);
  // These checks must precede the callers' arithmetic, which divides by the sample rate, and in
  // ConvertMono32 by the channel count too.
  if (src.SampleRate <= 0 || src.Channels <= 0)
    return Fail(Sprintf("音频格式信息无效: %d Hz / %d 声道", src.SampleRate, src.Channels));
  if (src.SampleRate < wav::kMinSampleRate)
    return Fail(Sprintf("音频采样率 %d Hz 过低（最低 %d Hz）", src.SampleRate, wav::kMinSampleRate));
  return {};
}

Result<Converted> Convert(std::string_view data, std::string_view name) {
  if (data.empty()) return Fail("上传的音频文件为空");
  Format container = Sniff(data, name);
  Result<decoded> dec;
  if (container == FormatMP3) {
    dec = decodeMP3(data);
  } else if (container == FormatWAV) {
    // An unknown duration is -1 and passes this test; the check on decoded frames further down
    // then settles it.
    if (declaredWAVSeconds(data) > double(kMaxDurationS)) return Fail(tooLong());
    dec = decodeWAV(data);
  } else {
    return Fail(UnsupportedError(data, name));
  }
  if (!dec) return Fail(decodeFailure(dec.error(), name));
  Converted out;
  Source& src = out.Source;
  src = dec->source;
  CW_TRY(completeSource(src, container, name, data.size()));
  std::vector<double> mono = Downmix(dec->samples, src.Channels);
  dec->samples = {};
  src.Frames = int64_t(mono.size());
  src.DurationS = double(src.Frames) / double(src.SampleRate);
  // Counts frames really decoded, so it also covers files whose headers gave no usable length.
  if (src.DurationS > double(kMaxDurationS)) return Fail(tooLong());
  out.Mono48k = Resample(mono, src.SampleRate, kCanonicalRate);
  mono = {};
  std::vector<int16_t> pcm = ToInt16(out.Mono48k);
  // 44 bytes of header plus 2 per sample: one second takes 44 + 96000 bytes.
  out.WAV.reserve(44 + pcm.size() * 2);
  wav::StringWriter w(out.WAV);
  if (auto s = wav::WriteInt16(w, kCanonicalRate, 1, pcm); !s) return Fail(Errorf("生成标准 WAV 失败: %w", s.error()));
  // The peak is measured on the quantised samples, so it describes the WAV that was written and
  // not the doubles in Mono48k.
  out.PeakDBFS = wav::StatsInt16(pcm, 1).PeakDBFS;
  return out;
}

// Nothing is mixed or resampled here. The peak is taken over 16-bit samples, as in Convert, so the
// two figures can be compared.
Result<CanonicalInfo> DecodeCanonicalWAV(std::string_view data) {
  wav::BytesReader r(data);
  auto a = wav::Read(r);
  if (!a) return Fail(a.error());
  std::vector<int16_t> pcm = ToInt16(a->Samples);
  CanonicalInfo info;
  info.SampleRate = a->SampleRate;
  info.Channels = a->Channels;
  info.BitsPerSample = a->BitsPerSample;
  info.PeakDBFS = wav::StatsInt16(pcm, a->Channels).PeakDBFS;
  return info;
}

}  // namespace cw::audio
