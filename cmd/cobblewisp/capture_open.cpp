/*
 * Opens the configured capture device and, if that fails and the configuration allows it, warns on
 * standard error and tries the default, requested by an empty name. When no source opens, the last
 * error is reported and returned wrapped.
 */
#include "cmd/cobblewisp/capture_open.h"

#include <cstdio>
#include <string>

#include "cmd/cobblewisp/capture_report.h"
#include "internal/base/format.h"

namespace cw::cmd {

Result<live::FrameSourcePtr> openCaptureWithFallback(std::string_view tag, const config::CaptureConfig& c) {
  auto s = live::NewCaptureSource(c.Device);
  if (s) return s;
  // An empty name already asked for the default, so a second try would only repeat the first.
  if (!c.FallbackToDefault || c.Device.empty()) {
    reportCaptureFailure(nullptr, s.error());
    return Fail(Errorf("打开采集端点失败: %w", s.error()));
  }
  const std::string line = Sprintf("%s端点 %q 打不开（%v），回退到系统默认端点\n", tag, c.Device, s.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  s = live::NewCaptureSource("");
  if (s) return s;
  reportCaptureFailure(nullptr, s.error());
  return Fail(Errorf("打开默认采集端点失败: %w", s.error()));
}

}  // namespace cw::cmd
