// Helpers of the recall tests (the wiring's here, the recall command's in
// the command layer): a private directory, text and WAV files, a sine, and
// the WAV files of a candidate directory. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/wav/wav.h"

namespace cw::deskapp::testing {

// A private directory removed at the end; d / "name" is a path inside it.
struct tempDir {
  ::cw::testing::TempDir dir{"cw-recall"};
  std::string operator/(const std::string& name) const { return dir.File(name); }
};

inline void writeText(const std::string& path, const std::string& text) { ASSERT_TRUE(WriteFile(path, text)); }

// 48 kHz mono 16-bit samples of a 440 Hz sine at half scale.
inline std::vector<int16_t> sine(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
  return s;
}

inline void writeWAV(const std::string& path, const std::vector<int16_t>& s, int rate = 48000, int channels = 1) {
  ASSERT_TRUE(wav::WriteInt16File(path, rate, channels, s));
}

// A candidate directory's WAV files, sorted.
inline std::vector<std::string> wavsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".wav") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cw::deskapp::testing
