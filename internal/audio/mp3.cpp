// MP3 decoding with libmpg123: 16-bit stereo out, the stream's own rate.
#include <mpg123.h>

#include <memory>
#include <mutex>

#include "internal/audio/audio_internal.h"
#include "internal/base/format.h"

namespace cw::audio {
namespace {

// Closes the stream before freeing the handle. Through unique_ptr this also runs on the early
// error returns of openDecoder and decodeMP3.
struct handleDeleter {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};
using handle = std::unique_ptr<mpg123_handle, handleDeleter>;

// Wraps the unsupported-format sentinel, so decodeFailure hands this message on without its
// parse-failure prefix.
Error noFrames() {
  return Error::WithCause(Sprintf("%s: MP3 中没有可解码的音频帧", ErrUnsupportedAudio().Text()), ErrUnsupportedAudio());
}

// A decoder over the whole byte string, fed at once, with its first frame
// parsed. A stream without a Layer III frame is refused as unsupported.
Result<handle> openDecoder(std::string_view data, long* rate) {
  static std::once_flag once;
  static int initErr = MPG123_OK;
  // The library is initialised once per process, even with concurrent callers; the static result
  // lets later calls report the same failure.
  std::call_once(once, [] { initErr = mpg123_init(); });
  if (initErr != MPG123_OK) return Fail(Errorf("MP3 解码器初始化失败: %w", Error(mpg123_plain_strerror(initErr))));
  int err = MPG123_OK;
  handle h(mpg123_new(nullptr, &err));
  if (!h) return Fail(Errorf("MP3 解码器初始化失败: %w", Error(mpg123_plain_strerror(err))));
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Clears the accepted output formats, then allows just 16-bit stereo at each rate the library
  // lists. A mono stream therefore comes out with its channel duplicated, and decodeMP3 can rely
  // on 4 bytes a frame.
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; i++) mpg123_format(h.get(), rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(h.get()) != MPG123_OK || mpg123_feed(h.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                                            data.size()) != MPG123_OK)
    return Fail(Errorf("MP3 解码器初始化失败: %w", Error(mpg123_strerror(h.get()))));
  int channels = 0, encoding = 0;
  int rc = mpg123_getformat(h.get(), rate, &channels, &encoding);
  // The whole input has been fed already, so a request for more means that no frame was found in
  // it.
  if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) return Fail(noFrames());
  if (rc != MPG123_OK) return Fail(Errorf("MP3 解码器初始化失败: %w", Error(mpg123_strerror(h.get()))));
  mpg123_frameinfo info{};
  if (mpg123_info(h.get(), &info) == MPG123_OK && info.layer != 3) return Fail(noFrames());
  return h;
}

}  // namespace

Result<Source> probeMP3(std::string_view data) {
  long rate = 0;
  auto h = openDecoder(data, &rate);
  if (!h) return Fail(h.error());
  Source src;
  src.Container = std::string(FormatMP3);
  src.FormatTag = "MPEG-1/2 Layer III";
  src.SampleRate = rate;
  // Channels and bits describe the decoder's output as fixed in openDecoder, so a mono MP3 is also
  // reported as 2 channels.
  src.Channels = 2;
  src.BitsPerSample = 16;
  return src;
}

// Uses two decoders in turn: the probe fills in the source fields, then a fresh one starts again
// from the first byte to produce samples.
Result<decoded> decodeMP3(std::string_view data) {
  auto probed = probeMP3(data);
  if (!probed) return Fail(probed.error());
  long rate = 0;
  auto h = openDecoder(data, &rate);
  if (!h) return Fail(h.error());
  decoded out;
  out.source = *probed;
  out.source.SampleRate = rate;
  // Refuse long streams while decoding, before they take their memory.
  const int64_t maxFrames = int64_t(rate) * kMaxDurationS;
  // A multiple of the 4-byte stereo frame, 2304 / 4 = 576 frames, so a full block ends on a frame
  // border.
  unsigned char block[2304];
  for (;;) {
    size_t done = 0;
    int rc = mpg123_read(h->get(), block, sizeof block, &done);
    // Samples are stored before rc is examined, because the last bytes can arrive together with an
    // end status.
    for (size_t i = 0; i + 4 <= done; i += 4) {
      int16_t l = int16_t(uint16_t(block[i]) | uint16_t(block[i + 1]) << 8);
      int16_t r = int16_t(uint16_t(block[i + 2]) | uint16_t(block[i + 3]) << 8);
      // Scales to [-1, 1): -32768 gives -1.0 and 32767 gives just under 1.
      out.samples.push_back(l / 32768.0);
      out.samples.push_back(r / 32768.0);
    }
    // Tested after each block, so at most 576 frames are held beyond the limit.
    if (int64_t(out.samples.size() / 2) > maxFrames) return Fail(tooLong());
    if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) continue;
    if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) break;
    return Fail(Error(mpg123_strerror(h->get())));
  }
  if (out.samples.empty()) return Fail(noFrames());
  return out;
}

}  // namespace cw::audio
