// The reports of loopback capture on the console: the boxed endpoint
// failure report with the endpoints probed for it, and the capture stream's
// note about endpoints it skipped. (The session opens capture with the
// settings' fallback: capture_open_internal.h.)
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/capture.h"
#include "internal/live/source.h"

namespace cw::app {

// Lists the render endpoints and probes each once; empty lists when the
// catalogue cannot be opened.
std::pair<std::vector<capture::Device>, std::vector<capture::EndpointFailure>> probeEndpoints();
// The boxed endpoint failure report for err (out null: standard error).
void reportCaptureFailure(std::ostream* out, const Error& err);
// The capture stream's note about skipped endpoints, with the tips, unless quiet.
void printSourceNote(const std::string& prefix, const live::FrameSource* src, bool quiet);

}  // namespace cw::app
