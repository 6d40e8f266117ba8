// Opening loopback capture for a session on the console, and the reports
// that go with it: the settings' endpoint, and the system default when that
// endpoint cannot be opened and the settings allow falling back; the boxed
// endpoint failure report; the capture stream's note about endpoints it
// skipped.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/capture.h"
#include "internal/config/config.h"
#include "internal/live/source.h"

namespace cw::app {

// A capture source on c.Device. When that fails with FallbackToDefault on
// and a device set, standard error gets "<tag>端点 %q 打不开（%v），回退到系统默认端点"
// and the default endpoint is opened. A final failure prints the endpoint
// failure report on standard error and is returned as "打开采集端点失败: %w"
// (no fallback) or "打开默认采集端点失败: %w" (the fallback failed too).
Result<live::FrameSourcePtr> openCaptureWithFallback(std::string_view tag, const config::CaptureConfig& c);

// Lists the render endpoints and probes each once; empty lists when the
// catalogue cannot be opened.
std::pair<std::vector<capture::Device>, std::vector<capture::EndpointFailure>> probeEndpoints();
// The boxed endpoint failure report for err (out null: standard error).
void reportCaptureFailure(std::ostream* out, const Error& err);
// The capture stream's note about skipped endpoints, with the tips, unless quiet.
void printSourceNote(const std::string& prefix, const live::FrameSource* src, bool quiet);

}  // namespace cw::app
