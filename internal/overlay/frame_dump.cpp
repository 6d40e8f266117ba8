/*
 * Converts a rendered frame to the window's byte order while finding its highest alpha, and writes
 * converted frames to disk, with PeakAlpha carried from one Write to the next to tell when the
 * peak files need replacing.
 */
#include "internal/overlay/frame_dump.h"

#include <string_view>

#include "internal/base/files.h"
#include "internal/base/format.h"

namespace cw::overlay {

namespace {

// Replaces path's contents; a symbolic link at path is refused, not followed.
void writeNoFollow(const std::string& path, std::string_view data) { (void)WriteFileNoFollow(path, data, 0644); }

}  // namespace

uint8_t toBGRA(const draw::Image& frame, std::vector<uint8_t>& out) {
  const size_t n = size_t(frame.width) * size_t(frame.height);
  out.resize(n * 4);
  uint8_t maxA = 0;
  const uint8_t* s = frame.pix.data();
  uint8_t* d = out.data();
  for (size_t i = 0; i < n; i++, s += 4, d += 4) {
    const uint8_t a = s[3];
    // Colour left under alpha 0 would not be valid premultiplied data, so 50, 60, 70, 0 comes out
    // as four zeros.
    if (a == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
      continue;
    }
    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = a;
    if (a > maxA) maxA = a;
  }
  return maxA;
}

void frameDump::Write(std::span<const uint8_t> bgra, int w, int h, uint8_t maxAlpha, uint64_t frame,
                      int64_t alphaMillionths) {
  if (Prefix.empty() || maxAlpha <= 40) return;
  const std::string_view bytes(reinterpret_cast<const char*>(bgra.data()), bgra.size());
  writeNoFollow(Prefix + ".bgra", bytes);
  int64_t peak = PeakAlpha.load();
  // An equal opacity stops here too, so the peak files keep the first frame that reached it. As
  // PeakAlpha starts at 0, a window opacity of 0 leaves them unwritten.
  if (alphaMillionths <= peak) return;
  PeakAlpha.store(alphaMillionths);
  writeNoFollow(Prefix + ".peak.bgra", bytes);
  writeNoFollow(Prefix + ".peak.txt", Sprintf("size=%dx%d maxAlpha=%d frame=%d windowAlpha=%.4f\n", w, h, maxAlpha,
                                              frame, double(alphaMillionths) / 1e6));
}

}  // namespace cw::overlay
