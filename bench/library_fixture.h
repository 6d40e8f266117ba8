// The library of the library benchmark, shared by the benchmarks that need
// a realistic one: 100 items of 5 one-second samples, each with an icon and
// two hint pictures (about 50 MB), made once in a temporary directory.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "internal/library/library.h"
#include "internal/library/pictures.h"

namespace cw::bench {

namespace fs = std::filesystem;
using namespace cw::library;

inline std::string wavSecond(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 0.05);
  const int n = 48000;
  std::string s = "RIFF";
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto le16 = [&](uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  };
  le32(36 + n * 2);
  s += "WAVEfmt ";
  le32(16);
  le16(1);
  le16(1);
  le32(48000);
  le32(96000);
  le16(2);
  le16(16);
  s += "data";
  le32(n * 2);
  for (int i = 0; i < n; i++) {
    double x = 0.3 * std::sin(i * 0.05 * (1 + seed % 7)) + noise(rng);
    le16(uint16_t(int16_t(std::lround(std::clamp(x, -1.0, 1.0) * 32767))));
  }
  return s;
}

struct LibraryFixture {
  std::string dir;
  std::string file;
  LibraryFixture() {
    std::string tmpl = (fs::temp_directory_path() / "cwlibbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = dir + "/library.cwz";
    auto st = Open(file);
    if (!st) std::abort();
    std::string icon = PlaceholderIcon();
    for (int i = 0; i < 100; i++) {
      Item it;
      it.Name = "item " + std::to_string(i);
      it.DisplayHints = {{"2x2", "a", ""}, {"3x2", "b", ""}};
      std::vector<Bytes> wavs;
      for (int k = 0; k < 5; k++) {
        it.Samples.push_back(Sample{});
        wavs.push_back(wavSecond(uint32_t(i * 5 + k)));
      }
      if (!(*st)->AddItem(&it, icon, wavs)) std::abort();
      if (!(*st)->SetHintIcons(it.ID, {icon, icon})) std::abort();
    }
    if (!(*st)->Save()) std::abort();
  }
  ~LibraryFixture() { fs::remove_all(dir); }
};

inline LibraryFixture& libraryFixture() {
  static LibraryFixture f;
  return f;
}

}  // namespace cw::bench
