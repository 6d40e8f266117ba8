// The console's capture opening, for the session assembly.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/live/source.h"

namespace cw::app {

// A capture source on c.Device. When that fails with FallbackToDefault on
// and a device set, standard error gets "<tag>端点 %q 打不开（%v），回退到系统默认端点"
// and the default endpoint is opened. A final failure prints the endpoint
// failure report on standard error and is returned as "打开采集端点失败: %w"
// (no fallback) or "打开默认采集端点失败: %w" (the fallback failed too).
Result<live::FrameSourcePtr> openCaptureWithFallback(std::string_view tag, const config::CaptureConfig& c);

}  // namespace cw::app
