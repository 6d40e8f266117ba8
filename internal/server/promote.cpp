// Promotion of a recall candidate: a new item whose one sample is the
// candidate's audio, or one more sample of an existing item. The library is
// saved first; the candidate is deleted only afterwards.
#include <algorithm>
#include <cmath>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/pictures.h"
#include "internal/server/answers.h"
#include "internal/server/candidates_internal.h"
#include "internal/server/dto.h"
#include "internal/server/handlers.h"

namespace cw::server {
namespace {

// Stands in for an absent threshold, and for form text that is not a number.
constexpr double kDefaultThreshold = 0.72;
constexpr double kDefaultCooldownMs = 400;
// Upper bound of the cooldown in milliseconds, ten minutes; a request for 900000 is stored as
// 600000.
constexpr double kMaxCooldownMs = 600000;

// The promote request. Threshold and cooldown tell absent from zero.
struct promoteRequest {
  // Blank means the candidate's default name.
  std::string Name;
  std::vector<std::string> Tags;
  std::string Note;
  std::string Icon;  // id of an item whose icon a new item copies
  // Not blank: the audio is appended to this item, and the other fields, though still read and
  // checked, are not applied.
  std::string TargetItemID;
  std::optional<double> Threshold;
  std::optional<double> CooldownMs;
  std::string Profile;
  std::vector<library::DisplayHint> DisplayHints;

  // The decoder collects errors as it goes and status() hands them over at the end. A field of the
  // wrong type therefore leaves its member unset here and still refuses the request.
  Status decode(json::Decoder& d) {
    d.Get("name", Name).Get("tags", Tags).Get("note", Note).Get("icon", Icon).Get("targetItemId", TargetItemID);
    // The explicit null test makes null count as absent: null ends up as 0.72, while 0 stays 0.
    if (const json::Value* v = d.Find("threshold"); v && !v->IsNull()) {
      double x = 0;
      if (d.Get("threshold", x).Ok()) Threshold = x;
    }
    if (const json::Value* v = d.Find("cooldownMs"); v && !v->IsNull()) {
      // JSON cooldowns are read as integers and then kept as double, the type the form path needs,
      // so both go through one clamp.
      int64_t x = 0;
      if (d.Get("cooldownMs", x).Ok()) CooldownMs = double(x);
    }
    d.Get("profile", Profile);
    d.With("displayHints", json::Value::Type::Array, [&](const json::Value& list) -> Status {
      auto h = decodeHints(list);
      if (!h) return Fail(h.error());
      DisplayHints = std::move(*h);
      return {};
    });
    return d.status();
  }
};

// The request together with its pictures. icon is unset when none was uploaded or named, and the
// new item then gets the placeholder.
struct promoteBodyParts {
  promoteRequest req;
  std::optional<library::Bytes> icon;
  std::vector<library::Bytes> hints;
};

// A text field of the form; a body field wins over a query parameter.
std::string bodyValue(const Req& r, std::string_view name) {
  // The form is null for a request that is not a parsed form, and the query alone is asked then.
  if (const http::Form* f = r.Form())
    if (auto v = f->Value(name)) return *v;
  if (auto q = r.Query(name)) return *q;
  return {};
}

// On failure out may be partly filled; the callers refuse the request and drop it.
Status decodeInto(std::string_view text, promoteRequest& out) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  json::Decoder d(*doc);
  return out.decode(d);
}

Result<promoteBodyParts> readPromoteBody(Server& s, const Req& r) {
  promoteBodyParts out;
  promoteRequest& q = out.req;
  if (HasPrefix(r.ContentType(), "multipart/form-data")) {
    if (auto err = formError(r)) return Fail(*err);
    // A "promote" document that is not blank replaces the single text fields entirely; they are
    // not merged. The uploaded pictures below are read in both cases.
    if (const std::string doc = bodyValue(r, "promote"); !TrimSpace(doc).empty()) {
      if (auto st = decodeInto(doc, q); !st) return Fail(Errorf("promote 字段不是合法 JSON: %w", st.error()));
    } else {
      q.Name = bodyValue(r, "name");
      q.Note = bodyValue(r, "note");
      q.Profile = bodyValue(r, "profile");
      q.TargetItemID = bodyValue(r, "targetItemId");
      q.Icon = bodyValue(r, "icon");
      q.Tags = parseTagsValues(formValues(r, "tags"));
      // An empty field counts as absent. Text that does not parse, such as "abc", falls back to
      // the default instead of refusing the request.
      if (std::string v = bodyValue(r, "threshold"); !v.empty()) q.Threshold = parseFloatDefault(v, kDefaultThreshold);
      // Fractions are cut, not rounded: 450.9 becomes 450.
      if (std::string v = bodyValue(r, "cooldownMs"); !v.empty())
        q.CooldownMs = std::trunc(parseFloatDefault(v, kDefaultCooldownMs));
      if (std::string v = bodyValue(r, "displayHints"); !TrimSpace(v).empty()) q.DisplayHints = parseDisplayHintsForm(v);
    }
    // "icon" may be a text field with an item id or a file part. A part without a file name is not
    // an upload and is skipped.
    if (const http::FormFile* f = formFile(r, "icon"); f && !f->FileName().empty()) {
      auto data = readFormFile(*f, kPictureLimit);
      if (!data) return Fail(Errorf("图标读取失败: %w", data.error()));
      auto png = library::ScaleIconNamed(*data, uploadFileName(*f));
      if (!png) return Fail(png.error());
      out.icon = std::move(*png);
    }
    // Read even when the request appends to an item, so a broken picture refuses that request too.
    auto hints = readHintIconFiles(r);
    if (!hints) return Fail(hints.error());
    out.hints = std::move(*hints);
  } else {
    auto text = readBody(r, kJSONLimit);
    if (!text) return Fail(Errorf("读取请求体失败: %w", text.error()));
    // A blank body is the same as {}: a new item with the default values.
    if (!TrimSpace(*text).empty())
      if (auto st = decodeInto(*text, q); !st) return Fail(Errorf("JSON 解析失败: %w", st.error()));
  }
  // An uploaded icon wins. The id is not even looked up then, so an unknown one is refused only
  // when no icon was uploaded.
  if (const std::string iconID(TrimSpace(q.Icon)); !out.icon && !iconID.empty()) {
    auto it = s.store().Get(iconID);
    if (!it) return Fail(Sprintf("icon 指向的条目不存在: %s", iconID));
    out.icon = it->IconPNG();
  }
  return out;
}

// newSample fills in the facts of the audio; source and file name are then set to point back to
// the candidate.
library::Sample newRecallSample(const audio::Converted& conv, const recall::Candidate& c) {
  library::Sample smp = newSample(conv, 0);
  smp.Source = "recall";
  smp.Origin.FileName = c.ID + ".wav";
  return smp;
}

// A failed deletion is logged and returned as false, not as an error: the audio is already saved,
// so the request still succeeds and reports candidateConsumed false.
bool consumeCandidate(Server& s, RecallSink& sink, const std::string& id) {
  if (auto st = sink.Delete(id); !st) {
    s.logger().Printf("[api] 候选项 %s 已入库但删除失败: %v", id, st.error());
    return false;
  }
  return true;
}

void writePromoted(Resp& w, std::string_view action, const std::string& itemID, const std::string& candID,
                   bool consumed, const std::string& message, const library::Item& item) {
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Field("ok", true).Field("action", action).Field("id", itemID).Field("candidateId", candID);
    j.Field("candidateConsumed", consumed).Field("message", message).Key("item");
    itemDTO(item).WriteJSON(j);
    j.EndObject();
  });
}

// Only the target and the audio are used here.
void appendTo(Server& s, Resp& w, RecallSink& sink, const recall::Candidate& cand, const audio::Converted& conv,
              const std::string& target) {
  library::Store& store = s.store();
  // Asked first so that an unknown target gets a 404 naming the request field, not the store's own
  // error.
  if (!store.Get(target)) return writeError(w, 404, "targetItemId 指向的条目不存在: " + target);
  auto added = store.AddSample(target, conv.WAV, newRecallSample(conv, cand));
  if (!added) return writeStoreError(w, added.error());
  // Saving must come before the deletion. When it fails the return leaves the candidate in place,
  // so its audio is not lost.
  if (auto st = store.Save(); !st) return writeSaveError(w, st.error());
  const bool consumed = consumeCandidate(s, sink, cand.ID);
  // Another request may have deleted the item since; the copy the store
  // handed back still tells what was stored.
  const library::Item item = store.Get(target).value_or(*added);
  s.logger().Printf("[api] POST /api/candidates/%s/promote -> 追加到 %s，样本数 %d（候选项已消费=%v）", cand.ID, target,
                    int64_t(item.Samples.size()), consumed);
  writePromoted(w, "appended", target, cand.ID, consumed,
                Sprintf("已把候选项追加为「%s」的第 %d 个样本", item.Name, int64_t(item.Samples.size())), item);
}

void createFrom(Server& s, Resp& w, RecallSink& sink, const recall::Candidate& cand, const audio::Converted& conv,
                promoteBodyParts& body) {
  library::Store& store = s.store();
  const promoteRequest& q = body.req;
  library::Item item;
  item.Name = std::string(TrimSpace(q.Name));
  if (item.Name.empty()) item.Name = defaultCandidateName(cand);
  // Out of range values are pulled in, not refused: 1.5 becomes 1 and -0.2 becomes 0.
  item.Threshold = std::clamp(q.Threshold.value_or(kDefaultThreshold), 0.0, 1.0);
  // Clamped while still a double: converting a huge value to int64_t first would be undefined.
  item.CooldownMs = int64_t(std::clamp(q.CooldownMs.value_or(kDefaultCooldownMs), 0.0, kMaxCooldownMs));
  item.Profile = std::string(TrimSpace(q.Profile));
  if (item.Profile.empty()) item.Profile = "default";
  item.Tags = normalizeTags(q.Tags);
  item.Note = std::string(TrimSpace(q.Note));
  item.DisplayHints = q.DisplayHints;
  // One sample here pairs with the one WAV passed to AddItem below.
  item.Samples = {newRecallSample(conv, cand)};
  // The item goes in by address because the store assigns its ID, which the steps below rely on.
  if (auto st = store.AddItem(&item, body.icon.value_or(library::Bytes()), {conv.WAV}); !st)
    return writeStoreError(w, st.error());
  // The new item stays in the open library when its pictures are refused;
  // the next save writes it.
  if (auto st = applyHintIcons(s, item.ID, std::move(body.hints), item.DisplayHints.size()); !st)
    return writeStoreError(w, st.error());
  if (auto st = store.Save(); !st) return writeSaveError(w, st.error());
  const bool consumed = consumeCandidate(s, sink, cand.ID);
  // Read again so that the answer shows the item with the pictures attached after it was added.
  // The local copy serves if another request has deleted it meanwhile.
  const library::Item stored = store.Get(item.ID).value_or(item);
  s.logger().Printf("[api] POST /api/candidates/%s/promote -> 新条目 id=%s name=%q samples=1 wav=%d B（候选项已消费=%v）",
                    cand.ID, item.ID, item.Name, int64_t(conv.WAV.size()), consumed);
  writePromoted(w, "created", item.ID, cand.ID, consumed,
                Sprintf("已创建条目「%s」（id=%s），样本 1 个", item.Name, item.ID), stored);
}

}  // namespace

// Decides from the head alone, before any body is read, how much of it to accept.
http::BodyRule promoteBody(Server& s, const Req& head, const std::string& x) {
  std::string id = x;
  if (HasSuffix(id, ".wav")) id.resize(id.size() - 4);
  // A request the route refuses anyway has its body dropped unread.
  if (!validateCandidateID(id) || !s.recallSink()) return {};
  // The pictures and the JSON document have the limits of an item patch.
  return patchItemBody(head);
}

// The order decides which refusal wins: a missing candidate is a 404 even when the body is bad,
// and a bad body is a 400 before the audio is touched. Nothing is stored until the audio has been
// converted.
void handlePromote(Server& s, Resp& w, const Req& r, const std::shared_ptr<RecallSink>& sink, const std::string& id) {
  // Held to the end: a second promotion of this candidate waits, then finds
  // it gone instead of adding its audio again.
  auto claim = s.promotions().acquire(id);
  auto cand = sink->Get(id);
  if (!cand) return writeStoreError(w, cand.error());
  auto body = readPromoteBody(s, r);
  if (!body) return writeError(w, 400, body.error().Text());
  // The audio is fetched apart from the record and can fail on its own, for instance when its file
  // has gone.
  auto wavBytes = sink->WAVBytes(id);
  if (!wavBytes) return writeStoreError(w, wavBytes.error());
  auto conv = audio::Convert(*wavBytes, id + ".wav");
  if (!conv) return writeError(w, 400, "候选项音频无法入库: " + conv.error().Text());
  // Blank after trimming means no target, so a field of spaces creates a new item.
  const std::string target(TrimSpace(body->req.TargetItemID));
  if (!target.empty()) return appendTo(s, w, *sink, *cand, *conv, target);
  createFrom(s, w, *sink, *cand, *conv, *body);
}

}  // namespace cw::server
