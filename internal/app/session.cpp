#include "internal/app/session.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "internal/app/capture_open.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/match/engine.h"

namespace cw::app {

namespace {

// Absolute and cleaned; the path as given when that fails.
std::string absPath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) return p;
  return a.lexically_normal().string();
}

}  // namespace

Status SessionIndex::Ready() const {
  if (Err) return Fail(Errorf("准备索引失败: %w", *Err));
  return {};
}

std::string SessionIndex::SaveWarning(std::string_view tag) const {
  if (!SaveErr) return "";
  return Sprintf("%s警告: %v（本次照常使用重建好的索引，下次还会重建）", tag, *SaveErr);
}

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

void warnIndexNotSaved(const SessionIndex& si, std::string_view tag) {
  std::string w = si.SaveWarning(tag);
  if (w.empty()) return;
  w += "\n";
  std::fwrite(w.data(), 1, w.size(), stderr);
  std::fflush(stderr);
}

Result<SessionIndex> PrepareIndex(const std::string& library, const std::string& indexPath,
                                  const dsp::Params& params, std::string_view tag) {
  SessionIndex si = LoadIndex(library, indexPath, params);
  CW_TRY(si.Ready());
  warnIndexNotSaved(si, tag);
  if (!si.HasTemplates())
    return Fail(Sprintf("索引里一个模板都没有（库文件 %s 没有可用音频样本），先往库里加音效", library));
  return si;
}

index::IndexPtr IndexForParams(const SessionIndex& prepared, const dsp::Params& params) {
  index::IndexPtr ix = prepared.Index;
  if (auto fp = params.Fingerprint(); fp && ix && *fp != ix->Fingerprint()) {
    if (auto rebuilt = index::BuildWithParams(prepared.Library, params)) ix = *rebuilt;
  }
  return ix;
}

Result<live::FrameSourcePtr> OpenSource(const SourceChoice& setup) {
  if (!TrimSpace(setup.WAV).empty()) return live::NewFileSource(setup.WAV, setup.Realtime);
  if (setup.OnFailure == CaptureFailure::Return) return live::NewCaptureSource(setup.Capture.Device);
  return openCaptureWithFallback(setup.Tag, setup.Capture);
}

std::vector<itemThreshold> ItemThresholds(const library::Store* store, const index::IndexPtr& ix,
                                          const std::string& library) {
  std::vector<itemThreshold> out;
  if (!store) return out;
  if (absPath(store->Path()) != absPath(library)) return out;  // the session uses another library file
  for (const std::string& id : store->Order())
    if (auto it = store->Get(id); it && it->Threshold > 0) out.push_back({id, it->Threshold});
  if (out.empty() && ix)
    for (const std::string& id : ix->Items())
      if (double t = ix->Threshold(id); t > 0) out.push_back({id, t});
  return out;
}

std::vector<itemThreshold> LibraryThresholds(const std::string& library, const index::IndexPtr& ix) {
  if (!FileExists(library)) return {};  // opening would create it
  auto store = library::Open(library);
  if (!store) return {};
  return ItemThresholds(store->get(), ix, library);
}

live::Options EngineOptions(const EngineSetup& setup) {
  live::Options o;
  o.TopN = setup.TopN;
  if (setup.TickMs > 0) o.TickEvery = std::chrono::milliseconds(setup.TickMs);
  o.SilenceDBFS = match::DefaultOptions().SilenceDBFS;
  o.AdaptiveGate = setup.Params.EffectiveNoise().AdaptiveGate;
  auto tap = setup.OnBlock;
  if (auto ring = setup.Ring) {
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
    onTick = [tick = setup.OnTick, ring](const live::Tick& t) {
      if (tick) tick(t);
      ring->Tick(t.Top);
    };
  }
  auto made = live::New(std::move(src), std::move(ix), std::move(onTick), setup.OnEvent, EngineOptions(setup));
  if (!made) return Fail(made.error());
  std::shared_ptr<live::Engine> engine = std::move(*made);
  for (const auto& t : setup.Thresholds) engine->SetThreshold(t.id, t.threshold);
  return engine;
}

}  // namespace cw::app
