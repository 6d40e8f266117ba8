// Console reports about capture that several commands share.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/capture/capture.h"
#include "internal/live/source.h"

namespace cw::cmd {

// Lists the render endpoints and probes each once; empty lists when the
// catalogue cannot be opened.
std::pair<std::vector<capture::Device>, std::vector<capture::EndpointFailure>> probeEndpoints();
// The boxed endpoint failure report for err (out null: standard error).
void reportCaptureFailure(std::ostream* out, const Error& err);
// The one-shot recording's report on standard output.
void reportCapture(const capture::Recording& r, Duration wall);
// The capture stream's note about skipped endpoints, with the tips, unless quiet.
void printSourceNote(const std::string& prefix, const live::FrameSource* src, bool quiet);

}  // namespace cw::cmd
