// Module-internal helpers of the candidate and recall routes and of the
// promotion of a candidate: the id check, the rounding of recall figures,
// the default item name, tag cleaning, the hotkey words, the body rules and
// the "recall" event.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/recall/store.h"
#include "internal/server/handlers.h"
#include "internal/server/recall_sink.h"

namespace cw::server {

// Empty, longer than 64 bytes, or a character other than an ASCII letter,
// digit, "-" or "_": the refusal; checked before any file is touched.
Status validateCandidateID(std::string_view id);

// Halves away from zero to two and four decimals; non-finite gives 0.
double round2(double x);
double round4(double x);
// x·1000 + 0.5 cut toward zero, over 1000 (halves up for the non-negative
// seconds it is used for); non-finite gives 0.
double round3(double x);

// "候选项 2026-12-01 10:10:12" from an id ending in its save time, else
// "候选项 " and the id ("候选项" for an empty id).
std::string defaultCandidateName(const recall::Candidate& c);

// Trimmed, empty ones dropped, each kept once in first-seen order.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);

// The label and registered state read out of a hotkey status text.
struct hotkeyWords {
  std::string label;
  bool registered = false;
};
hotkeyWords readHotkeyWords(std::string_view status);

// The label and registered state shown for the recall hotkey: from the
// sink's status words, or the settings' label (never registered) without
// a sink.
hotkeyWords recallHotkeyStatus(Server& s, const std::shared_ptr<RecallSink>& sink);

// The candidate record as the "recall" event tells it, offered to every
// open event stream.
void publishRecall(Server& s, const recall::Candidate& c);

}  // namespace cw::server
