// Helpers of the fuzz targets: the check that turns a broken promise of a
// reader into a finding, and a scratch directory for the readers that
// take a path. Each target is one process that runs inputs one at a time.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/files.h"

namespace cw::fuzz {

// A property that must hold for every input: otherwise the run stops and
// libFuzzer keeps the input as a finding.
#define CW_FUZZ_CHECK(cond, what)                                                \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", std::string(what).c_str(), __FILE__, __LINE__); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A directory of this process, on tmpfs when there is one (the library and
// settings writers sync what they write), removed at a normal exit.
inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes it runs after the
  // destructors of statics made before it.
  static const std::string* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    auto* d = new std::string(base + "/cw-fuzz-XXXXXX");
    if (!::mkdtemp(d->data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

// Writes data to name in the scratch directory and returns its path.
inline std::string WriteScratch(const std::string& name, std::string_view data) {
  std::string path = ScratchDir() + "/" + name;
  auto st = WriteFile(path, data);
  CW_FUZZ_CHECK(st, "writing the scratch file " + path);
  return path;
}

// Deterministic piece sizes drawn from the input itself, for readers that
// must not care where the bytes were cut.
class Pieces {
 public:
  Pieces(std::string_view seed, size_t maxPiece) : max_(maxPiece) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 0x100000001b3ull;
  }
  size_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly tiny pieces, sometimes large ones.
    uint64_t r = state_ >> 33;
    return r % 4 == 0 ? 1 + r % max_ : 1 + r % 8;
  }

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;
  size_t max_;
};

}  // namespace cw::fuzz
