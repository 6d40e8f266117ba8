// The live-session assembly: what a recognition session is made of, put
// together in one place for the console commands (live, overlay, recall,
// match), the serve host and the management server's live hub: the
// fingerprint index of a library (the only caller of index::LoadOrBuild),
// the frame source (a replayed file, or loopback capture with its
// fallback), the engine options with the block tap and the tick hook into
// a recall ring, and the library's per-item thresholds.
//
// Threading: the functions keep no state of their own; what they make
// follows the threading rules of its module. Ownership: the caller owns
// what they return.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"
#include "internal/index/index.h"
#include "internal/library/library.h"
#include "internal/live/engine.h"
#include "internal/live/source.h"
#include "internal/recall/recaller.h"

namespace cw::app {

// ---- the index

// The index of a library file as a session prepared it.
struct SessionIndex {
  std::string Library;    // the library file
  std::string Path;       // the index file
  dsp::Params Params;     // the parameters it was prepared for
  index::IndexPtr Index;  // none when Err is set
  bool Rebuilt = false;   // built, and saved, by this preparation
  std::string Reason;     // why it was rebuilt
  std::optional<Error> Err;      // why no index could be had
  std::optional<Error> SaveErr;  // rebuilt but not saved ("保存索引失败: %w"); the index is usable

  // "准备索引失败: %w" when there is no index, else none.
  Status Ready() const;
  // The index holds at least one template.
  bool HasTemplates() const { return Index && !Index->Empty(); }
  // "<tag>警告: <SaveErr>（本次照常使用重建好的索引，下次还会重建）", or empty
  // when the index was saved (or not rebuilt).
  std::string SaveWarning(std::string_view tag) const;
};

// Loads the index file, or rebuilds the index from the library with params
// and saves it, when the file is missing, unreadable, made for other
// parameters or older than the library. Never fails by itself: a failure
// is in Err.
SessionIndex LoadIndex(const std::string& library, const std::string& indexPath, const dsp::Params& params);

// SaveWarning(tag) as a line on standard error, when there is one.
void WarnIndexNotSaved(const SessionIndex& si, std::string_view tag);

// LoadIndex as the console commands need it: Ready's error, the save
// warning on standard error, and an index without templates refused with
// "索引里一个模板都没有（库文件 %s 没有可用音频样本），先往库里加音效".
Result<SessionIndex> PrepareIndex(const std::string& library, const std::string& indexPath,
                                  const dsp::Params& params, std::string_view tag);

// The index an engine on params runs on: the prepared one when it was made
// for params, else one built in memory for them (never saved); the
// prepared one when that build fails.
index::IndexPtr IndexForParams(const SessionIndex& prepared, const dsp::Params& params);

// ---- the source

// How a capture endpoint that cannot be opened is met.
enum class CaptureFailure {
  // The console: the endpoint failure report on standard error, the
  // settings' fallback to the default endpoint, "打开采集端点失败: %w" or
  // "打开默认采集端点失败: %w".
  Report,
  // The server: the opening error unchanged, no fallback.
  Return,
};

// Where a session's audio comes from.
struct SourceChoice {
  std::string WAV;                // replayed when not blank after trimming (the text as given)
  bool Realtime = false;          // the replay at real speed, else as fast as the engine takes it
  config::CaptureConfig Capture;  // otherwise loopback capture of Capture.Device (blank: the default endpoint)
  CaptureFailure OnFailure = CaptureFailure::Report;
  std::string Tag;                // leads the console's fallback line ("[overlay] ")
};

Result<live::FrameSourcePtr> OpenSource(const SourceChoice& setup);

// ---- thresholds

// One item's own threshold, handed to a session's match engine.
struct itemThreshold {
  std::string id;
  double threshold = 0;
};

// The per-item thresholds of a session on the library file `library`: each
// item of the open store with a threshold above 0, in the store's order;
// when the store gives none, those the index recorded for its items. None
// without a store, or when the store is another file than the session's.
std::vector<itemThreshold> ItemThresholds(const library::Store* store, const index::IndexPtr& ix,
                                          const std::string& library);
// ItemThresholds for a session that holds no store of its own (the live and
// recall commands): the library file is opened for them; none when it
// cannot be.
std::vector<itemThreshold> LibraryThresholds(const std::string& library, const index::IndexPtr& ix);

// ---- the engine

struct EngineSetup {
  int TopN = 0;        // ranked items per window; 0 or less: the engine's 8
  int TickMs = 0;      // tick spacing in ms; 0 or less: the engine's 50 ms
  dsp::Params Params;  // the session's parameters; their noise settings decide the adaptive gate
  std::function<void(std::span<const float>)> OnBlock;  // a block tap of the caller's (the server's audio feed)
  // A recall ring: every block goes in after OnBlock, and each tick's
  // ranking becomes its save-time guess after OnTick.
  std::shared_ptr<recall::Recaller> Ring;
  live::TickFunc OnTick;
  live::EventFunc OnEvent;
  std::vector<itemThreshold> Thresholds;  // given to the match engine before the run
};

// The engine options of a session: TopN, the tick spacing, the silence
// level of the match defaults, the adaptive gate of the parameters' noise
// settings, the block tap; the rest left to the engine's defaults.
live::Options EngineOptions(const EngineSetup& setup);

// The engine over the source and the index (none: nothing searched), with
// the setup's callbacks and thresholds. live::New's error unchanged; the
// caller stops the source then.
Result<std::shared_ptr<live::Engine>> NewEngine(live::FrameSourcePtr src, index::IndexPtr ix, const EngineSetup& setup);

}  // namespace cw::app
