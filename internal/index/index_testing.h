// For tests only: an index made directly from raw template values, so that
// search and match decisions can be driven with exactly chosen scores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/index/index.h"

namespace cw::index::testing {

struct RawTemplate {
  std::vector<int8_t> q;  // dim values
  float scale = 1;
  std::string sampleFile;
};

struct RawItem {
  std::string id;
  std::string name;
  double threshold = 0;
  int cooldownMs = 0;
  std::vector<RawTemplate> templates;
};

// Items and templates in the given order; the parameters are the defaults
// (their fingerprint included) whatever dim is.
IndexPtr FromRaw(int dim, const std::vector<RawItem>& items);

}  // namespace cw::index::testing
