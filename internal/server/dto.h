// The JSON records in which the management interface shows library content
// and live counters. Each record writes its keys in the order shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/library/library.h"

namespace cw::server {

struct DisplayHintDTO {
  std::string Grid;
  std::string Name;
  std::string IconURL;  // left out when empty: only for a hint with its own picture
  void WriteJSON(json::Writer& w) const;
};

struct SampleDTO {
  int64_t Index = 0;  // from 1
  std::string File;
  std::string URL;
  double OffsetS = 0, LenS = 0, GainDb = 0;  // 0 when not finite
  std::string Source;
  SysTime AddedAt{};
  int64_t Bytes = 0;
  library::SourceFormat Origin;
  int64_t StoredSampleRate = 0, StoredChannels = 0, StoredBitsPerSample = 0;
  int64_t Frames = 0;
  std::optional<double> PeakDBFS;  // null when the WAV does not decode or is silent
  bool Silent = false;
  int64_t WavSampleRate = 0, WavChannels = 0, WavBitsPerSample = 0;
  void WriteJSON(json::Writer& w) const;
};

struct ItemDTO {
  std::string ID, Name, Icon;
  double Threshold = 0;
  int64_t CooldownMs = 0;
  std::string Profile;
  std::vector<std::string> Tags;  // never null
  std::string Note;
  std::vector<DisplayHintDTO> DisplayHints;  // never null
  int64_t SampleCount = 0;
  double TotalLenS = 0;  // 0 when not finite
  SysTime CreatedAt{}, UpdatedAt{};
  std::string IconURL;
  void WriteJSON(json::Writer& w) const;  // the keys of the record only
 protected:
  void writeMembers(json::Writer& w) const;
};

struct ItemDetailDTO : ItemDTO {
  std::vector<SampleDTO> Samples;  // never null
  void WriteJSON(json::Writer& w) const;
};

struct LibraryDTO {
  library::StoreStats Stats;
  std::vector<library::Warning> Warnings;  // never null
  std::vector<ItemDTO> Items;              // never null
  void WriteJSON(json::Writer& w) const;
};

// The counters of one live run (the live hub fills it from the engine).
struct StatsDTO {
  bool Running = false;
  int64_t Blocks = 0, Windows = 0, Ticks = 0, Events = 0, SilentWindows = 0, Samples = 0;
  double AudioSeconds = 0;
  int64_t Dropped = 0;
  double ElapsedMs = 0;
  double AvgBlockMs = 0, MaxBlockMs = 0, MsPer20msAudio = 0;
  uint64_t HeapInuseBytes = 0;
  SysTime StartedAt{}, LastEventAt{};
  double BudgetMs = 10;
  void WriteJSON(json::Writer& w) const;
};

// The item part of the answer (no samples): what the listing shows.
ItemDTO itemSummary(const library::Item& it);
// The whole item with its samples, each stored WAV decoded once.
ItemDetailDTO itemDTO(const library::Item& it);

}  // namespace cw::server
