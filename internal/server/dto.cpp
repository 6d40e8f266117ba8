/*
 * Turns library items and live counters into the JSON records of the management interface.
 * Building and writing are separate steps: itemSummary and itemDTO copy an item into plain
 * records, and the WriteJSON methods put such records out without going back to the library.
 * itemDTO starts from itemSummary and adds the samples, which means decoding their WAV data, so it
 * costs more than the summary used for listings. Lengths, offsets and gains are made finite while
 * copying, because JSON has no NaN or infinity.
 */
#include "internal/server/dto.h"

#include <chrono>
#include <cmath>

#include "internal/audio/audio.h"
#include "internal/base/format.h"
#include "internal/library/records_json.h"

namespace cw::server {
namespace {

double finiteOr0(double v) { return std::isfinite(v) ? v : 0; }

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Rounds down to the earlier second, also before 1970: half a second before the epoch gives -1,
// not 0.
int64_t unixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// i counts from 0 and must be below the number of samples. Names and addresses count from 1, so i
// = 0 gives ".../samples/1.wav".
SampleDTO sampleDTO(const library::Item& it, size_t i) {
  const library::Sample& s = it.Samples[i];
  const library::SharedBytes wav = it.SampleWAV(int64_t(i));
  SampleDTO d;
  d.Index = int64_t(i) + 1;
  d.File = library::SampleFile(d.Index);
  d.URL = Sprintf("/api/items/%s/samples/%d.wav", it.ID, d.Index);
  d.OffsetS = finiteOr0(s.OffsetS);
  d.LenS = finiteOr0(s.LenS);
  d.GainDb = finiteOr0(s.GainDb);
  d.Source = s.Source;
  d.AddedAt = s.AddedAt;
  d.Bytes = int64_t(wav.size());
  d.Origin = s.Origin;
  // The stored values come from the library record, the wav values below from decoding the data
  // itself.
  d.StoredSampleRate = s.StoredRate;
  d.StoredChannels = s.StoredChans;
  d.StoredBitsPerSample = s.StoredBits;
  d.Frames = s.Frames;
  // When decoding fails the sample is still listed: the wav values stay 0, the peak stays null and
  // silent stays false. A null peak with silent true therefore means that the WAV was read and
  // holds silence.
  if (auto info = audio::DecodeCanonicalWAV(wav)) {
    d.WavSampleRate = info->SampleRate;
    d.WavChannels = info->Channels;
    d.WavBitsPerSample = info->BitsPerSample;
    // The peak is a logarithm, so a signal of zeros has no finite value in dBFS.
    if (std::isfinite(info->PeakDBFS)) d.PeakDBFS = info->PeakDBFS;
    else d.Silent = true;
  }
  return d;
}

}  // namespace

void DisplayHintDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("grid", Grid).Field("name", Name);
  if (!IconURL.empty()) w.Field("iconUrl", IconURL);
  w.EndObject();
}

void SampleDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("index", Index).Field("file", File).Field("url", URL);
  w.Field("offsetS", OffsetS).Field("lenS", LenS).Field("gainDb", GainDb);
  w.Field("source", Source).Field("addedAt", library::TimeText(AddedAt)).Field("bytes", Bytes);
  w.Key("origin");
  library::WriteSourceFormatJSON(w, Origin);
  w.Field("storedSampleRate", StoredSampleRate)
      .Field("storedChannels", StoredChannels)
      .Field("storedBitsPerSample", StoredBitsPerSample)
      .Field("frames", Frames);
  // Written as null when missing, unlike "iconUrl" of a hint, which is left out altogether.
  w.Key("peakDbfs");
  if (PeakDBFS) w.Float(*PeakDBFS);
  else w.Null();
  w.Field("silent", Silent)
      .Field("wavSampleRate", WavSampleRate)
      .Field("wavChannels", WavChannels)
      .Field("wavBitsPerSample", WavBitsPerSample);
  w.EndObject();
}

// Writes no braces, so that ItemDetailDTO can add "samples" to the same object after the shared
// keys.
void ItemDTO::writeMembers(json::Writer& w) const {
  w.Field("id", ID).Field("name", Name).Field("icon", Icon).Field("threshold", Threshold);
  w.Field("cooldownMs", CooldownMs).Field("profile", Profile);
  w.Key("tags");
  writeStrings(w, Tags);
  w.Field("note", Note);
  w.Key("displayHints").BeginArray();
  for (const auto& h : DisplayHints) h.WriteJSON(w);
  w.EndArray();
  w.Field("sampleCount", SampleCount).Field("totalLenS", TotalLenS);
  w.Field("createdAt", library::TimeText(CreatedAt)).Field("updatedAt", library::TimeText(UpdatedAt));
  w.Field("iconUrl", IconURL);
}

void ItemDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  writeMembers(w);
  w.EndObject();
}

// Hides the base method and does not override it, since neither is virtual: through an ItemDTO
// reference the samples would be missing.
void ItemDetailDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  writeMembers(w);
  w.Key("samples").BeginArray();
  for (const auto& s : Samples) s.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

void LibraryDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("path", Stats.Path).Field("name", Stats.Name).Field("schema", Stats.Schema);
  w.Field("createdAt", library::TimeText(Stats.CreatedAt));
  w.Field("itemCount", Stats.ItemCount).Field("sampleCount", Stats.SampleCount).Field("fileBytes", Stats.FileBytes);
  w.Field("sampleRate", Stats.SampleRate).Field("channels", Stats.Channels).Field("bitsPerSample", Stats.Bits);
  w.Key("feature");
  library::WriteFeatureJSON(w, Stats.Feature);
  w.Key("warnings").BeginArray();
  for (const auto& wn : Warnings) {
    w.BeginObject();
    // A warning that names no item has no "item" key.
    if (!wn.Item.empty()) w.Field("item", wn.Item);
    w.Field("message", wn.Message);
    w.EndObject();
  }
  w.EndArray();
  w.Key("items").BeginArray();
  for (const auto& it : Items) it.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

void StatsDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("running", Running).Field("blocks", Blocks).Field("windows", Windows).Field("ticks", Ticks);
  w.Field("events", Events).Field("silentWindows", SilentWindows).Field("samples", Samples);
  w.Field("audioSeconds", AudioSeconds).Field("dropped", Dropped).Field("elapsedMs", ElapsedMs);
  w.Field("avgBlockMs", AvgBlockMs).Field("maxBlockMs", MaxBlockMs).Field("msPer20msAudio", MsPer20msAudio);
  w.Field("heapInuseBytes", HeapInuseBytes);
  w.Field("startedAt", library::TimeText(StartedAt)).Field("lastEventAt", library::TimeText(LastEventAt));
  w.Field("budgetMs", BudgetMs);
  w.EndObject();
}

ItemDTO itemSummary(const library::Item& it) {
  ItemDTO d;
  d.ID = it.ID;
  d.Name = it.Name;
  d.Icon = it.Icon;
  d.Threshold = it.Threshold;
  d.CooldownMs = it.CooldownMs;
  d.Profile = it.Profile;
  d.Tags = it.Tags;
  d.Note = it.Note;
  for (size_t i = 0; i < it.DisplayHints.size(); i++) {
    DisplayHintDTO h{it.DisplayHints[i].Grid, it.DisplayHints[i].Name, ""};
    // Hints count from 0 in their address, samples from 1. The item's update time in "v" changes
    // the address after an edit, so a browser does not go on showing its cached picture: an update
    // at second 12.9 gives v=12.
    if (!it.HintIcon(int64_t(i)).empty())
      h.IconURL = Sprintf("/api/items/%s/hints/%d/icon.png?v=%d", it.ID, i, unixSeconds(it.UpdatedAt));
    d.DisplayHints.push_back(std::move(h));
  }
  d.SampleCount = int64_t(it.Samples.size());
  double total = 0;
  for (const auto& s : it.Samples) total += s.LenS;
  // Checked after summing, so one length that is not finite turns the whole total to 0.
  d.TotalLenS = finiteOr0(total);
  d.CreatedAt = it.CreatedAt;
  d.UpdatedAt = it.UpdatedAt;
  // Set for every item, with or without a picture of its own, and without the "v" that hint
  // pictures carry.
  d.IconURL = "/api/items/" + it.ID + "/icon.png";
  return d;
}

ItemDetailDTO itemDTO(const library::Item& it) {
  ItemDetailDTO d;
  // Assigns the shared base part alone; Samples is filled by the loop below, in the item's own
  // order.
  static_cast<ItemDTO&>(d) = itemSummary(it);
  for (size_t i = 0; i < it.Samples.size(); i++) d.Samples.push_back(sampleDTO(it, i));
  return d;
}

}  // namespace cw::server
