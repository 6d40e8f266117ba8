// Libraries for the benchmarks that need a realistic one, made once per
// process in a temporary directory:
// - libraryFixture(): 100 items of 5 one-second samples, each with an icon
//   and two hint pictures (about 50 MB);
// - effectsLibrary(n): n sound effects, one 0.75 s sample each (a tone,
//   chirp, harmonic stack or noise burst with an attack and a decay over a
//   quiet noise bed) with the placeholder icon, about 53 MB per 1,000
//   items. Item k is the same in every size, so the library of 500 is the
//   first half of the library of 1,000.
// With CW_BENCH_LIBRARY_DIR set, the effects libraries are kept in that
// directory as effects-<n>.cwz and reused by later runs (the command-line
// and Python measurements read them there).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "internal/base/format.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"

namespace cw::bench {

namespace fs = std::filesystem;
using namespace cw::library;

// A 16-bit 48 kHz mono WAV of the given samples in [-1, 1].
template <class F>
std::string wavOf(int n, F sample) {
  std::string s = "RIFF";
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto le16 = [&](uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  };
  s.reserve(44 + size_t(n) * 2);
  le32(36 + uint32_t(n) * 2);
  s += "WAVEfmt ";
  le32(16);
  le16(1);
  le16(1);
  le32(48000);
  le32(96000);
  le16(2);
  le16(16);
  s += "data";
  le32(uint32_t(n) * 2);
  for (int i = 0; i < n; i++) le16(uint16_t(int16_t(std::lround(std::clamp(sample(i), -1.0, 1.0) * 32767))));
  return s;
}

inline std::string wavSecond(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 0.05);
  return wavOf(48000, [&](int i) { return 0.3 * std::sin(i * 0.05 * (1 + seed % 7)) + noise(rng); });
}

// Sound effect k: 0.75 s, its kind, pitch, sweep and decay drawn from k.
inline std::string effectWav(uint32_t k) {
  std::mt19937 rng(k * 2654435761u + 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> nd(0, 1);
  const int kind = int(u(rng) * 4);
  const double f0 = 150 + 6000 * u(rng), sweep = 12000 * (u(rng) - 0.4), decay = 2 + 20 * u(rng);
  const double onset = 0.05 + 0.3 * u(rng);
  double ph = 0;
  return wavOf(36000, [&](int i) {
    const double t = double(i) / 48000, at = std::max(0.0, t - onset);
    ph += 2 * M_PI * std::max(40.0, f0 + sweep * at) / 48000;
    const double env = t < onset ? 0 : std::min(1.0, at * 200) * std::exp(-decay * at);
    double v = std::sin(ph);
    if (kind == 1) v += 0.5 * std::sin(2 * ph) + 0.3 * std::sin(3 * ph);
    if (kind == 2) v = 0.6 * nd(rng);
    if (kind == 3) v = 0.5 * v + 0.4 * nd(rng);
    return 0.5 * env * v + 0.003 * nd(rng);
  });
}

// The file's bytes read into one buffer of its size (reused when it is
// large enough already): the plain read that reading a library or an index
// is compared with.
inline void plainRead(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0) std::abort();
  const size_t n = size_t(sb.st_size);
  // (GCC 12 may hand the callback more than n as the size.)
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd, p + got, n - got, off_t(got));
      if (k <= 0) std::abort();
      got += size_t(k);
    }
    return n;
  });
  ::close(fd);
}

inline std::string makeTempDir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct LibraryFixture {
  std::string dir;
  std::string file;
  LibraryFixture() {
    dir = makeTempDir("cwlibbench");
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

struct EffectsLibrary {
  std::string dir;
  std::string file;
  bool keep = false;
  explicit EffectsLibrary(int n) {
    if (const char* d = std::getenv("CW_BENCH_LIBRARY_DIR"); d && *d) {
      dir = d;
      keep = true;
      fs::create_directories(dir);
    } else {
      dir = makeTempDir("cweffects");
    }
    file = dir + "/effects-" + std::to_string(n) + ".cwz";
    if (keep && fs::exists(file)) return;
    auto st = New(file, "effects " + std::to_string(n));
    const std::string icon = PlaceholderIcon();
    for (int k = 0; k < n; k++) {
      Item it;
      it.ID = Sprintf("e%07d", k);
      it.Name = Sprintf("effect %05d", k);
      it.Threshold = 0.75;
      it.Samples.push_back(Sample{});
      it.Samples.back().Frames = 36000;
      if (!st->AddItem(&it, icon, {effectWav(uint32_t(k))})) std::abort();
    }
    if (!st->Save()) std::abort();
  }
  ~EffectsLibrary() {
    if (!keep) fs::remove_all(dir);
  }
};

inline const EffectsLibrary& effectsLibrary(int n) {
  static std::map<int, std::unique_ptr<EffectsLibrary>> made;
  auto& e = made[n];
  if (!e) e = std::make_unique<EffectsLibrary>(n);
  return *e;
}

}  // namespace cw::bench
