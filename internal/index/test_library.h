// Test helpers: synthetic sounds and library files made through the
// library's own store, for the index tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/base/testing.h"
#include "internal/library/library.h"
#include "internal/wav/wav.h"

namespace cw::index::testlib {

inline std::string wavBytes(const std::vector<float>& interleaved, int rate, int channels) {
  std::vector<int16_t> s;
  s.reserve(interleaved.size());
  for (float x : interleaved) s.push_back(wav::ClampInt16(x));
  std::string out;
  wav::StringWriter w(out);
  auto st = wav::WriteInt16(w, rate, channels, s);
  EXPECT_TRUE(st.has_value());
  return out;
}

// A tone of `hz` with a short attack, at 48 kHz unless told.
inline std::vector<float> tone(double hz, size_t n, int rate = 48000, double amp = 0.5) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amp * std::sin(2 * M_PI * hz * double(i) / rate));
  return x;
}

inline std::vector<float> noise(size_t n, uint32_t seed, double amp = 0.3) {
  std::mt19937 rng{seed};
  std::normal_distribution<float> nd(0, 1);
  std::vector<float> x(n);
  for (auto& v : x) v = float(amp) * nd(rng);
  return x;
}

struct ItemSpec {
  std::string id;
  std::string name;
  std::vector<std::string> wavs;
  double threshold = 0.75;
  int64_t cooldownMs = 400;
};

inline void makeLibrary(const std::string& path, const std::vector<ItemSpec>& items,
                        const std::string& name = "测试库") {
  auto st = library::New(path, name);
  for (const auto& spec : items) {
    library::Item it;
    it.ID = spec.id;
    it.Name = spec.name;
    it.Threshold = spec.threshold;
    it.CooldownMs = spec.cooldownMs;
    it.Samples.resize(spec.wavs.size());
    auto added = st->AddItem(&it, "", spec.wavs);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
  }
  auto saved = st->Save();
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
}

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  std::string operator/(const std::string& name) const { return dir_.File(name); }
  const std::string& path() const { return dir_.Path(); }

 private:
  ::cw::testing::TempDir dir_{"cw-index"};
};

}  // namespace cw::index::testlib
