// A frame as the window takes it, and the debug dump of the frames pushed.
//
// The window takes 32-bit pixels in the byte order blue, green, red, alpha,
// premultiplied; toBGRA swaps the renderer's RGBA into that order. With
// CW_OVERLAY_DUMP set to a prefix P, frames with a pixel of alpha above 40
// go to P.bgra (raw pixels, top-down rows, no header), and the frame of the
// highest window opacity so far also to P.peak.bgra with a one-line
// description in P.peak.txt.
//
// Threading: the window thread; the peak is an atomic so that the state
// reports may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/draw/canvas.h"

namespace cw::overlay {

inline constexpr const char* kDumpVariable = "CW_OVERLAY_DUMP";

// Fills out (resized to w x h x 4) and returns the highest alpha: a pixel of
// alpha 0 becomes four zero bytes, any other keeps its values as B, G, R, A.
uint8_t toBGRA(const draw::Image& frame, std::vector<uint8_t>& out);

// The dump files of one frame; every write error is ignored. The files are
// opened without following a symbolic link at their own name.
struct frameDump {
  std::string Prefix;  // empty: no dump
  std::atomic<int64_t> PeakAlpha{0};  // highest window opacity dumped, millionths

  void Write(std::span<const uint8_t> bgra, int w, int h, uint8_t maxAlpha, uint64_t frame,
             int64_t alphaMillionths);
};

}  // namespace cw::overlay
