// One-time clean-up of a library of hand-made per-item recordings into the
// preset arrangement: members' samples move into their same-sound class,
// some drag or pick-up recordings become unique-class items under the item's
// own name, every put-down recording goes, and item icons and hint pictures
// come from a folder of item pictures (PNG or JPEG, named like the items).
//
// The operations run on the caller's thread through the store's own
// operations, each locking by itself; they expect no other writer while they
// run. They change memory only: the caller saves after success, so a failure
// leaves the library file as it was (changes made before it stay in memory).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/library/library.h"

namespace cw::library {

// Picture files larger than this are refused rather than read.
inline constexpr int64_t kMaxFolderPictureBytes = int64_t(8) << 20;

struct MergeReport {
  std::map<std::string, int64_t> Merged;  // class or item name -> samples copied in
  std::vector<std::string> Deleted;       // trimmed names, library order
  std::vector<std::string> Renames;       // "old → new"
  int64_t HintIcons = 0;                  // hint pictures found
  int64_t ItemIcons = 0;                  // item icons set
};

struct MergeOutcome {
  MergeReport Report;  // what was done, also up to a failure
  Status Err;
};

// Seeds the preset classes, merges the fixed game entries into them, renames
// the unique classes, deletes put-down entries and, when iconDir is not
// blank, applies pictures from it (hint pictures and item icons).
MergeOutcome MergeRuvadidarAssets(Store& store, const std::string& iconDir);

struct RefreshOutcome {
  int64_t HintIcons = 0;
  Status Err;
};

// Re-reads only the hint pictures of items with display hints from iconDir;
// hints without a matching file keep their pictures, item icons stay.
RefreshOutcome RefreshHintIcons(Store& store, const std::string& iconDir);

}  // namespace cw::library
