/*
 * Decodes RIFF/WAVE bytes into doubles, writes 16-bit samples behind a fixed header and measures
 * sample levels. Read and Scan share one chunk walk, a template run over a buffered stream or over
 * bytes in memory. The walk gathers the format facts and the last data chunk; samples are decoded
 * only after it ends, so a data chunk may come before its fmt chunk. Output goes from WriteInt16
 * to a Writer, and when that is a BufferedWriter a Flush must follow the last Write. Failures
 * travel up as returned errors.
 */
#include "internal/wav/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/format.h"

namespace cw::wav {

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

// A short read is returned as it is; callers that need an exact count loop. Only an interrupted
// call is repeated here, since a signal says nothing about the stream.
Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return size_t(k);
    if (errno == EINTR) continue;
    return Fail(ErrnoError("read", path_, errno));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd_, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(size_t(k));
  }
  return {};
}

namespace {

constexpr size_t kBufSize = 64 * 1024;

// Each byte passes through uint8_t because char may be signed: without it a byte such as 0xAC
// would extend its sign over the other bits. Bytes 44 AC give 0xAC44, 44100.
uint16_t le16(const char* p) {
  return uint16_t(uint8_t(p[0]) | uint16_t(uint8_t(p[1])) << 8);
}
uint32_t le32(const char* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
void put16(char* p, uint16_t v) {
  p[0] = char(v & 0xFF);
  p[1] = char(v >> 8);
}
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = char((v >> (8 * i)) & 0xFF);
}

// A 64 KiB read buffer in front of a Reader. Large reads into an empty
// buffer go straight to the source.
class bufReader {
 public:
  explicit bufReader(Reader& r) : r_(r), buf_(kBufSize) {}

  // Up to n bytes; 0 only at the end of the stream.
  Result<size_t> read(char* dst, size_t n) {
    // This 0 does not mean the end of the stream, so callers that treat 0 as the end ask for at
    // least one byte.
    if (n == 0) return size_t(0);
    if (pos_ == end_) {
      // The buffer is empty here, so going past it cannot reorder bytes, and pos_ == end_ still
      // holds afterwards.
      if (n >= buf_.size()) return r_.Read(dst, n);
      auto k = r_.Read(buf_.data(), buf_.size());
      if (!k) return k;
      pos_ = 0;
      end_ = *k;
      if (end_ == 0) return size_t(0);
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Exactly n bytes into dst: ErrEOF when none came, ErrUnexpectedEOF when
  // the stream ended part way.
  Status readFull(char* dst, size_t n) {
    // With n == 0 the loop does not run and the call succeeds, even at the end of the stream.
    size_t got = 0;
    while (got < n) {
      auto k = read(dst + got, n - got);
      if (!k) return Fail(k.error());
      if (*k == 0) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
      got += *k;
    }
    return {};
  }

  // Exactly n bytes into out, growing it only as bytes arrive so that a
  // false declared size costs no more memory than the stream holds.
  Status readFullGrow(std::string& out, uint64_t n) {
    out.clear();
    uint64_t got = 0;
    while (got < n) {
      uint64_t room = out.size() - got;
      if (room == 0) {
        // Room is added only once the present room is full, at most doubling after the first 64
        // KiB. For n = 200000 the sizes are 65536, 131072 and 200000, the last one cut to n.
        uint64_t grow = std::max<uint64_t>(kBufSize, out.size());
        out.resize(size_t(std::min<uint64_t>(n, out.size() + grow)));
        room = out.size() - got;
      }
      auto k = read(out.data() + got, size_t(room));
      if (!k) return Fail(k.error());
      if (*k == 0) {
        // A failed read at the end of the stream leaves out empty, so a partial chunk is not
        // mistaken for a whole one.
        out.clear();
        return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
      }
      got += *k;
    }
    return {};
  }

  // The n bytes of a data chunk.
  Status take(std::string& out, uint64_t n) { return readFullGrow(out, n); }

  // Discards n bytes; a stream that ends first gives ErrEOF.
  Status skip(uint64_t n) {
    // Buffered bytes are dropped by moving pos_. Once they run out, a read into tmp refills the
    // buffer, as its size is below the buffer's, and the loop drops the rest from there. Nothing
    // seeks, so pipes work too.
    char tmp[4096];
    while (n > 0) {
      if (pos_ < end_) {
        size_t k = size_t(std::min<uint64_t>(n, end_ - pos_));
        pos_ += k;
        n -= k;
        continue;
      }
      auto k = read(tmp, size_t(std::min<uint64_t>(n, sizeof tmp)));
      if (!k) return Fail(k.error());
      if (*k == 0) return Fail(ErrEOF());
      n -= *k;
    }
    return {};
  }

 private:
  Reader& r_;
  std::vector<char> buf_;
  // The unread bytes are buf_[pos_, end_); equal values mean the buffer is empty.
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

BufferedWriter::BufferedWriter(Writer& w) : w_(w) { buf_.reserve(kBufSize); }

Status BufferedWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  while (!data.empty()) {
    // Only an empty buffer may be bypassed, or these bytes would overtake the ones waiting in it.
    if (buf_.empty() && data.size() >= kBufSize) return pass(w_.Write(data));
    size_t k = std::min(kBufSize - buf_.size(), data.size());
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    // A full buffer is flushed at once, so there is room on each turn and the loop advances. With
    // 10 bytes waiting, a write of 70000 fills 65526, flushes, and keeps the last 4474.
    if (buf_.size() == kBufSize) CW_TRY(Flush());
  }
  return {};
}

Status BufferedWriter::Flush() {
  if (err_) return Fail(*err_);
  if (buf_.empty()) return {};
  auto st = pass(w_.Write(buf_));
  // Cleared on failure too: err_ is set by then and blocks later calls, so the bytes are not sent
  // twice.
  buf_.clear();
  return st;
}

// Every result of w_ goes through here, which is what makes the first failure stick.
Status BufferedWriter::pass(Status st) {
  if (!st) err_ = st.error();
  return st;
}

std::string Info::Layout() const {
  return Sprintf("%d Hz / %d ch / %d-bit %s", SampleRate, Channels, BitsPerSample, Float ? "IEEE float" : "PCM");
}

namespace {
// Needs Channels > 0, which both callers ensure by handling <= 1 themselves. Samples after the
// last whole frame are dropped: 7 samples in 2 channels give 3 values.
std::vector<double> mixDown(const std::vector<double>& Samples, int64_t Channels) {
  size_t ch = size_t(Channels);
  size_t n = Samples.size() / ch;
  std::vector<double> out(n);
  for (size_t i = 0; i < n; i++) {
    double sum = 0;
    for (size_t c = 0; c < ch; c++) sum += Samples[i * ch + c];
    out[i] = sum / double(Channels);
  }
  return out;
}
}  // namespace

std::vector<double> Audio::Mono() const& {
  if (Channels <= 1) return Samples;
  return mixDown(Samples, Channels);
}

std::vector<double> Audio::Mono() && {
  // Samples is left moved-from, so the Audio should not be read for its samples after this.
  if (Channels <= 1) return std::move(Samples);
  return mixDown(Samples, Channels);
}

// The format is checked in full before data is touched, so a call with no bytes tests the format
// alone; Scan relies on this order.
Result<std::vector<double>> Decode(std::string_view data, const Info& info) {
  if (info.BytesPerFrame <= 0) return Fail("wav: bytes per frame must be positive");
  // Bits are rounded up to whole bytes: 12 bits take 2 bytes, 20 take 3. The ranges below pick a
  // kind of the same width, so the stride of each loop matches bps.
  int64_t bps = (info.BitsPerSample + 7) / 8;
  if (bps <= 0) return Fail(Sprintf("wav: invalid bits per sample %d", info.BitsPerSample));
  auto unsupported = [&] {
    return Fail(Sprintf("wav: unsupported sample format (tag=0x%04X bits=%d)", info.FormatTag, info.BitsPerSample));
  };
  const int64_t bits = info.BitsPerSample;
  enum { f32, f64, u8, s16, s24, s32 } kind;
  if (info.Float) {
    if (bits == 32) kind = f32;
    else if (bits == 64) kind = f64;
    else return unsupported();
  } else if (bits == 8) {
    kind = u8;
  } else if (bits >= 9 && bits <= 16) {
    kind = s16;
  } else if (bits >= 17 && bits <= 24) {
    kind = s24;
  } else if (bits >= 25 && bits <= 32) {
    kind = s32;
  } else {
    return unsupported();
  }
  // Bytes after the last whole sample are ignored: 7 bytes of 16-bit data give 3 samples.
  size_t n = data.size() / size_t(bps);
  std::vector<double> out(n);
  const char* p = data.data();
  switch (kind) {
    case f32:
      for (size_t i = 0; i < n; i++) {
        uint32_t u = le32(p + 4 * i);
        float f;
        // The bits are assembled as an integer first, which needs no alignment and works in any
        // host byte order; memcpy then reinterprets them without breaking the aliasing rules.
        std::memcpy(&f, &u, 4);
        out[i] = double(f);
      }
      break;
    case f64:
      for (size_t i = 0; i < n; i++) {
        uint64_t u = uint64_t(le32(p + 8 * i)) | uint64_t(le32(p + 8 * i + 4)) << 32;
        double d;
        std::memcpy(&d, &u, 8);
        out[i] = d;
      }
      break;
    case u8:
      // Unsigned bytes are centred on 128: 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
      for (size_t i = 0; i < n; i++) out[i] = (double(uint8_t(p[i])) - 128) / 128;
      break;
    case s16:
      for (size_t i = 0; i < n; i++) out[i] = double(int16_t(le16(p + 2 * i))) / 32768;
      break;
    case s24:
      for (size_t i = 0; i < n; i++) {
        const char* q = p + 3 * i;
        uint32_t u = uint32_t(uint8_t(q[0])) | uint32_t(uint8_t(q[1])) << 8 | uint32_t(uint8_t(q[2])) << 16;
        // Moving the value up 8 bits puts its sign bit at the top, and the signed shift back
        // copies it down. FF FF FF becomes 0xFFFFFF00 and then -1; without this it would read as
        // 16777215.
        int32_t s = int32_t(u << 8) >> 8;
        out[i] = double(s) / 8388608;
      }
      break;
    case s32:
      for (size_t i = 0; i < n; i++) out[i] = double(int32_t(le32(p + 4 * i))) / 2147483648.0;
      break;
  }
  return out;
}

namespace {

// Bytes in memory walked the way bufReader walks a stream: the same results
// and the same end-of-stream errors, but a data chunk is a view, not a copy.
class memReader {
 public:
  explicit memReader(std::string_view d) : d_(d) {}

  Status readFull(char* dst, size_t n) {
    const size_t k = std::min(n, d_.size());
    std::memcpy(dst, d_.data(), k);
    d_.remove_prefix(k);
    if (k < n) return Fail(k == 0 ? ErrEOF() : ErrUnexpectedEOF());
    return {};
  }
  Status readFullGrow(std::string& out, uint64_t n) {
    std::string_view v;
    CW_TRY(take(v, n));
    out.assign(v);
    return {};
  }
  Status take(std::string_view& out, uint64_t n) {
    // On a short source the rest is used up and out stays empty, the state bufReader leaves behind
    // after the same failure.
    out = {};
    if (n > d_.size()) {
      const bool none = d_.empty();
      d_ = {};
      return Fail(none ? ErrEOF() : ErrUnexpectedEOF());
    }
    out = d_.substr(0, size_t(n));
    d_.remove_prefix(size_t(n));
    return {};
  }
  Status skip(uint64_t n) {
    // ErrEOF even when some bytes were left, to match bufReader::skip; this differs from readFull
    // and take.
    if (n > d_.size()) {
      d_ = {};
      return Fail(ErrEOF());
    }
    d_.remove_prefix(size_t(n));
    return {};
  }

 private:
  std::string_view d_;
};

// The chunk walk of Read; data receives the last data chunk (a copy from a
// stream, a view from memory).
template <class Src, class Data>
Result<Info> walk(Src& r, Data& data) {
  // The four size bytes at offset 4 are read but not checked; the walk runs to the end of the
  // input whatever they say.
  char hdr[12];
  if (auto st = r.readFull(hdr, 12); !st) return Fail(Errorf("wav: reading RIFF header: %w", st.error()));
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0)
    return Fail("wav: not a RIFF/WAVE file");

  Info a;
  bool haveFmt = false;
  std::string chunk;
  for (;;) {
    char ch[8];
    if (auto st = r.readFull(ch, 8); !st) {
      // The normal way out of the loop. One to seven stray bytes at the end, too few for a chunk
      // header, also end the walk without an error.
      if (Is(st.error(), ErrEOF()) || Is(st.error(), ErrUnexpectedEOF())) break;
      return Fail(Errorf("wav: reading chunk header: %w", st.error()));
    }
    std::string_view id(ch, 4);
    uint32_t size = le32(ch + 4);
    if (id == "fmt ") {
      if (auto st = r.readFullGrow(chunk, size); !st) return Fail(Errorf("wav: reading fmt chunk: %w", st.error()));
      // Checked before the fields are taken, since they reach up to offset 15 of chunk. A later
      // fmt chunk overwrites the values of an earlier one.
      if (size < 16) return Fail(Sprintf("wav: fmt chunk too short (%d bytes)", size));
      const char* f = chunk.data();
      a.FormatTag = le16(f);
      a.Channels = le16(f + 2);
      a.SampleRate = le32(f + 4);
      a.BitsPerSample = le16(f + 14);
      a.Float = a.FormatTag == 3;
      if (a.FormatTag == 0xFFFE) {
        a.Extensible = true;
        if (size < 40) return Fail("wav: WAVE_FORMAT_EXTENSIBLE fmt chunk shorter than 40 bytes");
        // An extensible chunk holds its real format in the sub-format field at offset 24, of which
        // the first two bytes are compared. The 40-byte check above keeps this read inside chunk.
        a.Float = le16(f + 24) == 3;
      }
      a.BytesPerFrame = a.Channels * ((a.BitsPerSample + 7) / 8);
      haveFmt = true;
      // Chunks are padded to an even length, and the pad byte is not counted in size. Left unread,
      // it would shift every following chunk header by one.
      if (size % 2 == 1) {
        if (auto st = r.skip(1); !st) return Fail(Errorf("wav: skipping fmt pad: %w", st.error()));
      }
    } else if (id == "data") {
      // Drops an earlier data chunk before the next is read, so the last one wins.
      data = Data();
      if (auto st = r.take(data, size); !st) return Fail(Errorf("wav: reading data chunk: %w", st.error()));
      a.DataBytes = size;
      if (size % 2 == 1) {
        char pad;
        // A data chunk that ends the file may lack its pad byte. The other chunk kinds fail when
        // theirs is missing.
        if (auto st = r.readFull(&pad, 1); !st && !Is(st.error(), ErrEOF()))
          return Fail(Errorf("wav: reading data pad byte: %w", st.error()));
      }
    } else {
      std::string name(id);
      if (auto st = r.skip(size); !st) return Fail(Errorf("wav: skipping chunk %q: %w", name, st.error()));
      if (size % 2 == 1) {
        if (auto st = r.skip(1); !st) return Fail(Errorf("wav: skipping chunk %q pad: %w", name, st.error()));
      }
    }
  }
  // A missing data chunk is no error: data stays empty and the result has zero frames.
  if (!haveFmt) return Fail("wav: no fmt chunk found");
  // Zero channels or zero bits stop here, which lets setLength divide by Channels.
  if (a.Channels <= 0 || a.BytesPerFrame <= 0)
    return Fail(Sprintf("wav: unusable format (channels=%d bpf=%d)", a.Channels, a.BytesPerFrame));
  return a;
}

// Frames and DurationSec of a decoded sample count; no duration at rate 0.
void setLength(Info& a, int64_t samples) {
  a.Frames = samples / a.Channels;
  a.DurationSec = a.SampleRate > 0 ? double(a.Frames) / double(a.SampleRate) : 0;
}

}  // namespace

Result<Audio> Read(Reader& src) {
  bufReader r(src);
  std::string data;
  auto info = walk(r, data);
  if (!info) return Fail(info.error());
  Audio a;
  // Fills only the Info part of a, which Decode then reads as its format.
  static_cast<Info&>(a) = *info;
  auto samples = Decode(data, a);
  if (!samples) return Fail(samples.error());
  a.Samples = std::move(*samples);
  setLength(a, int64_t(a.Samples.size()));
  return a;
}

Result<View> Scan(std::string_view bytes) {
  memReader r(bytes);
  View v;
  auto info = walk(r, v.Data);
  if (!info) return Fail(info.error());
  v.Info = *info;
  // The format errors of Decode come before any sample.
  if (auto none = Decode(std::string_view(), v.Info); !none) return Fail(none.error());
  // Gives the sample count Decode would return, without decoding. The check above has refused
  // widths under 8 bits, so the divisor is at least 1.
  setLength(v.Info, int64_t(v.Data.size()) / ((v.Info.BitsPerSample + 7) / 8));
  return v;
}

Result<Audio> ReadFile(const std::string& path) {
  CW_TRY(CheckPath(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  FdReader src(fd.Get(), path);
  auto a = Read(src);
  if (!a) return Fail(Errorf("%s: %w", path, a.error()));
  return a;
}

Status WriteInt16(Writer& w, int64_t sampleRate, int64_t channels, std::span<const int16_t> samples) {
  // The header holds the rate in 32 bits and the channel count in 16; the
  // sizes in 32 bits: refuse what would be stored wrapped.
  if (sampleRate < 1 || sampleRate > int64_t(std::numeric_limits<uint32_t>::max()))
    return Fail(Sprintf("wav: invalid sample rate %d", sampleRate));
  if (channels < 1 || channels > int64_t(std::numeric_limits<uint16_t>::max()))
    return Fail(Sprintf("wav: invalid channel count %d", channels));
  // The RIFF size is 36 plus two bytes per sample. At the limit of 2147483629 samples it is
  // 4294967294, which still fits 32 bits.
  constexpr uint64_t kMaxSamples = (uint64_t(std::numeric_limits<uint32_t>::max()) - 36) / 2;
  if (samples.size() > kMaxSamples)
    return Fail(Sprintf("wav: %d samples do not fit the 32-bit size fields", uint64_t(samples.size())));

  const uint32_t dataSize = uint32_t(2 * samples.size());
  char h[44];
  std::memcpy(h, "RIFF", 4);
  // 36 is the 44-byte header less the 8 bytes up to and including this field. dataSize is even, so
  // no pad byte is needed.
  put32(h + 4, 36 + dataSize);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, uint16_t(channels));
  put32(h + 24, uint32_t(sampleRate));
  put32(h + 28, uint32_t(uint64_t(sampleRate) * uint64_t(channels) * 2));
  put16(h + 32, uint16_t(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataSize);
  CW_TRY(w.Write(std::string_view(h, 44)));

  // Samples are converted in pieces of 131072 bytes, so memory stays small for long lists. Behind
  // a BufferedWriter holding the 44 header bytes, the first full piece tops up the buffer with
  // 65492 bytes and the other 65580 go straight through.
  constexpr size_t kPiece = 65536;
  std::string buf(std::min(samples.size(), kPiece) * 2, '\0');
  for (size_t off = 0; off < samples.size(); off += kPiece) {
    size_t n = std::min(kPiece, samples.size() - off);
    // The cast keeps the two's complement bits: -2 is stored as 0xFFFE.
    for (size_t i = 0; i < n; i++) put16(buf.data() + 2 * i, uint16_t(samples[off + i]));
    CW_TRY(w.Write(std::string_view(buf.data(), 2 * n)));
  }
  return {};
}

Status WriteInt16File(const std::string& path, int64_t sampleRate, int64_t channels,
                      std::span<const int16_t> samples) {
  CW_TRY(CheckPath(path));
  // The file is emptied before WriteInt16 checks its arguments, so a refused rate or channel count
  // leaves an empty file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  FdWriter out(fd.Get(), path);
  BufferedWriter bw(out);
  CW_TRY(WriteInt16(bw, sampleRate, channels, samples));
  // BufferedWriter does not flush when destroyed, so this call must come before the close or the
  // tail of the file is lost.
  CW_TRY(bw.Flush());
  // The result of close is checked because some file systems report a failed write only then.
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

LevelStats StatsInt16(std::span<const int16_t> samples, int64_t channels) {
  LevelStats s;
  s.Channels = channels;
  // Handled apart because the means below divide by the sample count. Frames keeps its default of
  // 0.
  if (samples.empty()) {
    s.PeakDBFS = -std::numeric_limits<double>::infinity();
    s.RMSDBFS = -std::numeric_limits<double>::infinity();
    s.Silent = true;
    s.ZeroFraction = 1;
    return s;
  }
  int32_t peak = 0;
  int64_t zeros = 0;
  double sum = 0;
  for (int16_t v : samples) {
    // Widened before negating, as 32768 does not fit int16_t. A sample of -32768 thus gives a Peak
    // of exactly 1, or 0 dBFS.
    int32_t m = v < 0 ? -int32_t(v) : int32_t(v);
    peak = std::max(peak, m);
    if (v == 0) zeros++;
    double x = double(v) / 32768;
    sum += x * x;
  }
  const double n = double(samples.size());
  // A channel count of zero or less is treated as one here, though s.Channels still reports it
  // unchanged.
  s.Frames = int64_t(samples.size()) / (channels > 0 ? channels : 1);
  s.Peak = double(peak) / 32768;
  // Samples 16384 and -16384 both square to 0.25, so RMS is 0.5, about -6.02 dBFS.
  s.RMS = std::sqrt(sum / n);
  s.ZeroFraction = double(zeros) / n;
  s.Silent = peak == 0;
  s.PeakDBFS = DBFS(s.Peak);
  s.RMSDBFS = DBFS(s.RMS);
  return s;
}

double DBFS(double x) {
  if (x <= 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(x);
}

std::string FormatDBFS(double x) {
  if (std::isinf(x) && x < 0) return "-inf";
  return Sprintf("%.2f", x);
}

int16_t ClampInt16(double x) {
  // NaN must be caught first: it fails both comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(x)) return 0;
  if (x >= 1) return 32767;
  if (x <= -1) return -32768;
  // The limits above keep the product within ±32767, so the cast fits. 0.5 gives 16383.5, rounded
  // to 16384. Decode divides by 32768 instead, so a decoded 32767 comes back as 32766.
  return int16_t(std::round(x * 32767));
}

}  // namespace cw::wav
