// The settings and overlay routes: reading the settings file, patching it
// with its effects in order (noise parameters and the index, the overlay
// and its toggle hotkey, the capture device), and driving the overlay:
// its status, showing or hiding it, a preview card.
#include "internal/server/config_routes.h"

#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "internal/config/path.h"
#include "internal/index/index.h"
#include "internal/library/library.h"
#include "internal/server/answers.h"
#include "internal/server/handlers.h"
#include "internal/server/live_dto.h"
#include "internal/server/live_hub.h"
#include "internal/server/route_bodies.h"

namespace cw::server {
namespace {

// Goes out with status 409 from the two routes that drive the window. The status route answers 200
// with a note of its own instead.
constexpr const char* kNoOverlay = "本进程没有创建悬浮窗；请用 `cobblewisp serve --overlay` 启动";
constexpr double kPreviewScore = 0.93;
// Counted in characters with the ellipsis included, so an 80 character name shows 71 of them and
// "…". The limit holds for a preview by id; the first item's plain name is not cut.
constexpr int64_t kPreviewLabelRunes = 72;

// The answer of the settings routes.
struct configDTO {
  config::PathInfo Info;
  config::Config Config;
  std::optional<SysTime> SavedAt;
  std::vector<std::string> Effects;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("path", Info.Path)
        .Field("source", Info.Source)
        .Field("exeDir", Info.ExeDir)
        .Field("cwd", Info.Cwd)
        .Field("exists", Info.Exists)
        .Field("writable", Info.Writable);
    w.Key("config");
    Config.WriteJSON(w);
    if (SavedAt) w.Field("savedAt", liveTimeText(*SavedAt));
    // Without effects the key is left out rather than written as an empty array, so readers must
    // expect it to be missing.
    if (!Effects.empty()) {
      w.Key("effects").BeginArray();
      for (const auto& e : Effects) w.String(e);
      w.EndArray();
    }
    w.EndObject();
  }
};

// Sets out when the member is present and not null.
template <class T>
void member(json::Decoder& d, std::string_view key, std::optional<T>& out) {
  const json::Value* v = d.Find(key);
  if (!v || v->IsNull()) return;
  T x{};
  d.Get(key, x);
  // A value of the wrong type leaves out unset; the error stays in the decoder, and the caller has
  // to return d.status() to report it.
  if (d.Ok()) out = std::move(x);
}

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The settings path a change is saved to; empty when it cannot be had.
std::string savePath(Server& s) {
  // handleOverlayVisible takes the empty result as "do not save". patchConfig does the same lookup
  // itself because it has to answer 500 with the reason.
  if (!s.configPath().empty()) return s.configPath();
  auto def = config::DefaultPath();
  return def ? *def : std::string();
}

// A small JSON body: white space only is no body.
Status readSmallBody(const Req& r, const std::function<Status(json::Decoder&)>& decode) {
  // decode does not run for a blank body, so the caller's initial values stand: no "visible" means
  // toggle, no "id" means the first item.
  if (TrimSpace(r.Body()).empty()) return {};
  return readJSON(r.Body(), false, decode);
}

void writeConfig(Server& s, Resp& w) {
  auto info = config::DescribePath(s.configPath());
  if (!info) return writeError(w, 500, "无法确定配置文件路径: " + info.error().Text());
  writeJSON(w, 200, configDTO{*info, s.currentConfig(), std::nullopt, {}});
}

// Every step that can refuse the request comes before setConfig, so a refusal leaves the installed
// settings as they were. Once the file is saved the answer is 200, and a later failure in the
// overlay, hotkey or device becomes a text in effects.
void patchConfig(Server& s, Resp& w, const Req& r) {
  auto body = readBody(r, kJSONLimit);
  if (!body) return writeError(w, 400, "读取请求体失败: " + body.error().Text());
  // The old record is kept to tell below whether the capture device changed; the patch works on
  // the copy.
  const config::Config before = s.currentConfig();
  config::Config next = before;
  bool noise = false;  // the patch has a noise section, even an empty one
  if (auto st = readJSON(*body, false,
                         [&](json::Decoder& d) {
                           const json::Value* n = d.Find("noise");
                           // Presence counts, not difference: {"noise":{}} sets the parameters
                           // again and checks the index, while {"noise":null} does neither.
                           noise = n && !n->IsNull();
                           return config::ApplyPatch(next, d);
                         });
      !st)
    return writeError(w, 400, st.error().Text());
  // Has to come before Validate, so that loose spellings such as "Top_Left" are judged, saved and
  // answered as "top-left".
  next = next.Normalize();
  if (auto st = next.Validate(); !st) return writeError(w, 400, st.error().Text());
  std::string path = s.configPath();
  if (path.empty()) {
    auto def = config::DefaultPath();
    if (!def) return writeError(w, 500, "无法确定配置文件路径: " + def.error().Text());
    path = *def;
  }
  // Saving before setConfig means that a failed write leaves the server running on its old
  // settings.
  if (auto st = next.Save(path); !st) return writeError(w, 500, "保存配置失败: " + st.error().Text());
  s.setConfig(next);

  std::vector<std::string> effects;
  if (noise) {
    // rebuildIndexForParams reads s.params(), so the new parameters must be installed first.
    s.setParams(app::dspParamsFor(next.Noise));
    std::string text = rebuildIndexForParams(s);
    effects.push_back(text.empty() ? "环境音设置已保存" : text);
  }
  if (auto bridge = s.overlay()) {
    // Runs for every accepted patch while there is a bridge, even for {}. The hotkey below adds a
    // text on failure alone.
    if (auto st = bridge->ApplyConfig(next.Overlay); !st) effects.push_back("悬浮窗: " + st.error().Text());
    else effects.push_back("悬浮窗已即时生效");
    if (auto st = bridge->ApplyHotkey(next.Hotkeys.ToggleOverlay); !st) effects.push_back("热键: " + st.error().Text());
  }
  // Compared after normalising. An unchanged device skips the call, which would otherwise
  // interrupt a running recognition.
  if (next.Capture.Device != before.Capture.Device) {
    if (auto st = retargetCapture(s, next.Capture.Device); !st) effects.push_back("采集端点: " + st.error().Text());
    else effects.push_back(Sprintf("采集端点已切换到 %q", next.Capture.Device));
  }

  // Taken after the save, so a file that was just created shows as existing. A failure here gives
  // empty facts instead of an error, because the change is already in force.
  auto info = config::DescribePath(path);
  writeJSON(w, 200, configDTO{info ? *info : config::PathInfo{}, next, Now(), std::move(effects)});
  s.logger().Printf("[api] PATCH /api/config ok overlay=(%d,%d) size=%d opacity=%.2f device=%q", next.Overlay.X,
                    next.Overlay.Y, next.Overlay.Size, next.Overlay.Opacity, next.Capture.Device);
}

}  // namespace

// ------------------------------------------------------------------ effects

std::string rebuildIndexForParams(Server& s) {
  if (!s.hasStore()) return "环境音设置已保存（当前没有打开的音效库）";
  const std::string lib = s.store().Path();
  const app::SessionIndex out = app::LoadIndex(lib, index::DefaultPathFor(lib), s.params());
  if (out.Err) return "环境音已保存，但索引重建失败: " + out.Err->Text();
  // The loader's reason goes in the brackets; without one the text names a change of the noise
  // parameters.
  if (out.Rebuilt) return "索引已按新环境音参数重建（" + (out.Reason.empty() ? "噪声参数变更" : out.Reason) + "）";
  return "";
}

namespace {

// The new run gets the old run's settings with two changes: the device, and an empty WAV, which
// turns a replay into capture. With nothing running it succeeds without starting anything.
Status retargetLive(Server& s, const std::string& device) {
  LiveConfig cfg = s.live().currentConfig();
  cfg.Device = device;
  cfg.WAV.clear();
  if (!s.live().runningNow()) return {};
  s.live().stop();
  // The old run has already been stopped here, so a device that does not open leaves recognition
  // off.
  if (auto st = s.live().start(cfg); !st) return Fail(Errorf("用新端点重新开始失败: %w", st.error()));
  return {};
}

}  // namespace

Status retargetCapture(Server& s, const std::string& device) {
  // The status is held back instead of returned at once, so that the recall sink hears of the new
  // device even when the restart failed.
  Status st = retargetLive(s, device);
  // What feeds the recall ring follows as well: at once while live
  // recognition is off, at the hand-over from a live run otherwise.
  if (auto sink = s.recallSink()) sink->CaptureDeviceChanged();
  return st;
}

// ------------------------------------------------------------------- routes

void handleConfig(Server& s, Resp& w, const Req& r) {
  const std::string& m = r.Method();
  if (m == "GET" || m == "HEAD") return writeConfig(s, w);
  // PUT and POST patch as well: neither replaces the whole record, and members missing from the
  // body keep their values.
  if (m == "PATCH" || m == "PUT" || m == "POST") return patchConfig(s, w, r);
  methodNotAllowed(w, "GET, PATCH");
}

void handleOverlay(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed(w, "GET");
  const config::Config cfg = s.currentConfig();
  std::shared_ptr<OverlayBridge> bridge = s.overlay();
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Field("available", bridge != nullptr).Field("visible", bridge ? bridge->Visible() : false);
    j.Key("config");
    cfg.Overlay.WriteJSON(j);
    j.Field("hotkey", cfg.Hotkeys.ToggleOverlay);
    // An answer carries either "state" or "note", depending on whether there is a bridge.
    if (bridge) {
      j.Key("state");
      bridge->State(j);
    } else {
      j.Field("note", "本进程没有创建悬浮窗（用 `cobblewisp serve --overlay` 或 `cobblewisp overlay` 启动）");
    }
    j.EndObject();
  });
}

void handleOverlayVisible(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST" && r.Method() != "PATCH") return methodNotAllowed(w, "POST");
  std::shared_ptr<OverlayBridge> bridge = s.overlay();
  if (!bridge) return writeError(w, 409, kNoOverlay);
  // Optional, so that a missing member (toggle) can be told from an explicit false (hide).
  std::optional<bool> visible;
  if (auto st = readSmallBody(r, [&](json::Decoder& d) {
        member(d, "visible", visible);
        return d.status();
      });
      !st)
    return writeError(w, 400, st.error().Text());
  const bool target = visible ? *visible : !bridge->Visible();
  // The window goes first: if it refuses, the settings and the file stay untouched.
  if (auto st = bridge->SetVisible(target); !st) return writeError(w, 500, st.error().Text());
  config::Config cfg = s.currentConfig();
  // Compares with the stored setting, not with the window. When the setting already agrees, the
  // file is not rewritten.
  if (cfg.Overlay.Enabled != target) {
    cfg.Overlay.Enabled = target;
    // A failed save is logged and no more; the setting is still installed for this process and the
    // answer stays 200.
    if (const std::string path = savePath(s); !path.empty())
      if (auto st = cfg.Save(path); !st) s.logger().Printf("[api] 保存 visible 到配置失败: %v", st.error());
    s.setConfig(cfg);
  }
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Field("ok", true).Field("visible", bridge->Visible()).EndObject();
  });
}

void handleOverlayPreview(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST") return methodNotAllowed(w, "POST");
  if (!s.overlay()) return writeError(w, 409, kNoOverlay);
  std::string id;
  if (auto st = readSmallBody(r, [&](json::Decoder& d) {
        d.Get("id", id);
        return d.status();
      });
      !st)
    return writeError(w, 400, st.error().Text());
  id = trimmed(id);
  std::optional<library::Item> item;
  std::string label;
  if (!id.empty()) {
    // Without an open library item stays empty, so a given id ends in the same 404 as an unknown
    // one.
    if (s.hasStore()) item = s.store().Get(id);
    if (!item) return writeError(w, 404, "条目不存在: " + id);
    label = library::FormatHitLabel(item->Name, item->DisplayHints, kPreviewLabelRunes);
  } else {
    // Takes the first id in library order that still yields an item. An empty library and no
    // library both end in the 409 below.
    if (s.hasStore())
      for (const std::string& each : s.store().Order())
        if ((item = s.store().Get(each))) break;
    if (!item) return writeError(w, 409, "库里还没有条目，先添加一个音效再预览");
    id = item->ID;
    label = item->Name;
  }
  // An item may have an empty name, and the card still needs a text.
  if (label.empty()) label = "预览音效";
  showOverlayHit(s, id, label, item->DisplayHints, kPreviewScore);
  s.logger().Printf("[api] POST /api/overlay/preview id=%s name=%q", id, label);
  std::shared_ptr<OverlayBridge> bridge = s.overlay();
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject()
        .Field("id", id)
        .Field("name", label)
        .Field("ok", true)
        .Field("score", kPreviewScore)
        .Field("visible", bridge->Visible())
        .EndObject();
  });
}

}  // namespace cw::server
