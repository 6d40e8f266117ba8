/*
 * Turns the live records into JSON and copies the engine's counters into their wire form. The
 * WriteJSON methods nest: the state writes its tick and events, a tick writes its ranked items and
 * its event, and each record opens and closes its own object, so a caller only places the key or
 * array around it. Absent data takes one of three forms, a missing key, null or an empty array,
 * and readers depend on which one a field uses.
 */
#include "internal/server/live_dto.h"

#include <cmath>

#include "internal/app/durations.h"
#include "internal/library/library.h"

namespace cw::server {

std::string liveTimeText(SysTime t) {
  // The zero time gets fixed text, so it reads the same in whatever zone the server runs.
  return library::IsZeroTime(t) ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339Nano(t, false);
}

void writeFinite(json::Writer& w, double v) {
  // JSON has no notation for NaN or infinity, so those become null and the key stays present.
  if (std::isfinite(v)) w.Float(v);
  else w.Null();
}

void HitDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("name", Name).Field("score", Score).Field("templateIndex", TemplateIndex);
  w.EndObject();
}

void EventDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("t", liveTimeText(T)).Field("audioMs", AudioMs).Field("id", ID).Field("name", Name);
  // From here to the display hints, an empty value drops its key altogether; it is not written as
  // "" or [].
  if (!ClassName.empty()) w.Field("className", ClassName);
  if (!Hint.empty()) w.Field("hint", Hint);
  if (!DisplayHints.empty()) {
    w.Key("displayHints").BeginArray();
    for (const auto& h : DisplayHints) h.WriteJSON(w);
    w.EndArray();
  }
  w.Field("iconUrl", IconURL).Field("score", Score);
  w.Key("margin");
  writeFinite(w, Margin);
  w.Key("level");
  writeFinite(w, Level);
  w.EndObject();
}

void TickDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("t", liveTimeText(T)).Field("audioMs", AudioMs);
  w.Key("level");
  writeFinite(w, Level);
  w.Key("denoised");
  writeFinite(w, Denoised);
  w.Field("silent", Silent);
  w.Key("top").BeginArray();
  for (const auto& h : Top) h.WriteJSON(w);
  w.EndArray();
  w.Key("event");
  // The key is written even without an event, so a quiet tick carries "event":null.
  if (Event) Event->WriteJSON(w);
  else w.Null();
  w.Key("stats");
  Stats.WriteJSON(w);
  w.EndObject();
}

void MatchOptionsDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("defaultThreshold", DefaultThreshold)
      .Field("minMargin", MinMargin)
      .Field("silenceDbfs", SilenceDBFS)
      .Field("cooldownMs", CooldownMs)
      .Field("refractoryMs", RefractoryMs)
      .EndObject();
}

void LiveStateDTO::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("running", Running)
      .Field("device", Device)
      .Field("source", Source)
      .Field("sourceKind", SourceKind)
      .Field("realtimeSource", RealtimeSource)
      .Field("library", Library)
      .Field("index", Index)
      .Field("indexItems", IndexItems)
      .Field("indexTemplates", IndexTemplates)
      .Field("indexBytes", IndexBytes)
      .Field("indexDim", IndexDim)
      .Field("fingerprint", Fingerprint)
      .Field("algorithm", Algorithm)
      .Field("tickMs", TickMs)
      .Field("topN", TopN);
  w.Key("startedAt");
  // Unlike the "t" of ticks and events, a zero start time becomes null here and not the year 1
  // text.
  if (library::IsZeroTime(StartedAt)) w.Null();
  else w.String(liveTimeText(StartedAt));
  w.Key("stats");
  Stats.WriteJSON(w);
  w.Key("tick");
  if (Tick) Tick->WriteJSON(w);
  else w.Null();
  w.Key("events").BeginArray();
  // Entries are dereferenced without a check, so Events must hold no null pointers.
  for (const auto& e : Events) e->WriteJSON(w);
  w.EndArray();
  w.Field("eventCount", EventCount).Field("subscribers", Subscribers).Field("droppedByBackpressure",
                                                                           DroppedByBackpressure);
  if (!Error.empty()) w.Field("error", Error);
  w.Key("thresholds").BeginObject();
  // Item ids become the keys of this object, in the map's ascending order.
  for (const auto& [id, t] : Thresholds) w.Field(id, t);
  w.EndObject();
  w.Key("match");
  Match.WriteJSON(w);
  w.EndObject();
}

// The caller supplies running, since the value comes from the hub's state or, for a tick, is
// simply true.
StatsDTO statsToDTO(const live::Stats& s, bool running) {
  StatsDTO d;
  d.Running = running;
  d.Blocks = s.Blocks;
  d.Windows = s.Windows;
  d.Ticks = s.Ticks;
  d.Events = s.Events;
  d.SilentWindows = s.SilentWindows;
  d.Samples = s.Samples;
  d.AudioSeconds = s.AudioSeconds;
  d.Dropped = s.Dropped;
  d.ElapsedMs = app::DurationMs(s.Elapsed);
  d.AvgBlockMs = s.AvgBlockMs;
  d.MaxBlockMs = s.MaxBlockMs;
  d.MsPer20msAudio = s.MsPer20msAudio;
  d.HeapInuseBytes = s.HeapInuseBytes;
  d.StartedAt = s.StartedAt;
  d.LastEventAt = s.LastEventAt;
  // A constant sent with every record; nothing in s affects it.
  d.BudgetMs = 10;
  return d;
}

}  // namespace cw::server
