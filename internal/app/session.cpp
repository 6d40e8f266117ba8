/*
 * Assembles what a listening session runs on: an index that fits the parameters, a source of audio
 * frames, the per-item thresholds and the engine that joins them. PrepareIndex loads or rebuilds
 * the index and refuses one that cannot be used, while IndexForParams swaps in another when the
 * parameters differ. NewEngine takes the source and the index, wires the caller's callbacks
 * together with the optional ring, and applies the thresholds last.
 */
#include "internal/app/session.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "internal/app/capture_open_internal.h"
#include "internal/app/library_path.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/match/engine.h"

namespace cw::app {

Status SessionIndex::Ready() const {
  if (Err) return Fail(Errorf("准备索引失败: %w", *Err));
  return {};
}

std::string SessionIndex::SaveWarning(std::string_view tag) const {
  if (!SaveErr) return "";
  return Sprintf("%s警告: %v（本次照常使用重建好的索引，下次还会重建）", tag, *SaveErr);
}

// Does not fail by itself: a load error is kept in Err, so callers ask Ready() before using Index.
// SaveErr is separate, since an index that could not be written still works for this run.
SessionIndex LoadIndex(const std::string& library, const std::string& indexPath, const dsp::Params& params) {
  SessionIndex si;
  si.Library = library;
  si.Path = indexPath;
  si.Params = params;
  index::LoadOutcome out = index::LoadOrBuild(library, indexPath, params);
  si.Index = std::move(out.Index);
  si.Rebuilt = out.Rebuilt;
  si.Reason = std::move(out.Reason);
  si.Err = std::move(out.Err);
  si.SaveErr = std::move(out.SaveErr);
  return si;
}

void WarnIndexNotSaved(const SessionIndex& si, std::string_view tag) {
  std::string w = si.SaveWarning(tag);
  if (w.empty()) return;
  // The newline is joined on first so that the whole line goes out in one write.
  w += "\n";
  std::fwrite(w.data(), 1, w.size(), stderr);
  std::fflush(stderr);
}

Result<SessionIndex> PrepareIndex(const std::string& library, const std::string& indexPath,
                                  const dsp::Params& params, std::string_view tag) {
  SessionIndex si = LoadIndex(library, indexPath, params);
  // The order matters: a failed load returns before anything is printed, while the save warning
  // still appears when the index then turns out to have no templates.
  CW_TRY(si.Ready());
  WarnIndexNotSaved(si, tag);
  if (!si.HasTemplates())
    return Fail(Sprintf("索引里一个模板都没有（库文件 %s 没有可用音频样本），先往库里加音效", library));
  return si;
}

index::IndexPtr IndexForParams(const SessionIndex& prepared, const dsp::Params& params) {
  index::IndexPtr ix = prepared.Index;
  // Rebuilds only when both fingerprints are known and differ. A null index stays null, and a
  // failed fingerprint or rebuild leaves the prepared index in use. The new index is not stored in
  // prepared, so another call with the same parameters builds it again.
  if (auto fp = params.Fingerprint(); fp && ix && *fp != ix->Fingerprint()) {
    if (auto rebuilt = index::BuildWithParams(prepared.Library, params)) ix = *rebuilt;
  }
  return ix;
}

Result<live::FrameSourcePtr> OpenSource(const SourceChoice& setup) {
  // A WAV path wins over the capture settings, which are then not looked at.
  if (!TrimSpace(setup.WAV).empty()) return live::NewFileSource(setup.WAV, setup.Realtime);
  // Here an open error goes straight back to the caller, without the fallback used below.
  if (setup.OnFailure == CaptureFailure::Return) return live::NewCaptureSource(setup.Capture.Device);
  return openCaptureWithFallback(setup.Tag, setup.Capture);
}

namespace {

// The items' own thresholds when any is above 0, else those the index recorded.
std::vector<itemThreshold> orRecorded(std::vector<itemThreshold> own, const index::IndexPtr& ix) {
  // All or nothing, not merged per item: with a = 0.8 in own and a = 0.7, b = 0.6 in the index,
  // the result is a = 0.8 alone.
  if (own.empty() && ix)
    for (const std::string& id : ix->Items())
      if (double t = ix->Threshold(id); t > 0) own.push_back({id, t});
  return own;
}

}  // namespace

std::vector<itemThreshold> ItemThresholds(const library::Store* store, const index::IndexPtr& ix,
                                          const std::string& library) {
  std::vector<itemThreshold> out;
  if (!store) return out;
  // Both names are made absolute first, so a relative and a full spelling of one path agree. On a
  // mismatch the index's recorded thresholds are not used either.
  if (AbsPath(store->Path()) != AbsPath(library)) return out;  // the session uses another library file
  for (const std::string& id : store->Order())
    if (auto it = store->Get(id); it && it->Threshold > 0) out.push_back({id, it->Threshold});
  return orRecorded(std::move(out), ix);
}

std::vector<itemThreshold> LibraryThresholds(const std::string& library, const index::IndexPtr& ix) {
  if (!FileExists(library)) return {};  // opening would create it
  // The documents are all that hold thresholds: no sample is read for them.
  auto listing = library::ReadDocuments(library);
  // An unreadable library gives no thresholds at all; the recorded ones stand in only for a
  // library that was read and sets none.
  if (!listing) return {};
  std::vector<itemThreshold> out;
  for (const auto& li : listing->Items)
    if (li.Item.Threshold > 0) out.push_back({li.Dir, li.Item.Threshold});
  return orRecorded(std::move(out), ix);
}

live::Options EngineOptions(const EngineSetup& setup) {
  live::Options o;
  o.TopN = setup.TopN;
  // Zero or less keeps the interval live::Options starts with.
  if (setup.TickMs > 0) o.TickEvery = std::chrono::milliseconds(setup.TickMs);
  o.SilenceDBFS = match::DefaultOptions().SilenceDBFS;
  o.AdaptiveGate = setup.Params.EffectiveNoise().AdaptiveGate;
  // Copied out of setup, because the callbacks below outlive this call and setup is only a
  // reference.
  auto tap = setup.OnBlock;
  if (auto ring = setup.Ring) {
    // Decided once here rather than for each block. With both present, the tap sees a block before
    // the ring does.
    if (tap)
      o.OnBlock = [tap, ring](std::span<const float> b) {
        tap(b);
        ring->PushBlock(b);
      };
    else
      o.OnBlock = [ring](std::span<const float> b) { ring->PushBlock(b); };
  } else {
    o.OnBlock = tap;
  }
  return o;
}

Result<std::shared_ptr<live::Engine>> NewEngine(live::FrameSourcePtr src, index::IndexPtr ix, const EngineSetup& setup) {
  live::TickFunc onTick = setup.OnTick;
  if (auto ring = setup.Ring) {
    // The caller's callback is tested inside since it may be empty; it runs first and gets silent
    // ticks too, unlike the ring.
    onTick = [tick = setup.OnTick, ring](const live::Tick& t) {
      if (tick) tick(t);
      // A silent tick carries the ranking kept from the last scored window:
      // the guess already describes that audio.
      if (!t.Silent) ring->Tick(t.Top);
    };
  }
  auto made = live::New(std::move(src), std::move(ix), std::move(onTick), setup.OnEvent, EngineOptions(setup));
  if (!made) return Fail(made.error());
  std::shared_ptr<live::Engine> engine = std::move(*made);
  // Set before the engine is handed out, so the caller never holds one without its thresholds.
  for (const auto& t : setup.Thresholds) engine->SetThreshold(t.id, t.threshold);
  return engine;
}

}  // namespace cw::app
