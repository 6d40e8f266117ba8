// The preset same-sound classes of the treasure-identifying-by-ear activity:
// groups of in-game items whose sounds cannot be told apart, each kept as one
// class item whose display hints list the members with their grid sizes.
//
// Seeding runs on the caller's thread and calls the store's own operations,
// each of which locks by itself; it expects no other writer meanwhile. It
// changes memory only: the caller saves.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/library/library.h"

namespace cw::library {

// One preset class: its item name, note and member hints (grid and name,
// no picture).
struct RuvadidarClass {
  std::string Name;
  std::string Note;
  std::vector<DisplayHint> Hints;
};

// The five preset classes in their fixed order; a fresh list each call.
std::vector<RuvadidarClass> RuvadidarSoundClasses();

struct SeedOutcome {
  std::vector<std::string> Added;    // class names added, in preset order
  std::vector<std::string> Skipped;  // class names that an item already bears
  Status Err;                        // items added before a failure stay
};

// Adds every preset class that no item names (names compared trimmed) as a
// metadata-only item: no samples, placeholder icon, threshold 0.72,
// cooldown 400 ms, tags "同音类" and "听声鉴宝".
SeedOutcome SeedRuvadidarClasses(Store& store);

}  // namespace cw::library
