// Endpoint sessions: the try order, opening with format fallback, the note,
// the one-shot recording and the packet conversion to 16 bits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/capture/capture.h"
#include "internal/capture/capture_internal.h"
#include "internal/wav/wav.h"

namespace cw::capture {

namespace {

// Stores the low 16 bits of v little-endian and drops the rest. There is no bounds check, so b
// must already reach off + 1; buildFormat sizes its record before any write.
void put16(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// Held as separate fields because the byte form is mixed: a, b and c are written little-endian, d
// byte by byte in the order given.
struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr guid kSubtypePCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr guid kSubtypeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Fills 16 bytes from off: 4 + 2 + 2 for the integer fields, then the 8 of d.
void guidBytes(std::vector<uint8_t>& b, size_t off, const guid& g) {
  put32(b, off, g.a);
  put16(b, off + 4, g.b);
  put16(b, off + 6, g.c);
  std::memcpy(&b[off + 8], g.d, 8);
}

// NaN has no place on the integer scale, so it becomes silence before the clamp is reached.
int16_t floatSample(double v) { return std::isnan(v) ? int16_t(0) : wav::ClampInt16(v); }

}  // namespace

// Each mask has as many bits set as there are channels, for example 0x33 for 4. Counts without a
// case, such as 5 or 7, give 0, which names no speaker positions.
uint32_t channelMaskFor(int64_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

// Builds a 40-byte extensible format record for Initialize. For 48000 Hz, 2 channels, 32 bits: the
// block align is 2 * 4 = 8 and the byte rate 48000 * 8 = 384000.
std::vector<uint8_t> buildFormat(int64_t sampleRate, int64_t channels, int64_t bits, bool isFloat) {
  std::vector<uint8_t> b(40, 0);
  const uint64_t blockAlign = uint64_t(channels) * uint64_t((bits + 7) / 8);
  put16(b, 0, 0xFFFE);
  put16(b, 2, uint64_t(channels));
  put32(b, 4, uint64_t(sampleRate));
  // The block align is cut to 16 bits here because its own field at offset 12 holds only 16, so
  // the two fields agree.
  put32(b, 8, uint64_t(sampleRate) * uint16_t(blockAlign));
  put16(b, 12, blockAlign);
  put16(b, 14, uint64_t(bits));
  // The size of what follows the 18-byte base part: 18 + 22 = 40, the whole record.
  put16(b, 16, 22);
  put16(b, 18, uint64_t(bits));
  put32(b, 20, channelMaskFor(channels));
  guidBytes(b, 24, isFloat ? kSubtypeFloat : kSubtypePCM);
  return b;
}

// The order is the order of trying, and a repeat is left out. A 48000 Hz stereo mix adds nothing
// to the six fixed entries, while a 96000 Hz mix with 6 channels brings the list to eight.
std::vector<formatCandidate> fallbackFormats(const SampleFormat& mix) {
  std::vector<formatCandidate> out;
  auto add = [&](formatCandidate c) {
    for (const auto& e : out) {
      if (e == c) return;
    }
    out.push_back(c);
  };
  add({48000, 2, 32, true});
  add({48000, 2, 16, false});
  add({44100, 2, 32, true});
  add({44100, 2, 16, false});
  add({48000, 1, 16, false});
  add({16000, 1, 16, false});
  // An unreadable mix format arrives here as a default SampleFormat; without a positive rate there
  // is nothing to derive from it. A missing channel count is taken as stereo.
  if (mix.SampleRate > 0) {
    const int64_t ch = mix.Channels < 1 ? 2 : mix.Channels;
    add({mix.SampleRate, ch, 32, true});
    add({mix.SampleRate, ch, 16, false});
  }
  return out;
}

void endpointSession::release() {
  iac.reset();
  wfx.clear();
}

// Returns an empty string when the first choice opened with its own mix format, which is how
// Capture knows to print nothing. The list is in try order, so its front is the endpoint wanted
// first.
std::string endpointSession::note(const std::vector<loopbackCapturer::skippedEndpoint>& skipped) const {
  std::string s;
  if (!skipped.empty()) {
    s += Sprintf("端点 [%d] %s 打不开，已改用 [%d] %s：\n", skipped.front().dev.Index, skipped.front().dev.Name,
                 dev.Index, dev.Name);
    for (const auto& k : skipped) s += Sprintf("  - [%d] %s：%v\n", k.dev.Index, k.dev.Name, k.err);
  }
  if (acceptedAlt) {
    s += Sprintf("端点 [%d] %s 拒绝了自己的混合格式，改用 %s 打开成功。\n", dev.Index, dev.Name, mix.String());
  }
  return s;
}

std::vector<EndpointFailure> endpointFailures(const std::vector<loopbackCapturer::skippedEndpoint>& skipped) {
  std::vector<EndpointFailure> out;
  // openEndpoint's error can span several lines, so it is cut down by firstLine for the list.
  for (const auto& k : skipped) out.push_back(EndpointFailure{k.dev, firstLine(k.err.Text())});
  return out;
}

// Gives the try order, with no endpoint twice. A name that matches nothing fails at once, but a
// matched one is still followed by all the others. Without a name, if the list is A, B, C, the
// default is B and C is the communications default, the order is B, C, A.
cw::Result<std::vector<Device>> loopbackCapturer::candidateDevices(std::string_view name) {
  auto list = Enumerate();
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(ErrNoActiveEndpoint());
  std::vector<Device> out;
  std::set<std::string> keys;
  auto add = [&](const Device& d) {
    // Endpoints without an ID are told apart by index, or they would all share the empty key and
    // only the first would be kept.
    std::string key = d.ID.empty() ? Sprintf("#%d", d.Index) : d.ID;
    if (keys.insert(key).second) out.push_back(d);
  };
  if (!TrimSpace(name).empty()) {
    auto m = MatchDevice(*list, name);
    if (!m) return Fail(m.error());
    add(*m);
  } else {
    auto m = MatchDevice(*list, "");
    if (!m) return Fail(m.error());
    add(*m);
    // Asked again after the listing, so a default that changed in between is tried early even
    // though the list does not flag it. An empty answer matches nothing, because the test below
    // wants a non-empty ID.
    const std::string fresh = defaultEndpointID(Role::Console);
    for (const auto& d : *list) {
      if (d.DefaultComms) add(d);
      if (!d.ID.empty() && d.ID == fresh && !d.Default) add(d);
    }
  }
  for (const auto& d : *list) add(d);
  return out;
}

// The first endpoint that opens wins. skipped may be null, and it is written only on success; on
// failure the reasons are in the returned error alone.
cw::Result<std::unique_ptr<endpointSession>> loopbackCapturer::openFirstEndpoint(
    std::string_view name, std::vector<skippedEndpoint>* skipped) {
  auto cands = candidateDevices(name);
  if (!cands) return Fail(cands.error());
  std::vector<skippedEndpoint> failed;
  for (const auto& d : *cands) {
    auto s = openEndpoint(d);
    if (s) {
      if (skipped) *skipped = std::move(failed);
      return s;
    }
    failed.push_back({d, s.error()});
  }
  // failed cannot be empty here, since candidateDevices returns at least one endpoint or an error.
  // With several failures the first choice's error leads, and the count covers the others: 3
  // failed gives 2.
  if (failed.size() == 1) return Fail(failed.front().err);
  return Fail(Errorf("%w\n（另外 %d 个端点也打不开，用 cobblewisp devices --probe 看全部）", failed.front().err,
                     failed.size() - 1));
}

// Tries the endpoint's own mix format first, then the fallbacks on the same client. On success mix
// and bytesPer describe the format that was accepted, which the packet conversion depends on. An
// early return frees the half-built session with its client.
cw::Result<std::unique_ptr<endpointSession>> loopbackCapturer::openEndpoint(const Device& d) {
  auto pos = deviceByID(d);
  if (!pos) return Fail(pos.error());
  auto s = std::make_unique<endpointSession>();
  s->dev = d;
  auto iac = mde_->Activate(*pos);
  if (!iac) return Fail(Errorf("pa_context_get_sink_info_by_name 失败: %w", iac.error()));
  s->iac = std::move(*iac);
  auto wfx = s->iac->GetMixFormat();
  if (!wfx) return Fail(Errorf("pa_sample_spec_valid 失败: %w", wfx.error()));
  s->wfx = std::move(*wfx);
  auto parsed = mixFormat(s->wfx);
  const SampleFormat fmt = parsed ? *parsed : SampleFormat{};

  // A mix format that cannot be read gives no frame layout to convert by,
  // so it is never used: only the fallback formats are tried then.
  Status st = parsed ? s->iac->Initialize(s->wfx, fragment_) : Status(Fail(parsed.error()));
  if (st) {
    s->mix = fmt;
    // The block align is read little-endian from bytes 12 and 13, so 08 00 gives 8. A short record
    // or a zero field falls back to channels times sample bytes, and then to 8, so bytesPer is
    // positive.
    s->bytesPer = s->wfx.size() >= 14 ? int64_t(s->wfx[12] | (s->wfx[13] << 8)) : 0;
    if (s->bytesPer == 0) s->bytesPer = fmt.Channels * ((fmt.BitsPerSample + 7) / 8);
    if (s->bytesPer <= 0) s->bytesPer = 8;
    return s;
  }
  // Kept because the final message explains why the endpoint's own format failed, not why the last
  // fallback did.
  const Error first = st.error();
  const auto cands = fallbackFormats(fmt);
  for (const auto& c : cands) {
    auto rec = buildFormat(c.sampleRate, c.channels, c.bits, c.isFloat);
    if (s->iac->Initialize(rec, fragment_)) {
      s->negotiated = std::move(rec);
      s->acceptedAlt = true;
      s->mix = SampleFormat{0xFFFE, c.sampleRate, c.channels, c.bits, c.isFloat, true};
      s->bytesPer = c.channels * ((c.bits + 7) / 8);
      return s;
    }
  }
  return Fail(Errorf(
      "pa_stream_connect_record(shared/loopback) failed: %s\n  已另外试过 %d 种常见格式（48k/44.1k 立体声、单声道等），全部被该端点拒绝",
      explainInitializeError(&first, fmt.String()), cands.size()));
}

// Wrapped with %w, so CodeOf still finds the cause's code behind the longer text.
Error invalidatedError(const Error& cause) {
  return Errorf("capture: endpoint invalidated during capture (device removed or default device changed): %w", cause);
}

// A lost endpoint shows first at the packet-size query (the capture loop
// asks it before every packet), so it gets the invalidation text there too.
Error packetSizeError(const Error& cause) {
  if (CodeOf(cause) == code::kDeviceInvalidated) return invalidatedError(cause);
  return Errorf("pa_stream_readable_size failed: %w", cause);
}

// The guard matters: a negative count cast to size_t would become a huge one.
void appendZeros(std::vector<int16_t>& out, int64_t n) {
  if (n > 0) out.insert(out.end(), size_t(n), int16_t(0));
}

// Either appends exactly frames * ch samples or, when the layout is unusable, nothing at all.
// Integer samples are reduced to their top 16 bits, and floats go through floatSample.
void appendPacket(std::vector<int16_t>& out, const uint8_t* data, size_t bytes, int64_t samples,
                  int64_t frames, int64_t bytesPer, const SampleFormat& f) {
  (void)samples;  // always frames * channels of f
  const int64_t ch = f.Channels;
  const int64_t bits = f.BitsPerSample;
  if (!data || frames <= 0 || ch <= 0 || bytesPer <= 0) return;
  int64_t width = 0;  // bytes per sample
  if (f.Float) {
    if (bits == 32) width = 4;
    else if (bits == 64) width = 8;
    else return;
  } else {
    if (bits < 8 || bits > 32) return;
    width = (bits + 7) / 8;
  }
  // A frame that cannot hold its samples has no layout to convert by.
  if (bytesPer / width < ch) return;
  // Only frames fully backed by bytes are read. With 480 stereo frames of 8 bytes but 1920 bytes
  // of data, whole is 240, and the other 240 frames become 480 zero samples at the end.
  const int64_t whole = std::min<int64_t>(frames, int64_t(bytes / uint64_t(bytesPer)));
  // Grown geometrically: a room of exactly one more packet would copy the
  // whole recording at every packet.
  const size_t need = out.size() + size_t(frames * ch);
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  for (int64_t fr = 0; fr < whole; ++fr) {
    // Each frame starts from its own offset, so padding after the last channel is skipped when
    // bytesPer exceeds ch * width.
    const uint8_t* p = data + fr * bytesPer;
    for (int64_t c = 0; c < ch; ++c, p += width) {
      int16_t v = 0;
      if (f.Float) {
        if (width == 4) {
          float x;
          std::memcpy(&x, p, 4);
          v = floatSample(double(x));
        } else {
          double x;
          std::memcpy(&x, p, 8);
          v = floatSample(x);
        }
      } else if (bits == 16) {
        v = int16_t(uint16_t(p[0] | (p[1] << 8)));
      } else if (bits == 24) {
        // The lowest byte is dropped: 56 34 12 in hex becomes 0x1234.
        v = int16_t(uint16_t(p[1] | (p[2] << 8)));
      } else if (bits == 32) {
        const uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        v = int16_t(int32_t(u) >> 16);
      } else if (bits == 8) {
        // 8-bit samples are unsigned with silence at 128, so 0 maps to -32768, 128 to 0 and 255 to
        // 32512.
        v = int16_t((int(p[0]) - 128) * 256);
      } else {
        uint32_t u = 0;
        for (int64_t i = 0; i < width; ++i) u |= uint32_t(p[i]) << (8 * i);
        // Moves the sign bit to bit 31 before the signed shift. For 20 bits the shift is 12, so
        // 0x80000 becomes 0x80000000 and then -32768.
        v = int16_t(int32_t(u << (32 - bits)) >> 16);
      }
      out.push_back(v);
    }
  }
  // Frames the packet's bytes did not cover are gaps.
  appendZeros(out, (frames - whole) * ch);
}

// Takes packets until none is ready, the target is reached or the deadline passes; all three
// return success, so the caller has to check Frames itself. Each packet is released before the
// next is asked for.
Status drainPackets(AudioClient& acc, Recording& res, int64_t bytesPer, int64_t target,
                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto p = acc.GetBuffer();
    if (!p) {
      const uint32_t c = CodeOf(p.error());
      // Having nothing to read is a normal end of the drain, and Capture goes back to polling.
      if (c == code::kBufferEmpty) return {};
      if (c == code::kDeviceInvalidated) return Fail(invalidatedError(p.error()));
      return Fail(Errorf("pa_stream_peek failed: %w", p.error()));
    }
    if (p->frames > 0 && res.Channels > 0) {
      const int64_t n = int64_t(p->frames) * res.Channels;
      // The flag outranks the data: the bytes are ignored and zeros of the same length keep the
      // timeline intact.
      if (p->flags & kFlagSilent) {
        res.SilentPackets++;
        appendZeros(res.PCM, n);
      } else if (p->data) {
        appendPacket(res.PCM, p->data, p->bytes, n, p->frames, bytesPer, res.MixFormat);
      } else {
        appendZeros(res.PCM, n);
      }
    }
    if (p->flags & kFlagDataDiscontinuity) res.Discontinuities++;
    if (p->flags & kFlagTimestampError) res.Discontinuities++;
    // Must come after the conversion, since the packet's data belongs to the client's buffer until
    // this call.
    if (auto st = acc.ReleaseBuffer(p->frames); !st) {
      return Fail(Errorf("pa_stream_drop failed: %w", st.error()));
    }
    res.Packets++;
    // Counted from the samples stored, so a packet that appendPacket could not convert adds no
    // frames. Packets are not cut at the target: with 1024-frame packets, a target of 48000 ends
    // at 48128.
    if (res.Channels > 0) res.Frames = int64_t(res.PCM.size()) / res.Channels;
    // An endpoint that always has another packet ready (a loaded machine
    // catching up) must not hold the recording past its end.
    if (res.Frames >= target || std::chrono::steady_clock::now() > deadline) return {};
    auto next = acc.GetNextPacketSize();
    if (!next) return Fail(packetSizeError(next.error()));
    if (*next == 0) return {};
  }
}

// Failures before the recording exists return a null pointer. Later ones return the partial
// recording beside the error, with the wall time, duration and levels not yet filled in.
std::pair<std::unique_ptr<Recording>, Status> loopbackCapturer::Capture(const std::string& device,
                                                                     cw::Duration duration) {
  using clock = std::chrono::steady_clock;
  if (duration.ns <= 0) {
    return {nullptr, Fail(Errorf("capture: duration must be positive, got %s", FormatDuration(duration)))};
  }
  if (!mde_) return {nullptr, Fail(std::string(kNotInitialised))};
  std::vector<skippedEndpoint> skipped;
  auto opened = openFirstEndpoint(device, &skipped);
  if (!opened) return {nullptr, Fail(opened.error())};
  endpointSession& s = **opened;
  if (std::string n = s.note(skipped); !n.empty()) std::cerr << "[capture] 注意：" << n << std::flush;

  auto res = std::make_unique<Recording>();
  res->Device = s.dev;
  res->MixFormat = s.mix;
  res->Channels = s.mix.Channels;
  res->SampleRate = s.mix.SampleRate;
  if (auto st = s.iac->Start(); !st) {
    return {std::move(res), Fail(Errorf("pa_stream_cork(0) failed: %s",
                                        explainInitializeError(&st.error(), s.mix.String())))};
  }
  AudioClient& acc = *s.iac;
  // Set up only after Start succeeded, and declared after opened, so the client is stopped on
  // every later return before its session is destroyed.
  ScopeExit stopOnce([&] { (void)acc.Stop(); });

  // Rounded down: 10 microseconds at 48000 Hz is 0.48 frames, so the target is 0, the loop is
  // skipped and the result is an empty recording without error.
  const int64_t target = int64_t(duration.Seconds() * double(res->SampleRate));
  if (target > 0 && res->Channels > 0) {
    const double want = double(res->Channels) * double(target);
    // Only a first guess at the room, capped so that a long duration does not claim all its memory
    // up front; appendPacket grows it as needed.
    res->PCM.reserve(size_t(std::min<double>(want, double(kMaxReserveSamples))));
  }
  const auto start = clock::now();
  // Held at a century, so that the longest duration cannot wrap the clock.
  const double limitS = std::min(duration.Seconds() + 5.0, 100.0 * 365 * 24 * 3600);
  const auto deadline = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limitS));
  while (res->Frames < target && clock::now() <= deadline) {
    auto n = acc.GetNextPacketSize();
    if (!n) return {std::move(res), Fail(packetSizeError(n.error()))};
    if (*n == 0) {
      res->PaddingSpins++;
      // Without this pause the loop would spin at full speed while the endpoint has nothing to
      // deliver.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (auto st = drainPackets(acc, *res, s.bytesPer, target, deadline); !st) return {std::move(res), Fail(st.error())};
  }
  res->Wall = cw::Duration(clock::now() - start);
  res->Frames = res->Channels > 0 ? int64_t(res->PCM.size()) / res->Channels : 0;
  if (res->SampleRate > 0) {
    // Derived from the frames held, not from the clock: 48128 frames at 48000 Hz are about 1.0027
    // s, whatever Wall says.
    res->Duration = cw::Duration(int64_t(double(res->Frames) / double(res->SampleRate) * 1e9));
  }
  const auto st = wav::StatsInt16(res->PCM, res->Channels);
  res->Peak = st.Peak;
  res->PeakDBFS = st.PeakDBFS;
  res->RMS = st.RMS;
  res->RMSDBFS = st.RMSDBFS;
  res->Silent = st.Silent;
  return {std::move(res), Status()};
}

}  // namespace cw::capture
