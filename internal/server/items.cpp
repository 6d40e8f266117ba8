// The library listing and the item routes: create, read, patch, delete.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/pictures.h"
#include "internal/library/records_json.h"
#include "internal/server/answers.h"
#include "internal/server/dto.h"
#include "internal/server/handlers.h"
#include "internal/server/live_hub.h"

namespace cw::server {
namespace {

constexpr int kMaxHintPictures = 16;
constexpr int64_t kMaxCooldownMs = 600000;

int64_t hintPosition(std::string_view field) {
  if (!HasPrefix(field, "hintIcon")) return -1;
  auto n = ParseInt(field.substr(8));
  if (!n || *n < 0 || *n >= kMaxHintPictures || std::to_string(*n) != field.substr(8)) return -1;
  return *n;
}

// The most bytes each upload field of the item forms may hold.
int64_t itemPartLimit(std::string_view field, bool audio) {
  if (audio && field == "audio") return kAudioLimit;
  if (field == "icon" || hintPosition(field) >= 0) return kPictureLimit;
  return 0;  // a file under any other name is not read
}

}  // namespace

Result<std::vector<library::DisplayHint>> decodeHints(const json::Value& list) {
  std::vector<library::DisplayHint> out;
  for (const auto& e : list.Items()) {
    library::DisplayHint h;
    if (!e.IsNull()) {
      if (!e.IsObject())
        return Fail(Sprintf("json: cannot unmarshal %s into field displayHints of type object",
                            json::Value::TypeName(e.type())));
      json::Decoder d(e, "displayHints");
      d.Get("grid", h.Grid).Get("name", h.Name).Get("icon", h.Icon);
      CW_TRY(d.status());
    }
    out.push_back(std::move(h));
  }
  return out;
}

namespace {

std::optional<std::vector<library::DisplayHint>> hintsFromText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v || !v->IsArray()) return std::nullopt;
  auto hints = decodeHints(*v);
  if (!hints) return std::nullopt;
  return *hints;
}

// The fields a patch may change; each absent (or null) leaves the item's own.
struct patchFields {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> note;
  std::optional<std::vector<library::DisplayHint>> displayHints;
  std::optional<double> threshold;
  std::optional<int64_t> cooldownMs;
  std::optional<std::string> profile;

  Status decode(json::Decoder& d) {
    auto take = [&](std::string_view key, auto& slot) {
      const json::Value* v = d.Find(key);
      if (!v || v->IsNull()) return;
      typename std::remove_reference_t<decltype(slot)>::value_type x{};
      d.Get(key, x);
      if (d.Ok()) slot = std::move(x);
    };
    take("name", name);
    take("tags", tags);
    take("note", note);
    take("threshold", threshold);
    take("cooldownMs", cooldownMs);
    take("profile", profile);
    d.With("displayHints", json::Value::Type::Array, [&](const json::Value& list) -> Status {
      auto h = decodeHints(list);
      if (!h) return Fail(h.error());
      displayHints = std::move(*h);
      return {};
    });
    return d.status();
  }
};

void writeDeleted(Resp& w, const std::string& id) {
  writeJSON(w, 200, [&](json::Writer& j) { j.BeginObject().Field("id", id).Field("ok", true).EndObject(); });
}

}  // namespace

// ---------------------------------------------------------------- body rules

http::BodyRule createItemBody() {
  const int64_t limit = kAudioLimit + (1 + kMaxHintPictures) * kPictureLimit + kFormSlack;
  return formBody(limit, [](std::string_view f) { return itemPartLimit(f, true); });
}

http::BodyRule patchItemBody(const Req& head) {
  if (!HasPrefix(head.ContentType(), "multipart/form-data")) return jsonBody(kJSONLimit);
  const int64_t limit = (1 + kMaxHintPictures) * kPictureLimit + kFormSlack;
  return formBody(limit, [](std::string_view f) { return itemPartLimit(f, false); });
}

// ---------------------------------------------------------------- form reading

double parseFloatDefault(std::string_view text, double def) {
  text = TrimSpace(text);
  if (text.empty()) return def;
  auto v = ParseFloat(text);
  // A number that is not finite cannot be a threshold, cooldown or offset.
  if (!v || !std::isfinite(*v)) return def;
  return *v;
}

std::vector<std::string> parseTagsValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string s = value;
    for (const char* sep : {"，", "；", ";", " ", "\t", "\n"}) s = ReplaceAll(s, sep, ",");
    for (const std::string& piece : Split(s, ",")) {
      std::string t(TrimSpace(piece));
      if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<library::DisplayHint> parseDisplayHintsForm(std::string_view text) {
  return hintsFromText(text).value_or(std::vector<library::DisplayHint>{});
}

Result<std::vector<library::Bytes>> readHintIconFiles(const Req& r) {
  std::vector<library::Bytes> out;
  if (!r.Form()) return out;
  int highest = -1;
  for (int i = 0; i < kMaxHintPictures; i++)
    if (formFile(r, "hintIcon" + std::to_string(i))) highest = i;
  out.resize(size_t(highest + 1));
  for (int i = 0; i <= highest; i++) {
    const http::FormFile* f = formFile(r, "hintIcon" + std::to_string(i));
    if (!f) continue;
    auto data = readFormFile(*f, kPictureLimit);
    if (!data) return Fail(Errorf("对照图 %d 读取失败: %w", i + 1, data.error()));
    auto png = library::ScaleIconNamed(*data, uploadFileName(*f));
    if (!png) return Fail(Errorf("对照图 %d: %w", i + 1, png.error()));
    out[size_t(i)] = std::move(*png);
  }
  return out;
}

Status applyHintIcons(Server& s, const std::string& id, std::vector<library::Bytes> pictures, size_t hints) {
  if (pictures.empty() || hints == 0) return {};
  if (pictures.size() > hints) pictures.resize(hints);
  auto r = s.store().SetHintIcons(id, pictures);
  if (!r) return Fail(r.error());
  return {};
}

Result<patchBody> readPatchBody(const Req& r) {
  patchBody out;
  if (!HasPrefix(r.ContentType(), "multipart/form-data")) {
    out.doc = r.Body();
    return out;
  }
  if (auto err = formError(r)) return Fail(*err);
  out.doc = formValue(r, "patch");
  if (out.doc.empty()) {
    json::Writer j;
    j.BeginObject();
    bool any = false;
    for (const char* key : {"name", "note", "profile"}) {
      std::string v = formValue(r, key);
      if (v.empty()) continue;
      j.Field(key, v);
      any = true;
    }
    if (auto tags = formValues(r, "tags"); !tags.empty()) {
      j.Key("tags").BeginArray();
      for (const auto& t : parseTagsValues(tags)) j.String(t);
      j.EndArray();
      any = true;
    }
    if (std::string v = formValue(r, "threshold"); !v.empty()) {
      j.Field("threshold", parseFloatDefault(v, 0));
      any = true;
    }
    if (std::string v = formValue(r, "cooldownMs"); !v.empty()) {
      j.Field("cooldownMs", int64_t(std::trunc(std::clamp(parseFloatDefault(v, 0), -9e15, 9e15))));
      any = true;
    }
    if (auto hints = hintsFromText(formValue(r, "displayHints"))) {
      j.Key("displayHints").BeginArray();
      for (const auto& h : *hints) j.BeginObject().Field("grid", h.Grid).Field("name", h.Name).EndObject();
      j.EndArray();
      any = true;
    }
    j.EndObject();
    if (any) out.doc = j.Text();
  }
  if (const http::FormFile* f = formFile(r, "icon")) {
    auto data = readFormFile(*f, kPictureLimit);
    if (!data) return Fail(Errorf("图标读取失败: %w", data.error()));
    out.icon = std::move(*data);
    out.iconName = uploadFileName(*f);
  }
  auto hints = readHintIconFiles(r);
  if (!hints) return Fail(hints.error());
  out.hints = std::move(*hints);
  return out;
}

// ---------------------------------------------------------------- handlers

void handleLibrary(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed(w, "GET");
  // Read before the items: a change meanwhile makes the next listing rebuild.
  const uint64_t gen = s.store().Generation();
  std::error_code ec;
  const auto size = std::filesystem::file_size(s.store().Path(), ec);
  const int64_t fileBytes = ec ? 0 : int64_t(size);  // as the store's summary counts it
  Server::libraryRecord cached = s.cachedLibrary();
  if (cached.Body && cached.Generation == gen && cached.FileBytes == fileBytes)
    return writeJSONBytes(w, 200, cached.Body);
  LibraryDTO d;
  d.Stats = s.store().Stats();
  d.Warnings = s.store().Warnings();
  for (const std::string& id : s.store().Order())
    if (auto it = s.store().Get(id)) d.Items.push_back(itemSummary(*it));
  std::stable_sort(d.Items.begin(), d.Items.end(),
                   [](const ItemDTO& a, const ItemDTO& b) { return a.CreatedAt > b.CreatedAt; });
  int status = 200;
  auto body = std::make_shared<const std::string>(encodeJSON(status, [&](json::Writer& j) { d.WriteJSON(j); }));
  if (status == 200) s.cacheLibrary({gen, d.Stats.FileBytes, body});
  writeJSONBytes(w, status, std::move(body));
}

void handleCreateItem(Server& s, Resp& w, const Req& r) {
  if (auto err = formError(r)) return writeError(w, 400, err->Text());
  const http::FormFile* audioFile = formFile(r, "audio");
  if (!audioFile) return writeError(w, 400, "缺少必填字段 audio（wav 或 mp3 文件）");
  std::string name(TrimSpace(formValue(r, "name")));
  if (name.empty()) return writeError(w, 400, "缺少必填字段 name");
  auto conv = convertUpload(*audioFile);
  if (!conv) return writeError(w, 400, conv.error().Text());
  library::Bytes icon;
  if (const http::FormFile* f = formFile(r, "icon")) {
    auto data = readFormFile(*f, kPictureLimit);
    if (!data) return writeError(w, 400, "图标读取失败: " + data.error().Text());
    auto png = library::ScaleIconNamed(*data, uploadFileName(*f));
    if (!png) return writeError(w, 400, png.error().Text());
    icon = std::move(*png);
  }
  // Every upload is read and checked before the item exists, so a refused
  // picture leaves nothing behind.
  auto hintPictures = readHintIconFiles(r);
  if (!hintPictures) return writeError(w, 400, hintPictures.error().Text());

  library::Item item;
  item.Name = name;
  item.Threshold = std::clamp(parseFloatDefault(formValue(r, "threshold"), 0.72), 0.0, 1.0);
  item.CooldownMs = int64_t(std::clamp(parseFloatDefault(formValue(r, "cooldownMs"), 400), 0.0, double(kMaxCooldownMs)));
  item.Profile = std::string(TrimSpace(formValue(r, "profile")));
  if (item.Profile.empty()) item.Profile = "default";
  item.Tags = parseTagsValues(formValues(r, "tags"));
  item.Note = std::string(TrimSpace(formValue(r, "note")));
  item.DisplayHints = parseDisplayHintsForm(formValue(r, "displayHints"));
  item.Samples.push_back(newSample(*conv, 0));
  if (auto st = s.store().AddItem(&item, icon, {conv->WAV}); !st) return writeStoreError(w, st.error());
  if (auto st = applyHintIcons(s, item.ID, std::move(*hintPictures), item.DisplayHints.size()); !st)
    return writeError(w, 400, st.error().Text());
  if (auto st = s.store().Save(); !st) return writeSaveError(w, st.error());
  s.logger().Printf("[api] POST /api/items ok id=%s name=%q samples=1 wav=%d B peak=%.2f dBFS", item.ID, item.Name,
                    conv->WAV.size(), conv->PeakDBFS);
  auto stored = s.store().Get(item.ID);
  if (!stored) return writeError(w, 404, "条目不存在: " + item.ID);
  writeJSON(w, 201, itemDTO(*stored));
}

void handlePatch(Server& s, Resp& w, const Req& r, const std::string& id) {
  if (!s.store().Get(id)) return writeError(w, 404, "条目不存在: " + id);
  auto body = readPatchBody(r);
  if (!body) return writeError(w, 400, body.error().Text());
  patchFields p;
  if (auto st = readJSON(body->doc, true, [&](json::Decoder& d) { return p.decode(d); }); !st)
    return writeError(w, 400, st.error().Text());
  library::Bytes icon;
  if (body->icon) {
    auto png = library::ScaleIconNamed(*body->icon, body->iconName);
    if (!png) return writeError(w, 400, png.error().Text());
    icon = std::move(*png);
  }
  auto last = s.store().Update(id, [&](library::Item& it) -> Status {
    if (p.name) {
      it.Name = std::string(TrimSpace(*p.name));
      if (it.Name.empty()) return Fail("名称不能为空");
    }
    if (p.tags) it.Tags = *p.tags;
    if (p.note) it.Note = *p.note;
    if (p.displayHints) it.DisplayHints = *p.displayHints;
    if (p.threshold) it.Threshold = std::clamp(*p.threshold, 0.0, 1.0);
    if (p.cooldownMs) it.CooldownMs = std::clamp<int64_t>(*p.cooldownMs, 0, kMaxCooldownMs);
    if (p.profile) {
      it.Profile = std::string(TrimSpace(*p.profile));
      if (it.Profile.empty()) it.Profile = "default";
    }
    if (body->icon) it.Icon = "icon.png";
    return {};
  });
  if (!last) return writeStoreError(w, last.error());
  if (body->icon) {
    last = s.store().SetIcon(id, icon);
    if (!last) return writeStoreError(w, last.error());
  }
  if (!body->hints.empty()) {
    last = s.store().SetHintIcons(id, body->hints);
    if (!last) return writeStoreError(w, last.error());
  }
  if (auto st = s.store().Save(); !st) return writeSaveError(w, st.error());
  s.logger().Printf("[api] PATCH /api/items/%s ok (icon=%v)", id, body->icon.has_value());
  auto now = s.store().Get(id);
  if (!now) {
    const library::Item gone = *last;
    return writeJSON(w, 200, [&](json::Writer& j) { library::WriteItemJSON(j, gone); });
  }
  s.live().setThreshold(id, now->Threshold);
  writeJSON(w, 200, itemDTO(*now));
}

void handleItem(Server& s, Resp& w, const Req& r, const std::string& id) {
  const std::string& m = r.Method();
  if (m == "GET" || m == "HEAD") {
    auto it = s.store().Get(id);
    if (!it) return writeError(w, 404, "条目不存在: " + id);
    return writeJSON(w, 200, itemDTO(*it));
  }
  if (m == "PUT" || m == "PATCH") return handlePatch(s, w, r, id);
  if (m == "DELETE") {
    if (auto st = s.store().Delete(id); !st) return writeStoreError(w, st.error());
    if (auto st = s.store().Save(); !st) return writeSaveError(w, st.error());
    s.logger().Printf("[api] DELETE /api/items/%s ok", id);
    return writeDeleted(w, id);
  }
  methodNotAllowed(w, "GET, PATCH, DELETE");
}

}  // namespace cw::server
