// The user's settings file config.json: the record with its defaults, where
// the file lives, reading it over the defaults, normalising loose spellings,
// validating every value with a message that names the key, and the atomic
// save.
//
// The module keeps no state: a Config belongs to whoever holds it, and every
// operation works on the record it is given. A Config must not be changed
// while another thread reads or saves it (callers hold their own lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace cw::config {

// The default candidate directory, relative to the data root.
inline constexpr std::string_view kDefaultRecallDir = "data/candidates";

// capture: which render endpoint to record.
struct CaptureConfig {
  std::string Device;             // endpoint name to match; empty = system default
  bool FallbackToDefault = true;  // fall back to the default endpoint when Device fails

  void WriteJSON(json::Writer& w) const;
  bool operator==(const CaptureConfig&) const = default;
};

// overlay: the hit-card window.
struct OverlayConfig {
  bool Enabled = true;             // show hits as cards
  int64_t Monitor = 0;             // display by MonitorInfo index
  int64_t X = 0;                   // manual position, used when X or Y is not 0
  int64_t Y = 0;
  std::string Anchor = "bottom-right";  // one of the nine anchors (or an accepted form)
  int64_t Size = 96;               // edge of one card, pixels
  double Opacity = 0.85;           // window opacity, (0, 1]
  int64_t DurationMs = 1150;       // hold time of a card
  int64_t FadeInMs = 60;
  int64_t FadeOutMs = 250;
  int64_t MaxSimultaneous = 3;     // cards shown at once
  bool ShowName = true;
  bool ShowScore = true;
  bool ShowAll = false;            // grid cards of an item with display hints
  int64_t Margin = 24;             // distance from the work-area edge at 96 DPI

  // The first problem of the section, in a fixed order, or no error.
  Status Validate() const;
  void WriteJSON(json::Writer& w) const;
  bool operator==(const OverlayConfig&) const = default;
};

// hotkeys: global hotkeys in the grammar of ParseHotkey ("none" disables).
struct HotkeyConfig {
  std::string ToggleOverlay = "F9";  // shows or hides the overlay
  std::string RecallLabel = "F8";    // saves a recall candidate

  void WriteJSON(json::Writer& w) const;
  bool operator==(const HotkeyConfig&) const = default;
};

// recall: the ring of recent audio and the candidate directory.
struct RecallConfig {
  bool Enabled = true;
  int64_t Seconds = 3;                          // audio kept and saved, 1..30
  std::string Dir = std::string(kDefaultRecallDir);  // relative paths: ResolveRecallDir
  int64_t MaxFiles = 200;                       // candidates kept, 1..5000

  void WriteJSON(json::Writer& w) const;
  bool operator==(const RecallConfig&) const = default;
};

// noise: ambient-noise handling of the feature front end. A number of
// exactly 0 stands for that key's default.
struct NoiseConfig {
  std::string Method = "subtract";  // "subtract", "highpass", "off" or an alias
  double HighPassHz = 120;
  double Strength = 1.5;            // over-subtraction factor
  double GainFloorDB = -8;
  bool AdaptiveGate = true;
  double GateMarginDB = 4;
  double GateFloorDBFS = -70;

  // The method to run (canonical; "subtract" for an unknown text) and
  // whether it is "subtract".
  std::pair<std::string, bool> DSPMethod() const;
  // Whether spectral subtraction is on, and a copy of the section with the
  // method of DSPMethod and AdaptiveGate of AdaptiveEnabled; numbers unchanged.
  std::pair<bool, NoiseConfig> Pipeline() const;
  bool AdaptiveEnabled() const { return AdaptiveGate; }

  void WriteJSON(json::Writer& w) const;
  bool operator==(const NoiseConfig&) const = default;
};

// The whole settings file. Its JSON form has the sections in this order and
// then "profile".
struct Config {
  CaptureConfig Capture;
  OverlayConfig Overlay;
  HotkeyConfig Hotkeys;
  RecallConfig Recall;
  NoiseConfig Noise;
  std::string Profile = "default";

  // The first problem found, in a fixed order, or no error. Judges the
  // record as it stands (no normalising).
  Status Validate() const;
  // A normalised copy; the record itself is unchanged.
  Config Normalize() const;
  // Validates, then writes the record (as it stands) to path atomically:
  // on every failure the old file stays and no temporary file remains.
  Status Save(const std::string& path) const;

  void WriteJSON(json::Writer& w) const;
  bool operator==(const Config&) const = default;
};

// A new record holding the defaults.
Config Default();
NoiseConfig DefaultNoiseConfig();

// Reads the file over the defaults (keys in any letter case, unknown keys
// ignored), normalises and validates it. A missing file gives the defaults
// and creates nothing.
Result<Config> Load(const std::string& path);

// Lays a settings patch over c: an object in the file's JSON form read by
// the file's rules (keys in any letter case, an absent or null key leaves
// its field alone, a value of the wrong type is an error), except that the
// texts typed on the settings page (profile, the hotkeys, recall.dir,
// noise.method) are trimmed where the patch carries them, and an empty
// hotkey becomes "none". Neither normalises nor validates; after an error c
// may be partly patched.
Status ApplyPatch(Config& c, json::Decoder& patch);

// The canonical anchor ("top-left" ... "bottom-right"), or nothing when the
// text is not an accepted form.
std::optional<std::string> NormalizeAnchor(std::string_view text);
// The canonical method ("subtract", "highpass", "off"), or nothing.
std::optional<std::string> NormalizeNoiseMethod(std::string_view text);

}  // namespace cw::config
