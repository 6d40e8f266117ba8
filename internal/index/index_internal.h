// Module-internal parts of the index: raw access for the build, the file
// reader and the test helpers, the dot-product kernels, and the build steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/index/index.h"
#include "internal/wav/wav.h"

namespace cw::index {

struct IndexAccess {
  static std::shared_ptr<Index> Make() { return std::shared_ptr<Index>(new Index()); }
  static dsp::Params& params(Index& ix) { return ix.params_; }
  static std::string& fp(Index& ix) { return ix.fp_; }
  static int& dim(Index& ix) { return ix.dim_; }
  static std::vector<Index::Item>& items(Index& ix) { return ix.items_; }
  static std::vector<Index::Vec>& vecs(Index& ix) { return ix.vecs_; }
  static std::vector<int8_t>& q(Index& ix) { return ix.q_; }
  static std::shared_ptr<const BuildStats>& build(Index& ix) { return ix.build_; }
  static const std::vector<Index::Item>& items(const Index& ix) { return ix.items_; }
  static const std::vector<Index::Vec>& vecs(const Index& ix) { return ix.vecs_; }
  static const std::vector<int8_t>& q(const Index& ix) { return ix.q_; }
};

namespace internal {

// Index::Save with the file calls to use (tests make one step fail).
Status saveWith(const Index& ix, const std::string& path, FileCalls& calls);

// Dot product of one template with a window. The reference form passes over
// zero template values and sums the exact double products in order; the
// vector forms read a window already widened to double and sum in several
// accumulators, so only the last bits of the sum may differ.
double DotReference(const int8_t* q, const float* w, int n);

struct Kernel {
  const char* name;
  double (*dot)(const int8_t* q, const double* w, int n);
  // Two templates at once: out[0] for q, out[1] for r.
  void (*dot2)(const int8_t* q, const int8_t* r, const double* w, int n, double* out);
};
// Every kernel this CPU can run, the portable one first.
std::vector<Kernel> AvailableKernels();
// The fastest of them (chosen once).
const Kernel& BestKernel();

// Search with a given kernel (nullptr: the reference form); Index::Search
// uses BestKernel, or the reference form for a window with a non-finite value.
std::vector<ItemScore> SearchWith(const Index& ix, std::span<const float> window, int topN,
                                  const Kernel* kernel);

// Build steps.
struct Mono {
  std::vector<float> samples;
  std::string note;
};
Mono canonicalMono(const wav::Audio& audio, int rate);
std::vector<double> frameEnergies(std::span<const float> x, const dsp::Params& p);
std::vector<double> smoothEnergies(std::vector<double> e, int width);
int anchorFrame(std::span<const float> x, const dsp::Params& p);
bool patchUsable(std::span<const float> window);

}  // namespace internal
}  // namespace cw::index
