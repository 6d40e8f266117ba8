#include "internal/library/records_json.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace cw::library {
namespace {
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
}  // namespace

std::string TimeText(SysTime t) { return IsZeroTime(t) ? std::string(kZeroTimeText) : FormatRFC3339Nano(t, true); }

void WriteFeatureJSON(json::Writer& w, const Feature& f) {
  w.BeginObject();
  w.Field("kind", f.Kind);
  w.Field("sampleRate", f.SampleRate);
  w.Field("frameSize", f.FrameSize);
  w.Field("hopSize", f.HopSize);
  w.Field("window", f.Window);
  w.Field("melBands", f.MelBands);
  w.Field("fMinHz", f.FMin);
  w.Field("fMaxHz", f.FMax);
  w.Field("peaksPerSec", f.PeaksPerSec);
  w.EndObject();
}

namespace {

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteSourceFormatJSON(json::Writer& w, const SourceFormat& o) {
  w.BeginObject();
  if (!o.FileName.empty()) w.Field("fileName", o.FileName);
  w.Field("container", o.Container);
  if (!o.FormatTag.empty()) w.Field("formatTag", o.FormatTag);
  w.Field("sampleRate", o.SampleRate);
  w.Field("channels", o.Channels);
  if (o.BitsPerSample != 0) w.Field("bitsPerSample", o.BitsPerSample);
  w.Field("durationS", o.DurationS);
  if (o.Frames != 0) w.Field("frames", o.Frames);
  if (o.Bytes != 0) w.Field("bytes", o.Bytes);
  w.Field("resampled", o.Resampled);
  w.Field("downmixed", o.Downmixed);
  w.EndObject();
}

namespace {

void writeSample(json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Field("file", s.File);
  w.Field("offsetS", s.OffsetS);
  w.Field("lenS", s.LenS);
  w.Field("gainDb", s.GainDb);
  w.Field("source", s.Source);
  w.Field("addedAt", TimeText(s.AddedAt));
  w.Key("origin");
  WriteSourceFormatJSON(w, s.Origin);
  w.Field("storedSampleRate", s.StoredRate);
  w.Field("storedChannels", s.StoredChans);
  w.Field("storedBitsPerSample", s.StoredBits);
  w.Field("frames", s.Frames);
  w.EndObject();
}

// A time member: a JSON string in RFC 3339 form; null leaves it.
Status getTime(json::Decoder& d, std::string_view key, std::string_view path, SysTime& out) {
  const json::Value* v = d.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString())
    return Fail(Sprintf("json: cannot unmarshal %s into field %s.%s (an RFC 3339 time text)",
                        json::Value::TypeName(v->type()), path, key));
  const std::string& text = v->AsString();
  // The zero time lies outside the nanosecond clock's range.
  if (HasPrefix(text, "0001-01-01T00:00:00")) {
    out = SysTime{};
    return {};
  }
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status decodeFeature(const json::Value& v, Feature* f) {
  json::Decoder d(v, "Manifest.feature");
  d.Get("kind", f->Kind)
      .Get("sampleRate", f->SampleRate)
      .Get("frameSize", f->FrameSize)
      .Get("hopSize", f->HopSize)
      .Get("window", f->Window)
      .Get("melBands", f->MelBands)
      .Get("fMinHz", f->FMin)
      .Get("fMaxHz", f->FMax)
      .Get("peaksPerSec", f->PeaksPerSec);
  return d.status();
}

Status decodeOrigin(const json::Value& v, SourceFormat* o) {
  json::Decoder d(v, "Sample.origin");
  d.Get("fileName", o->FileName)
      .Get("container", o->Container)
      .Get("formatTag", o->FormatTag)
      .Get("sampleRate", o->SampleRate)
      .Get("channels", o->Channels)
      .Get("bitsPerSample", o->BitsPerSample)
      .Get("durationS", o->DurationS)
      .Get("frames", o->Frames)
      .Get("bytes", o->Bytes)
      .Get("resampled", o->Resampled)
      .Get("downmixed", o->Downmixed);
  return d.status();
}

Status decodeSample(const json::Value& v, Sample* s) {
  json::Decoder d(v, "Item.samples");
  d.Get("file", s->File)
      .Get("offsetS", s->OffsetS)
      .Get("lenS", s->LenS)
      .Get("gainDb", s->GainDb)
      .Get("source", s->Source)
      .With("origin", json::Value::Type::Object, [&](const json::Value& o) { return decodeOrigin(o, &s->Origin); })
      .Get("storedSampleRate", s->StoredRate)
      .Get("storedChannels", s->StoredChans)
      .Get("storedBitsPerSample", s->StoredBits)
      .Get("frames", s->Frames);
  CW_TRY(d.status());
  return getTime(d, "addedAt", "Item.samples", s->AddedAt);
}

Status decodeHint(const json::Value& v, DisplayHint* h) {
  json::Decoder d(v, "Item.displayHints");
  d.Get("grid", h->Grid).Get("name", h->Name).Get("icon", h->Icon);
  return d.status();
}

// Arrays of objects; a null element leaves a zero record.
template <class T, class F>
Status decodeList(const json::Value& arr, std::string_view path, std::vector<T>* out, F decodeOne) {
  std::vector<T> list;
  for (const auto& e : arr.Items()) {
    T rec{};
    if (!e.IsNull()) {
      if (!e.IsObject())
        return Fail(Sprintf("json: cannot unmarshal %s into field %s of type object",
                            json::Value::TypeName(e.type()), path));
      CW_TRY(decodeOne(e, &rec));
    }
    list.push_back(std::move(rec));
  }
  *out = std::move(list);
  return {};
}

Result<json::Value> parseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return v;
}

}  // namespace

bool IsZeroTime(SysTime t) { return t == SysTime{}; }

Result<std::string> encodeManifest(const Manifest& mf) {
  json::Writer w(true);
  w.BeginObject();
  w.Field("schema", mf.Schema);
  w.Field("name", mf.Name);
  w.Field("createdAt", TimeText(mf.CreatedAt));
  w.Key("feature");
  WriteFeatureJSON(w, mf.Feature);
  w.Key("items");
  writeStrings(w, mf.Items);
  w.EndObject();
  return w.Finish();
}

Result<std::string> encodeItem(const Item& it) {
  json::Writer w(true);
  WriteItemJSON(w, it);
  return w.Finish();
}

void WriteItemJSON(json::Writer& w, const Item& it) {
  w.BeginObject();
  w.Field("id", it.ID);
  w.Field("name", it.Name);
  w.Field("icon", it.Icon);
  w.Field("threshold", it.Threshold);
  w.Field("cooldownMs", it.CooldownMs);
  w.Field("profile", it.Profile);
  w.Key("tags");
  writeStrings(w, it.Tags);
  w.Field("note", it.Note);
  if (!it.DisplayHints.empty()) {
    w.Key("displayHints").BeginArray();
    for (const auto& h : it.DisplayHints) {
      w.BeginObject();
      w.Field("grid", h.Grid);
      w.Field("name", h.Name);
      if (!h.Icon.empty()) w.Field("icon", h.Icon);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("samples").BeginArray();
  for (const auto& s : it.Samples) writeSample(w, s);
  w.EndArray();
  w.Field("createdAt", TimeText(it.CreatedAt));
  w.Field("updatedAt", TimeText(it.UpdatedAt));
  w.EndObject();
}

Status decodeManifest(std::string_view text, Manifest* mf) {
  auto v = parseObject(text);
  if (!v) return Fail(v.error());
  if (v->IsNull()) return {};
  if (!v->IsObject())
    return Fail(Sprintf("json: cannot unmarshal %s into value of type Manifest",
                        json::Value::TypeName(v->type())));
  json::Decoder d(*v, "Manifest");
  d.Get("schema", mf->Schema)
      .Get("name", mf->Name)
      .With("feature", json::Value::Type::Object, [&](const json::Value& f) { return decodeFeature(f, &mf->Feature); })
      .Get("items", mf->Items);
  CW_TRY(d.status());
  return getTime(d, "createdAt", "Manifest", mf->CreatedAt);
}

Status decodeItem(std::string_view text, Item* it) {
  auto v = parseObject(text);
  if (!v) return Fail(v.error());
  if (v->IsNull()) return {};
  if (!v->IsObject())
    return Fail(Sprintf("json: cannot unmarshal %s into value of type Item",
                        json::Value::TypeName(v->type())));
  json::Decoder d(*v, "Item");
  d.Get("id", it->ID)
      .Get("name", it->Name)
      .Get("icon", it->Icon)
      .Get("threshold", it->Threshold)
      .Get("cooldownMs", it->CooldownMs)
      .Get("profile", it->Profile)
      .Get("tags", it->Tags)
      .Get("note", it->Note)
      .With("displayHints", json::Value::Type::Array,
            [&](const json::Value& a) { return decodeList(a, "Item.displayHints", &it->DisplayHints, decodeHint); })
      .With("samples", json::Value::Type::Array,
            [&](const json::Value& a) { return decodeList(a, "Item.samples", &it->Samples, decodeSample); });
  CW_TRY(d.status());
  CW_TRY(getTime(d, "createdAt", "Item", it->CreatedAt));
  return getTime(d, "updatedAt", "Item", it->UpdatedAt);
}

}  // namespace cw::library
