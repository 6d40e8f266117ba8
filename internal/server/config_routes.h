// The settings patch and its effects: which keys a patch carries, how they
// land on a settings record, and what a saved change does at once (feature
// parameters and the index, capture on another device). Module-internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"

namespace cw::server {

class Server;

// The body of a settings patch: every key optional, an absent or null key
// leaves its setting alone. The keys mirror the settings file's.
struct capturePatch {
  std::optional<std::string> Device;
  std::optional<bool> FallbackToDefault;
};
struct overlayPatch {
  std::optional<bool> Enabled;
  std::optional<int64_t> Monitor, X, Y;
  std::optional<std::string> Anchor;
  std::optional<int64_t> Size;
  std::optional<double> Opacity;
  std::optional<int64_t> DurationMs, FadeInMs, FadeOutMs, MaxSimultaneous;
  std::optional<bool> ShowName, ShowScore, ShowAll;
  std::optional<int64_t> Margin;
};
struct hotkeyPatch {
  std::optional<std::string> ToggleOverlay, RecallLabel;
};
struct recallPatch {
  std::optional<bool> Enabled;
  std::optional<int64_t> Seconds;
  std::optional<std::string> Dir;
  std::optional<int64_t> MaxFiles;
};
struct noisePatch {
  std::optional<std::string> Method;
  std::optional<double> HighPassHz, Strength, GainFloorDB;
  std::optional<bool> AdaptiveGate;
  std::optional<double> GateMarginDB, GateFloorDBFS;
};
struct patchConfigDTO {
  std::optional<capturePatch> Capture;
  std::optional<overlayPatch> Overlay;
  std::optional<hotkeyPatch> Hotkeys;
  std::optional<recallPatch> Recall;
  std::optional<noisePatch> Noise;  // present also as {}: the parameters are derived again
  std::optional<std::string> Profile;

  Status Decode(json::Decoder& d);
};

// Copies the present keys onto the record: texts of the profile, hotkeys,
// recall directory and noise method trimmed (an empty hotkey becomes
// "none"), everything else as sent.
void applyConfigPatch(config::Config& c, const patchConfigDTO& p);

// Loads or rebuilds the open library's index with the server's current
// parameters; the effect text, empty when the index was already current.
std::string rebuildIndexForParams(Server& s);

// Moves running live recognition to capture on another device (a replay
// becomes capture); nothing when no session runs.
Status retargetCapture(Server& s, const std::string& device);

}  // namespace cw::server
