/*
 * Reads, checks and writes the program's settings as a JSON file, and applies partial changes from
 * the settings page. Load starts from the defaults, decodes the file over them, normalizes and
 * then validates. Saving validates, serializes and replaces the file in one step, but does not
 * normalize. A patch changes a Config in place and does neither, so both are left to the caller.
 * One field list, settingsRecords, drives writing, reading and patching alike, which keeps the
 * JSON keys the same in all three. Normalizing repairs blanks and spellings but leaves other bad
 * values for validation to name.
 */
#include "internal/config/config.h"

#include <array>
#include <cmath>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/config/config_internal.h"
#include "internal/keys/hotkey.h"
#include "internal/config/path_internal.h"
#include "internal/dsp/params.h"

namespace cw::config {
namespace {

// One anchor: the spelling that is stored, and the spellings accepted for it. The canonical text
// must be repeated among the forms, because NormalizeAnchor compares with the forms alone.
struct Alias {
  std::string_view canonical;
  std::array<std::string_view, 5> forms;  // empty slots unused
};

// The nine anchors in their fixed order, with every accepted form (after
// lower-casing and turning "_" and " " into "-").
constexpr std::array<Alias, 9> kAnchors = {{
    {"top-left", {"top-left", "topleft", "left-top"}},
    {"top-center", {"top-center", "topcenter", "top-centre", "center-top", "centre-top"}},
    {"top-right", {"top-right", "topright", "right-top"}},
    {"middle-left", {"middle-left", "middleleft", "left", "center-left", "centre-left"}},
    {"center", {"center", "centre", "middle", "middle-center", "middle-centre"}},
    {"middle-right", {"middle-right", "middleright", "right", "center-right", "centre-right"}},
    {"bottom-left", {"bottom-left", "bottomleft", "left-bottom"}},
    {"bottom-center", {"bottom-center", "bottomcenter", "bottom-centre", "center-bottom", "centre-bottom"}},
    {"bottom-right", {"bottom-right", "bottomright", "right-bottom"}},
}};

// Joins the canonical names in table order ("top-left, top-center, ...") for the message that
// refuses an unknown anchor.
std::string anchorList() {
  std::string out;
  for (const auto& a : kAnchors) {
    if (!out.empty()) out += ", ";
    out += a.canonical;
  }
  return out;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// normalizedNoise: the method made canonical ("subtract" when unknown) and
// every number of exactly 0 (either sign) replaced by its default.
NoiseConfig normalizedNoise(const NoiseConfig& in) {
  // Starting from the defaults means that a field which keep() passes over already holds its
  // replacement. A Strength of 0 becomes the default, while 0.3 is copied and later refused as
  // below 0.5.
  NoiseConfig out = DefaultNoiseConfig();
  if (auto m = NormalizeNoiseMethod(in.Method)) out.Method = *m;
  auto keep = [](double v, double& dst) {
    if (v != 0) dst = v;  // NaN is not 0 and is kept for Validate to judge
  };
  keep(in.HighPassHz, out.HighPassHz);
  keep(in.Strength, out.Strength);
  keep(in.GainFloorDB, out.GainFloorDB);
  keep(in.GateMarginDB, out.GateMarginDB);
  keep(in.GateFloorDBFS, out.GateFloorDBFS);
  // Copied whatever it holds: for a switch, off is a real choice and not a missing number.
  out.AdaptiveGate = in.AdaptiveGate;
  return out;
}

// Rewrites a hotkey in the parser's own spelling. Text that does not parse is left as typed, so
// that validateHotkey can still report it with the parser's reason.
void normalizeHotkey(std::string& text) {
  if (text.empty()) return;
  if (auto hk = keys::ParseHotkey(text)) text = hk->String();
}

// Fills blanks and settles spellings in place. It reports nothing: an unknown anchor or a bad
// hotkey passes through unchanged and is caught by Validate, so a caller that needs a usable
// Config must run that afterwards.
void normalize(Config& c) {
  if (auto a = NormalizeAnchor(c.Overlay.Anchor)) {
    c.Overlay.Anchor = *a;
  } else if (blank(c.Overlay.Anchor)) {
    // Only a blank anchor gets the default corner. Replacing an unknown one as well would hide a
    // typing mistake from the user.
    c.Overlay.Anchor = "bottom-right";
  }
  normalizeHotkey(c.Hotkeys.ToggleOverlay);
  normalizeHotkey(c.Hotkeys.RecallLabel);
  if (blank(c.Profile)) c.Profile = "default";
  if (blank(c.Hotkeys.ToggleOverlay)) c.Hotkeys.ToggleOverlay = "none";
  if (blank(c.Hotkeys.RecallLabel)) c.Hotkeys.RecallLabel = "none";
  if (blank(c.Recall.Dir)) c.Recall.Dir = std::string(kDefaultRecallDir);
  c.Noise = normalizedNoise(c.Noise);
}

// |v| without the overflow of negating the most negative value.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

// An empty hotkey is an error here, although normalize turns it into "none". A Config validated
// without being normalized first must therefore spell out "none" itself.
Status validateHotkey(std::string_view key, const std::string& text) {
  if (text.empty()) return Fail(Sprintf("hotkeys.%s 不能为空（想禁用请写 none）", key));
  if (auto hk = keys::ParseHotkey(text); !hk) {
    // Formatted twice: Sprintf fills in the key and turns "%%w" into "%w", which Errorf then uses
    // to wrap the parser's error. The key must hold no percent sign, or Errorf would take it for a
    // directive.
    return Fail(Errorf(Sprintf("hotkeys.%s 非法: %%w", key), hk.error()));
  }
  return {};
}

// How a settings patch takes a text field: as sent, trimmed of white space,
// or trimmed with an empty hotkey meaning "none". The file is read as written.
enum class typed { AsSent, Trimmed, Hotkey };

// The records of the settings file with their fields in their JSON order:
// the one list that the writer, the reader of the file and the settings
// patch go through. visit(key, member) for each field, with how a patch
// takes the text where that is not as sent.
struct settingsRecords {
  // S is deduced so that one body serves both a const record being written and a mutable one being
  // read. A key renamed here changes the file format and the patch format together.
  template <json::RecordOf<CaptureConfig> S, class V>
  static void Fields(S& c, V&& visit) {
    visit("device", c.Device);
    visit("fallbackToDefault", c.FallbackToDefault);
  }

  template <json::RecordOf<OverlayConfig> S, class V>
  static void Fields(S& o, V&& visit) {
    visit("enabled", o.Enabled);
    visit("monitor", o.Monitor);
    visit("x", o.X);
    visit("y", o.Y);
    visit("anchor", o.Anchor);
    visit("size", o.Size);
    visit("opacity", o.Opacity);
    visit("durationMs", o.DurationMs);
    visit("fadeInMs", o.FadeInMs);
    visit("fadeOutMs", o.FadeOutMs);
    visit("maxSimultaneous", o.MaxSimultaneous);
    visit("showName", o.ShowName);
    visit("showScore", o.ShowScore);
    visit("showAll", o.ShowAll);
    visit("margin", o.Margin);
  }

  template <json::RecordOf<HotkeyConfig> S, class V>
  static void Fields(S& h, V&& visit) {
    // The typed mark matters to patches only. The same text in the file is kept as written and
    // settled later by normalize.
    visit("toggleOverlay", h.ToggleOverlay, typed::Hotkey);
    visit("recallLabel", h.RecallLabel, typed::Hotkey);
  }

  template <json::RecordOf<RecallConfig> S, class V>
  static void Fields(S& r, V&& visit) {
    visit("enabled", r.Enabled);
    visit("seconds", r.Seconds);
    visit("dir", r.Dir, typed::Trimmed);
    visit("maxFiles", r.MaxFiles);
  }

  template <json::RecordOf<NoiseConfig> S, class V>
  static void Fields(S& n, V&& visit) {
    visit("method", n.Method, typed::Trimmed);
    visit("highPassHz", n.HighPassHz);
    visit("strength", n.Strength);
    visit("gainFloorDb", n.GainFloorDB);
    visit("adaptiveGate", n.AdaptiveGate);
    visit("gateMarginDb", n.GateMarginDB);
    visit("gateFloorDbfs", n.GateFloorDBFS);
  }

  template <json::RecordOf<Config> S, class V>
  static void Fields(S& c, V&& visit) {
    // The five nested records are handed over whole; the overloads above list their fields.
    visit("capture", c.Capture);
    visit("overlay", c.Overlay);
    visit("hotkeys", c.Hotkeys);
    visit("recall", c.Recall);
    visit("noise", c.Noise);
    visit("profile", c.Profile, typed::Trimmed);
  }
};

// The reader's hook for a patch: a text typed on the settings page is
// taken as its field says wherever the object carries it.
struct patchTexts {
  // Runs on a field that already holds the sent text, and tidies it in place. Being no template,
  // it is preferred to the catch-all below when the arguments fit both equally well.
  void operator()(json::Decoder& d, std::string_view key, std::string& field, typed how) const {
    const json::Value* sent = how != typed::AsSent ? d.Find(key) : nullptr;
    // A key that is absent or null leaves the field alone, so a patch does not alter stored text
    // it never mentioned.
    if (sent && !sent->IsNull()) {
      field = std::string(TrimSpace(field));
      // Clearing the box on the page thus disables the hotkey: "  " is trimmed to "" and stored as
      // "none", which spares it the refusal of empty hotkeys.
      if (how == typed::Hotkey && field.empty()) field = "none";
    }
  }
  // Every other field as sent.
  template <class... A>
  void operator()(A&&...) const {}
};

// Passes no patch hook, so text from the file reaches the Config untrimmed.
Status decodeConfig(std::string_view text, Config& c) {
  return json::DecodeRecord<settingsRecords>(text, "", "the settings object", c);
}

}  // namespace

Config Default() { return Config{}; }
NoiseConfig DefaultNoiseConfig() { return NoiseConfig{}; }

std::optional<std::string> NormalizeAnchor(std::string_view text) {
  // Trimming comes first, or outer spaces would turn into dashes and spoil the match. " Center_Top
  // " becomes "center-top", which the table maps to "top-center".
  std::string s = ReplaceAll(ReplaceAll(ToLower(TrimSpace(text)), "_", "-"), " ", "-");
  for (const auto& a : kAnchors) {
    for (auto f : a.forms) {
      // Unused slots are empty strings. Without the first test, blank input would match the spare
      // slot of the first entry and come back as "top-left".
      if (!f.empty() && f == s) return std::string(a.canonical);
    }
  }
  return std::nullopt;
}

// The set of valid names belongs to the dsp code; this adds only tolerance for case and outer
// spaces. An unknown name gives nullopt, and the callers here then fall back to a default.
std::optional<std::string> NormalizeNoiseMethod(std::string_view text) {
  if (auto m = dsp::CanonicalNoiseMethod(ToLower(TrimSpace(text)))) return std::string(*m);
  return std::nullopt;
}

std::pair<std::string, bool> NoiseConfig::DSPMethod() const {
  std::string m = NormalizeNoiseMethod(Method).value_or("subtract");
  // Worked out before m is moved into the result, after which its text could no longer be relied
  // on.
  bool subtract = m == "subtract";
  return {std::move(m), subtract};
}

// Gives the flag from DSPMethod and a copy with the method and the adaptive switch settled. Unlike
// normalizedNoise it leaves the numbers as they are, zeros included, so defaults must have been
// filled in beforehand.
std::pair<bool, NoiseConfig> NoiseConfig::Pipeline() const {
  auto [method, subtract] = DSPMethod();
  NoiseConfig out = *this;
  out.Method = std::move(method);
  out.AdaptiveGate = AdaptiveEnabled();
  return {subtract, std::move(out)};
}

// Works on a copy; the Config it is called on stays as it was.
Config Config::Normalize() const {
  Config c = *this;
  normalize(c);
  return c;
}

// Returns the first failure only, so the order of the tests decides which message the user sees.
// An empty anchor passes, but one of spaces alone is refused, since it matches no form.
Status OverlayConfig::Validate() const {
  if (!Anchor.empty() && !NormalizeAnchor(Anchor)) {
    return Fail(Sprintf("overlay.anchor 取值非法: %q（可选值: %s）", Anchor, anchorList()));
  }
  if (Size <= 0) return Fail(Sprintf("overlay.size 必须大于 0，当前 %d", Size));
  if (Size < 16) return Fail(Sprintf("overlay.size 太小（%d），至少 16 个像素", Size));
  if (Size > 1024) return Fail(Sprintf("overlay.size 太大（%d），最多 1024 个像素", Size));
  // Must precede the range test: NaN compares false both with <= 0 and with > 1, and would slip
  // through it.
  if (!std::isfinite(Opacity)) return Fail(Sprintf("overlay.opacity 必须是有限数字，当前 %v", Opacity));
  if (Opacity <= 0 || Opacity > 1) {
    return Fail(Sprintf("overlay.opacity 必须在 0（不含）到 1 之间，当前 %v", Opacity));
  }
  if (MaxSimultaneous <= 0) return Fail(Sprintf("overlay.maxSimultaneous 至少为 1，当前 %d", MaxSimultaneous));
  if (MaxSimultaneous > 12) return Fail(Sprintf("overlay.maxSimultaneous 最多 12，当前 %d", MaxSimultaneous));
  if (DurationMs < 0) return Fail(Sprintf("overlay.durationMs 不能为负，当前 %d", DurationMs));
  if (DurationMs > 60000) return Fail(Sprintf("overlay.durationMs 最多 60000 毫秒，当前 %d", DurationMs));
  if (FadeInMs < 0) return Fail(Sprintf("overlay.fadeInMs 不能为负，当前 %d", FadeInMs));
  if (FadeOutMs < 0) return Fail(Sprintf("overlay.fadeOutMs 不能为负，当前 %d", FadeOutMs));
  if (FadeInMs > 10000) return Fail(Sprintf("overlay.fadeInMs 最多 10000 毫秒，当前 %d", FadeInMs));
  if (FadeOutMs > 10000) return Fail(Sprintf("overlay.fadeOutMs 最多 10000 毫秒，当前 %d", FadeOutMs));
  // All three are within [0, 60000] here, so the sum cannot overflow.
  if (DurationMs + FadeInMs + FadeOutMs <= 0) {
    return Fail("overlay.durationMs + fadeInMs + fadeOutMs 不能全为 0（那样事件会立刻消失）");
  }
  if (Monitor < 0) return Fail(Sprintf("overlay.monitor 不能为负，当前 %d", Monitor));
  if (Margin < 0) return Fail(Sprintf("overlay.margin 不能为负，当前 %d", Margin));
  if (Margin > 4096) return Fail(Sprintf("overlay.margin 最多 4096 像素，当前 %d", Margin));
  // Offsets may be negative, so only their distance from 0 is limited; exactly 1000000 either way
  // still passes.
  uint64_t ax = magnitude(X), ay = magnitude(Y);
  if (ax > 1000000 || ay > 1000000) {
    return Fail(Sprintf("overlay.x/y 超出合理范围（|x|=%d, |y|=%d）", ax, ay));
  }
  return {};
}

// Checks without changing anything and stops at the first failure. Blank text that normalize would
// fill in, such as the profile or the recall directory, is an error here.
Status Config::Validate() const {
  CW_TRY(Overlay.Validate());
  // This limit and those on the profile and the recall directory count characters, not bytes, so
  // Chinese names get the same room as Latin ones. An empty device name is allowed.
  if (RuneCount(Capture.Device) > 512) return Fail("capture.device 名称过长（最多 512 个字符）");
  if (blank(Profile)) return Fail("profile 不能为空");
  if (RuneCount(Profile) > 64) return Fail("profile 过长（最多 64 个字符）");
  CW_TRY(validateHotkey("toggleOverlay", Hotkeys.ToggleOverlay));
  CW_TRY(validateHotkey("recallLabel", Hotkeys.RecallLabel));
  if (Recall.Seconds < 1) return Fail(Sprintf("recall.seconds 至少为 1，当前 %d", Recall.Seconds));
  if (Recall.Seconds > 30) return Fail(Sprintf("recall.seconds 最多 30（秒），当前 %d", Recall.Seconds));
  if (Recall.MaxFiles < 1) return Fail(Sprintf("recall.maxFiles 至少为 1，当前 %d", Recall.MaxFiles));
  if (Recall.MaxFiles > 5000) return Fail(Sprintf("recall.maxFiles 最多 5000，当前 %d", Recall.MaxFiles));
  if (blank(Recall.Dir)) return Fail("recall.dir 不能为空（候选项保存目录）");
  if (RuneCount(Recall.Dir) > 512) return Fail("recall.dir 过长（最多 512 个字符）");
  if (Recall.Dir.find('\0') != std::string::npos) return Fail("recall.dir 含非法字符");

  // The ranges are tested on a normalized copy, so a 0 that stands for "use the default" is not
  // refused as out of range. An unknown method is no error either, because the copy already
  // carries the fallback.
  NoiseConfig n = normalizedNoise(Noise);
  // Written as negated in-range tests so that NaN is refused too.
  if (!(n.HighPassHz >= 0 && n.HighPassHz <= 4000)) {
    return Fail(Sprintf("noise.highPassHz 应在 0–4000，当前 %v", n.HighPassHz));
  }
  if (!(n.Strength >= 0.5 && n.Strength <= 6)) {
    return Fail(Sprintf("noise.strength 应在 0.5–6，当前 %v", n.Strength));
  }
  if (!(n.GainFloorDB <= -1 && n.GainFloorDB >= -40)) {
    return Fail(Sprintf("noise.gainFloorDb 应在 -40–-1，当前 %v", n.GainFloorDB));
  }
  if (!(n.GateMarginDB >= 0 && n.GateMarginDB <= 30)) {
    return Fail(Sprintf("noise.gateMarginDb 应在 0–30，当前 %v", n.GateMarginDB));
  }
  if (!(n.GateFloorDBFS <= -20 && n.GateFloorDBFS >= -100)) {
    return Fail(Sprintf("noise.gateFloorDbfs 应在 -100–-20，当前 %v", n.GateFloorDBFS));
  }
  return {};
}

void CaptureConfig::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }
void OverlayConfig::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }
void HotkeyConfig::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }
void RecallConfig::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }
void NoiseConfig::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }
void Config::WriteJSON(json::Writer& w) const { json::WriteRecord<settingsRecords>(w, *this); }

// Nothing here restores c when the status is an error, so patch a copy if the old settings must
// survive a bad request.
Status ApplyPatch(Config& c, json::Decoder& patch) {
  json::ReadRecord<settingsRecords>(patch, c, patchTexts{});
  return patch.status();
}

Result<Config> Load(const std::string& path) {
  if (blank(path)) return Fail("配置文件路径为空");
  // A NUL would cut the path short at the system call.
  if (auto ok = CheckPath(path); !ok) return Fail(Errorf("读取配置文件 %s 失败: %w", path, ok.error()));
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is a normal first start and yields the defaults. Other read errors are
    // reported, so that an unreadable file is not mistaken for an absent one.
    if (IsNotExist(data.error())) return Default();
    return Fail(Errorf("读取配置文件 %s 失败: %w", path, data.error()));
  }
  Config c = Default();
  if (auto ok = decodeConfig(*data, c); !ok) {
    return Fail(Errorf("解析配置文件 %s 失败（不是合法 JSON）: %w", path, ok.error()));
  }
  // Has to come before Validate, which would otherwise reject a file with a blank profile or an
  // empty hotkey instead of repairing it.
  normalize(c);
  if (auto ok = c.Validate(); !ok) return Fail(Errorf("配置文件 %s 不合法: %w", path, ok.error()));
  return c;
}

Status Config::Save(const std::string& path) const { return saveWith(*this, path, FileCalls::System()); }

// The body of Save, with the file operations passed in so that a caller can supply its own. Bad
// settings and bad paths are refused before the disk is touched.
Status saveWith(const Config& c, const std::string& path, FileCalls& calls) {
  if (blank(path)) return Fail("配置文件路径为空");
  CW_TRY(c.Validate());
  // Refused before any file is created: a NUL would cut the path short.
  if (auto ok = CheckPath(path); !ok) return Fail(Errorf("替换配置文件 %s 失败: %w", path, ok.error()));
  std::string dir = dirOf(path);
  if (auto ok = MkdirAll(dir); !ok) return Fail(Errorf("创建配置目录 %s 失败: %w", dir, ok.error()));

  json::Writer w(true);
  c.WriteJSON(w);
  auto text = w.Finish();
  // The whole text is built in memory before the replacement starts, so a serialization failure
  // leaves the existing file as it was.
  if (!text) return Fail(Errorf("序列化配置失败: %w", text.error()));
  std::string data = *text + "\n";

  auto replaced = AtomicReplace(path, ".config-*.json.tmp", [&](int fd) { return WriteAll(fd, data); }, calls);
  if (replaced) return {};
  const Error& cause = replaced.error().Err;
  // There is no default label: the last two steps, and any added later, end in the general message
  // below, which names the target path.
  switch (replaced.error().Step) {
    case WriteStep::Create: return Fail(Errorf("创建临时配置文件失败: %w", cause));
    case WriteStep::Write: return Fail(Errorf("写入临时配置文件失败: %w", cause));
    case WriteStep::Sync: return Fail(Errorf("同步临时配置文件失败: %w", cause));
    case WriteStep::Close: return Fail(Errorf("关闭临时配置文件失败: %w", cause));
    case WriteStep::Move:
    case WriteStep::SyncDir: break;
  }
  return Fail(Errorf("替换配置文件 %s 失败: %w", path, cause));
}

}  // namespace cw::config
