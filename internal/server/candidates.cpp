// The recall routes: the candidate inbox, one candidate's audio and its
// deletion, the recall status and the save asked for through the API; and
// the helpers they share with the promotion of a candidate.
#include <chrono>
#include <cmath>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/content.h"
#include "internal/server/answers.h"
#include "internal/server/candidates_internal.h"
#include "internal/server/handlers.h"
#include "internal/server/live_hub.h"
#include "internal/wav/wav.h"

namespace cw::server {
namespace {

// The short text answers the routes of a single candidate; the longer one with the causes goes
// into the listing's note and the trigger's refusal.
constexpr const char* kNoSink = "本进程没有启用回溯保存";
constexpr const char* kNoSinkWhy = "本进程没有启用回溯保存（配置 recall.enabled=false，或热键子系统不可用）";

bool readMethod(const Req& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// The candidates counted now; 0 when the listing fails.
int64_t countNow(RecallSink& sink) {
  auto list = sink.List();
  return list ? int64_t(list->size()) : 0;
}

// The silent flag decides alone; PeakDBFS is not looked at when it is set.
std::string peakText(const recall::Candidate& c) { return c.Silent ? "-inf" : wav::FormatDBFS(c.PeakDBFS); }

// The answer of GET /api/candidates.
struct candidatesDTO {
  bool Available = false;
  std::string Dir;
  int64_t Count = 0;
  int64_t MaxFiles = 0;
  // Both lengths are written as they stand, so they must be rounded before WriteJSON runs;
  // handleCandidates does that with round3.
  double RingSeconds = 0;
  double CoveredSeconds = 0;
  std::string Hotkey;
  bool HotkeyRegistered = false;
  std::string Status;  // left out when empty
  std::string Note;    // left out when empty
  std::vector<CandidateDTO> Items;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("available", Available).Field("dir", Dir).Field("count", Count).Field("maxFiles", MaxFiles);
    w.Field("ringSeconds", RingSeconds).Field("coveredSeconds", CoveredSeconds);
    w.Field("hotkey", Hotkey).Field("hotkeyRegistered", HotkeyRegistered);
    if (!Status.empty()) w.Field("status", Status);
    if (!Note.empty()) w.Field("note", Note);
    // Written even without items, so a client gets an empty array rather than a missing key.
    w.Key("items").BeginArray();
    for (const auto& c : Items) c.WriteJSON(w);
    w.EndArray();
    w.EndObject();
  }
};

// The source text of a trigger body: a non-blank "source" text of a JSON
// object, trimmed; anything else keeps "api".
std::string triggerSource(const Req& r) {
  // The source is only a label, so a broken body does not stop the save: each early return falls
  // back to this value.
  std::string source = "api";
  if (TrimSpace(r.Body()).empty()) return source;
  auto doc = json::Parse(r.Body());
  if (!doc || !doc->IsObject()) return source;
  json::Decoder d(*doc);
  std::string given;
  d.Get("source", given);
  // {"source": " tray "} gives "tray"; a blank text or a value that is not text leaves "api".
  if (d.Ok() && !TrimSpace(given).empty()) source = std::string(TrimSpace(given));
  return source;
}

void serveCandidateWAV(RecallSink& sink, Resp& w, const Req& r, const std::string& id) {
  auto bytes = sink.WAVBytes(id);
  // Checked before the audio headers are set, so an error answer does not carry them.
  if (!bytes) return writeStoreError(w, bytes.error());
  w.Header().Set("Content-Type", "audio/wav");
  w.Header().Set("Accept-Ranges", "bytes");
  // A cache may keep the audio but has to ask again before reusing it, which matters once the
  // candidate is deleted.
  w.Header().Set("Cache-Control", "no-cache");
  http::ServeContent(r, w, std::make_shared<const std::string>(std::move(*bytes)), std::nullopt);
}

// The saved time of an id's last 15 characters (YYYYMMDD-hhmmss) written
// as "YYYY-MM-DD hh:mm:ss", or nothing when they are not a valid time.
std::optional<std::string> idTimeText(std::string_view t) {
  // Fixes the layout the offsets below rely on: date digits at 0 to 7, the dash at 8, time digits
  // from 9 to 14.
  if (t.size() != 15 || t[8] != '-') return std::nullopt;
  for (size_t i = 0; i < t.size(); i++)
    if (i != 8 && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  // Needs digits throughout the range, which the loop above has established. For
  // "20261201-101012", num(0, 4) is 2026, num(4, 2) is 12 and num(9, 2) is 10.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day day{year(num(0, 4)), month(unsigned(num(4, 2))), std::chrono::day(unsigned(num(6, 2)))};
  // day.ok() knows the length of each month, so 20260230 is refused although its digits look fine.
  // A second of 60 is refused too.
  if (!day.ok() || num(9, 2) > 23 || num(11, 2) > 59 || num(13, 2) > 59) return std::nullopt;
  // Read and written back in one zone, the digits stay as they are.
  return Sprintf("%s-%s-%s %s:%s:%s", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                 t.substr(11, 2), t.substr(13, 2));
}

}  // namespace

// ---------------------------------------------------------------- helpers

Status validateCandidateID(std::string_view id) {
  if (id.empty()) return Fail("候选项 id 为空");
  if (id.size() > 64) return Fail("候选项 id 太长");
  for (size_t i = 0; i < id.size(); i++) {
    const char c = id[i];
    // Plain ASCII ranges keep the check independent of the locale. Neither "." nor "/" is in the
    // set, so "../x" fails at its first character.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') continue;
    size_t width = 1;
    // Widens the quoted piece to the whole character, so the message does not show a lone byte of
    // a multi-byte one.
    DecodeRune(id, i, &width);
    return Fail(Sprintf("候选项 id 含非法字符 %q", id.substr(i, width)));
  }
  return {};
}

// JSON has no infinity or NaN, hence the finite check in all three. For example, -23.456 becomes
// -2345.6, then -2346, then -23.46.
double round2(double x) { return std::isfinite(x) ? std::round(x * 100) / 100 : 0; }
double round4(double x) { return std::isfinite(x) ? std::round(x * 10000) / 10000 : 0; }
// 1.2346 becomes 1235.1 after adding the half, is cut to 1235 and gives 1.235.
double round3(double x) { return std::isfinite(x) ? std::trunc(x * 1000 + 0.5) / 1000 : 0; }

std::string defaultCandidateName(const recall::Candidate& c) {
  const std::string_view id = c.ID;
  // The length test keeps size() - 15 from wrapping below zero. "x-20261201-101012" has 17 bytes,
  // so the time is read from offset 2.
  if (id.size() > 14)
    if (auto t = idTimeText(id.substr(id.size() - 15))) return "候选项 " + *t;
  if (!id.empty()) return "候选项 " + c.ID;
  return "候选项";
}

// The comparison comes after trimming and is case-sensitive: " a", "a", "" and "B" give "a" and
// "B".
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string s(TrimSpace(t));
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// Works purely on the wording of the status text, so a change to those words changes the result
// here. "Ctrl+F9（注册成功）" gives the label "Ctrl+F9" and registered true.
hotkeyWords readHotkeyWords(std::string_view status) {
  auto has = [&](std::string_view w) { return status.find(w) != std::string_view::npos; };
  hotkeyWords out;
  // A refusing word overrides an accepting one: a text holding both "注册失败" and "轮询" counts as not
  // registered.
  out.registered = (has("成功") || has("轮询") || has("回调")) && !(has("注册失败") || has("未启用") || has("未注册"));
  std::string_view label = status;
  // npos is the largest size_t, so min picks whichever bracket comes first and stays npos only
  // when neither is there. A text that opens with a bracket is kept whole, since cutting at 0
  // would leave an empty label.
  const size_t cut = std::min(status.find("（"), status.find('('));
  if (cut != std::string_view::npos && cut > 0) label = status.substr(0, cut);
  out.label = std::string(TrimSpace(label));
  return out;
}

hotkeyWords recallHotkeyStatus(Server& s, const std::shared_ptr<RecallSink>& sink) {
  if (!sink) return {s.currentConfig().Hotkeys.RecallLabel, false};
  return readHotkeyWords(sink->HotkeyStatus());
}

void publishRecall(Server& s, const recall::Candidate& c) {
  // A plain table: its keys go out sorted.
  s.live().publish("recall", [&](json::Writer& j) {
    // The order is kept by hand, so a new key belongs at its alphabetical place in this chain.
    j.BeginObject().Field("guessName", c.GuessName).Field("id", c.ID).Key("peakDbfs");
    // A silent candidate has no usable peak, so the event says null instead of a number that could
    // be taken for a level.
    if (!c.Silent && std::isfinite(c.PeakDBFS)) j.Float(round2(c.PeakDBFS));
    else j.Null();
    j.Field("seconds", round3(c.Seconds)).Field("silent", c.Silent).Field("source", c.Source).EndObject();
  });
}

// Raw, because triggerSource parses the body itself and lets a malformed one through.
http::BodyRule recallTriggerBody() { return http::BodyRule::Raw(kSmallJSONLimit); }

// ---------------------------------------------------------------- routes

void handleCandidates(Server& s, Resp& w, const Req& r) {
  if (!readMethod(r)) return methodNotAllowed(w, "GET");
  auto sink = s.recallSink();
  candidatesDTO out;
  // A missing sink is not an error for the listing: it answers 200 with available false, the
  // configured folder and label, and a note with the reason.
  if (!sink) {
    const config::Config cfg = s.currentConfig();
    out.Dir = cfg.Recall.Dir;
    out.Hotkey = cfg.Hotkeys.RecallLabel;
    out.Note = kNoSinkWhy;
    return writeJSON(w, 200, out);
  }
  auto list = sink->List();
  if (!list) return writeError(w, 500, "读取候选项失败: " + list.error().Text());
  const hotkeyWords hk = recallHotkeyStatus(s, sink);
  out.Available = sink->Enabled();
  out.Dir = sink->Dir();
  // Taken from the same listing as the items, so the two agree even if a candidate is saved or
  // deleted meanwhile.
  out.Count = int64_t(list->size());
  out.MaxFiles = sink->MaxFiles();
  out.RingSeconds = round3(sink->RingSeconds());
  out.CoveredSeconds = round3(sink->CoverSeconds());
  out.Hotkey = hk.label;
  out.HotkeyRegistered = hk.registered;
  out.Status = sink->HotkeyStatus();
  for (const auto& c : *list) out.Items.push_back(newCandidateDTO(c));
  writeJSON(w, 200, out);
}

void handleCandidate(Server& s, Resp& w, const Req& r, const std::string& x, const std::string& sub) {
  std::string id = x;
  // Applies to every sub-route, so deleting "x.wav" deletes "x". Only one suffix is cut:
  // "a.wav.wav" becomes "a.wav", which the id check refuses for its dot.
  if (HasSuffix(id, ".wav")) id.resize(id.size() - 4);
  // Before the sink (and any file) is consulted.
  if (auto st = validateCandidateID(id); !st) return writeError(w, 400, st.error().Text());
  auto sink = s.recallSink();
  if (sub == "wav") {
    // Each branch checks the method before the sink, so a wrong method gets 405 whether or not
    // recall is running.
    if (!readMethod(r)) return methodNotAllowed(w, "GET");
    if (!sink) return writeError(w, 409, kNoSink);
    return serveCandidateWAV(*sink, w, r, id);
  }
  if (sub == "promote") {
    if (r.Method() != "POST") return methodNotAllowed(w, "POST");
    if (!sink) return writeError(w, 409, kNoSink);
    return handlePromote(s, w, r, sink, id);
  }
  // From here on only the bare candidate path is left, and DELETE is the one method it takes.
  if (!sub.empty()) return writeError(w, 404, "未知接口 " + r.Path());
  if (r.Method() != "DELETE") return methodNotAllowed(w, "DELETE");
  if (!sink) return writeError(w, 409, kNoSink);
  if (auto st = sink->Delete(id); !st) return writeStoreError(w, st.error());
  s.logger().Printf("[api] DELETE /api/candidates/%s ok", id);
  writeJSON(w, 200, [&](json::Writer& j) { j.BeginObject().Field("id", id).Field("ok", true).EndObject(); });
}

void handleRecall(Server& s, Resp& w, const Req& r) {
  if (!readMethod(r)) return methodNotAllowed(w, "GET");
  const config::Config cfg = s.currentConfig();
  auto sink = s.recallSink();
  // A plain table: its keys go out sorted.
  if (!sink) {
    // This form has no coveredSeconds, hotkeyRegistered or status, which only a sink can tell;
    // clients must accept their absence. ringSeconds repeats the configured length.
    return writeJSON(w, 200, [&](json::Writer& j) {
      j.BeginObject().Field("available", false).Field("count", int64_t(0)).Field("dir", cfg.Recall.Dir);
      j.Field("enabled", cfg.Recall.Enabled).Field("hotkey", cfg.Hotkeys.RecallLabel);
      j.Field("maxFiles", cfg.Recall.MaxFiles).Field("ringSeconds", double(cfg.Recall.Seconds));
      j.Field("seconds", cfg.Recall.Seconds).EndObject();
    });
  }
  const hotkeyWords hk = recallHotkeyStatus(s, sink);
  // A failed listing shows as 0 here, where handleCandidates would answer 500.
  const int64_t count = countNow(*sink);
  writeJSON(w, 200, [&](json::Writer& j) {
    j.BeginObject().Field("available", sink->Enabled()).Field("count", count);
    j.Field("coveredSeconds", round3(sink->CoverSeconds())).Field("dir", sink->Dir());
    // enabled comes from the settings and available from the running sink, so the two can differ.
    j.Field("enabled", cfg.Recall.Enabled).Field("hotkey", hk.label).Field("hotkeyRegistered", hk.registered);
    j.Field("maxFiles", sink->MaxFiles()).Field("ringSeconds", round3(sink->RingSeconds()));
    j.Field("seconds", cfg.Recall.Seconds).Field("status", sink->HotkeyStatus()).EndObject();
  });
}

void handleRecallTrigger(Server& s, Resp& w, const Req& r) {
  if (r.Method() != "POST") return methodNotAllowed(w, "POST");
  auto sink = s.recallSink();
  // A sink that exists but is switched off is refused like a missing one, before the body is read
  // or capture is started.
  if (!sink || !sink->Enabled()) return writeError(w, 409, kNoSinkWhy);
  const std::string source = triggerSource(r);
  // Without capture the save may still find audio a live run left in the ring.
  if (auto st = sink->EnsureCapture(); !st) s.logger().Printf("[api] 回溯保存的采集兜底启动失败: %v", st.error());
  auto c = sink->Save(source);
  // A save that fails ends here, so no event goes out for it.
  if (!c) return writeError(w, 409, c.error().Text());
  s.logger().Printf("[api] POST /api/recall/trigger ok id=%s %.2fs peak=%s dBFS guess=%q", c->ID, c->Seconds,
                    peakText(*c), c->GuessName);
  publishRecall(s, *c);
  // Counted after the save so that the new candidate is included; if the listing fails, the answer
  // is still 201, with a count of 0.
  const int64_t count = countNow(*sink);
  writeJSON(w, 201, [&](json::Writer& j) {
    j.BeginObject().Key("candidate");
    newCandidateDTO(*c).WriteJSON(j);
    j.Field("count", count).Field("ok", true).EndObject();
  });
}

}  // namespace cw::server
