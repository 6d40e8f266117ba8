#include "internal/library/records_json.h"

#include "internal/base/json_record.h"

namespace cw::library {
namespace {

// The records of the library's documents, each with its fields in their
// JSON order: the one list that the writer, the reader and the save's
// document copy go through.
struct libraryRecords {
  static constexpr json::RecordRules kRules{.ZeroTimeAsYearOne = true, .TimesLast = true};

  // The records' names in the reader's paths: a record's nested records
  // and lists are read at "<name>.<key>" ("Sample.origin").
  static std::string_view Name(const Manifest&) { return "Manifest"; }
  static std::string_view Name(const Item&) { return "Item"; }
  static std::string_view Name(const Sample&) { return "Sample"; }

  template <json::RecordOf<Feature> S, class V>
  static void Fields(S& f, V&& visit) {
    visit("kind", f.Kind);
    visit("sampleRate", f.SampleRate);
    visit("frameSize", f.FrameSize);
    visit("hopSize", f.HopSize);
    visit("window", f.Window);
    visit("melBands", f.MelBands);
    visit("fMinHz", f.FMin);
    visit("fMaxHz", f.FMax);
    visit("peaksPerSec", f.PeaksPerSec);
  }

  template <json::RecordOf<Manifest> S, class V>
  static void Fields(S& m, V&& visit) {
    visit("schema", m.Schema);
    visit("name", m.Name);
    visit("createdAt", m.CreatedAt);
    visit("feature", m.Feature);
    visit("items", m.Items);
  }

  template <json::RecordOf<SourceFormat> S, class V>
  static void Fields(S& o, V&& visit) {
    visit("fileName", o.FileName, json::Written::UnlessEmpty);
    visit("container", o.Container);
    visit("formatTag", o.FormatTag, json::Written::UnlessEmpty);
    visit("sampleRate", o.SampleRate);
    visit("channels", o.Channels);
    visit("bitsPerSample", o.BitsPerSample, json::Written::UnlessEmpty);
    visit("durationS", o.DurationS);
    visit("frames", o.Frames, json::Written::UnlessEmpty);
    visit("bytes", o.Bytes, json::Written::UnlessEmpty);
    visit("resampled", o.Resampled);
    visit("downmixed", o.Downmixed);
  }

  template <json::RecordOf<Sample> S, class V>
  static void Fields(S& s, V&& visit) {
    visit("file", s.File);
    visit("offsetS", s.OffsetS);
    visit("lenS", s.LenS);
    visit("gainDb", s.GainDb);
    visit("source", s.Source);
    visit("addedAt", s.AddedAt);
    visit("origin", s.Origin);
    visit("storedSampleRate", s.StoredRate);
    visit("storedChannels", s.StoredChans);
    visit("storedBitsPerSample", s.StoredBits);
    visit("frames", s.Frames);
  }

  template <json::RecordOf<DisplayHint> S, class V>
  static void Fields(S& h, V&& visit) {
    visit("grid", h.Grid);
    visit("name", h.Name);
    visit("icon", h.Icon, json::Written::UnlessEmpty);
  }

  template <json::RecordOf<Item> S, class V>
  static void Fields(S& it, V&& visit) {
    visit("id", it.ID);
    visit("name", it.Name);
    visit("icon", it.Icon);
    visit("threshold", it.Threshold);
    visit("cooldownMs", it.CooldownMs);
    visit("profile", it.Profile);
    visit("tags", it.Tags);
    visit("note", it.Note);
    visit("displayHints", it.DisplayHints, json::Written::UnlessEmpty);
    visit("samples", it.Samples);
    visit("createdAt", it.CreatedAt);
    visit("updatedAt", it.UpdatedAt);
  }
};

template <class R>
Status decodeDocument(std::string_view text, R* out) {
  const std::string_view name = libraryRecords::Name(*out);
  return json::DecodeRecord<libraryRecords>(text, name, "value of type " + std::string(name), *out);
}

}  // namespace

std::string TimeText(SysTime t) { return json::TimeText(t, libraryRecords::kRules); }

bool IsZeroTime(SysTime t) { return t == SysTime{}; }

void WriteFeatureJSON(json::Writer& w, const Feature& f) { json::WriteRecord<libraryRecords>(w, f); }
void WriteSourceFormatJSON(json::Writer& w, const SourceFormat& o) { json::WriteRecord<libraryRecords>(w, o); }
void WriteItemJSON(json::Writer& w, const Item& it) { json::WriteRecord<libraryRecords>(w, it); }

Item documentCopy(const Item& it) {
  Item doc;
  json::CopyFields<libraryRecords>(it, doc);
  return doc;
}

Result<std::string> encodeManifest(const Manifest& mf) { return json::EncodeRecord<libraryRecords>(mf); }
Result<std::string> encodeItem(const Item& it) { return json::EncodeRecord<libraryRecords>(it); }

Status decodeManifest(std::string_view text, Manifest* mf) { return decodeDocument(text, mf); }
Status decodeItem(std::string_view text, Item* it) { return decodeDocument(text, it); }

}  // namespace cw::library
