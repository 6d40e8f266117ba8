// RIFF/WAVE reading and writing, and the level arithmetic shared by every
// layer that shows or stores sound levels.
//
// Reading accepts integer PCM by container width (8-bit unsigned; 2-, 3- and
// 4-byte signed) and IEEE float of 32 or 64 bits, plain or extensible, with
// chunks in any order (the last data chunk counts). Writing produces the one
// stored form: 16-bit PCM behind a 44-byte header.
//
// Stateless: every function may run on any thread at the same time. Readers
// and writers passed in are used by one call at a time and stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cw::wav {

// Causes of a short read: the stream ended before any byte of a piece
// ("EOF") or inside a piece that had to be read whole ("unexpected EOF").
// Errors of this module wrap them; Is(err, ErrEOF()) finds them.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// A source of bytes read front to back. Read fills up to n bytes and returns
// how many it gave; 0 means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes; Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Reads from memory the caller keeps alive.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads from an open file descriptor (not closed here).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// Appends to a string the caller owns.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

// Writes to an open file descriptor (not closed here), retrying short writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string path_;
};

// A 64 KiB buffer in front of another Writer; writes at least that large
// which meet an empty buffer go straight through. Flush writes what is
// buffered; after a failure every later call returns that failure.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& w);
  Status Write(std::string_view data) override;
  Status Flush();

 private:
  Status pass(Status st);
  Writer& w_;
  std::string buf_;
  std::optional<Error> err_;
};

// Facts of a read file.
struct Info {
  uint16_t FormatTag = 0;     // as stored: 1 PCM, 3 IEEE float, 0xFFFE extensible, others kept
  int64_t SampleRate = 0;     // frames per second as stored
  int64_t Channels = 0;       // channel count as stored
  int64_t BitsPerSample = 0;  // container width from the fmt chunk (valid-bits unused)
  bool Float = false;         // IEEE float samples (tag 3, or extensible with float sub-format)
  bool Extensible = false;    // a fmt chunk with tag 0xFFFE was seen
  int64_t Frames = 0;         // decoded samples / Channels, rounded down
  int64_t DataBytes = 0;      // declared size of the decoded data chunk; 0 without one
  int64_t BytesPerFrame = 0;  // Channels * ((BitsPerSample + 7) / 8)
  double DurationSec = 0;     // Frames / SampleRate; 0 at rate 0

  // "%d Hz / %d ch / %d-bit %s" with "IEEE float" or "PCM".
  std::string Layout() const;
};

// A decoded file. Samples are interleaved in frame order; integer encodings
// are scaled into [-1, 1), float encodings keep their stored values. Every
// whole sample of the data chunk is kept, so the length need not be a
// multiple of Channels.
struct Audio : Info {
  std::vector<double> Samples;

  // One sample per frame: the mean of each frame's channels (len/Channels
  // values, rounded down). With Channels <= 1 the list itself: the rvalue
  // form hands over the very same storage without copying.
  std::vector<double> Mono() const&;
  std::vector<double> Mono() &&;
};

// Level of a list of 16-bit samples, all channels together.
struct LevelStats {
  int64_t Frames = 0;
  int64_t Channels = 0;  // the argument unchanged
  double Peak = 0;       // largest |s| / 32768
  double PeakDBFS = 0;
  double RMS = 0;        // relative to 32768
  double RMSDBFS = 0;
  bool Silent = true;    // every sample is 0
  double ZeroFraction = 0;
};

// The lowest sample rate the system takes audio at. Read accepts any rate;
// the readers that resample refuse lower ones, where a few bytes would
// stand for minutes of sound (a 944-byte file at 1 Hz resamples to 43
// million samples).
inline constexpr int64_t kMinSampleRate = 4000;

// Decodes a whole RIFF/WAVE stream. Reads through a 64 KiB buffer; memory
// grows only as bytes arrive, never by a declared chunk size.
Result<Audio> Read(Reader& r);
// Opens path, reads it and closes it; errors of Read read "<path>: <cause>".
Result<Audio> ReadFile(const std::string& path);

// A file in memory as Read would take it, without decoding: its facts
// (Frames and DurationSec as Read gives them) and a view of the last data
// chunk inside the caller's bytes, which Decode turns into samples in one
// piece or slice by slice. Fails exactly where Read of the same bytes fails.
struct View {
  wav::Info Info;
  std::string_view Data;
};
Result<View> Scan(std::string_view bytes);

// Turns the bytes of a data chunk into samples using FormatTag,
// BitsPerSample, Float and BytesPerFrame of info.
Result<std::vector<double>> Decode(std::string_view data, const Info& info);

// Writes the stored 44-byte-header 16-bit PCM form. Refuses, writing
// nothing, a sample rate or channel count the header cannot hold and a list
// whose byte size does not fit the 32-bit size fields.
Status WriteInt16(Writer& w, int64_t sampleRate, int64_t channels, std::span<const int16_t> samples);
// Creates or truncates path and writes it through a 64 KiB buffer. Writes in
// place: a failure leaves what was written so far.
Status WriteInt16File(const std::string& path, int64_t sampleRate, int64_t channels,
                      std::span<const int16_t> samples);

LevelStats StatsInt16(std::span<const int16_t> samples, int64_t channels);

// 20*log10(x) for x > 0, minus infinity otherwise.
double DBFS(double x);
// "-inf" for minus infinity, else "%.2f".
std::string FormatDBFS(double x);
// A float sample nominally in [-1, 1] to 16 bits: >= 1 gives 32767, <= -1
// gives -32768, else x*32767 rounded half away from zero; NaN gives 0.
int16_t ClampInt16(double x);

}  // namespace cw::wav
