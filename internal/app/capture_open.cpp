/*
 * Opens a capture source, with at most one retry on the default endpoint, and tells the console
 * what went wrong. A final failure goes through reportCaptureFailure, which probes the endpoints
 * at that moment and passes both lists to the report printer before the error returns to the
 * caller. printSourceNote serves a source that did open, and writes to standard output.
 */
#include "internal/app/capture_open.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "internal/app/capture_open_internal.h"
#include "internal/base/format.h"

namespace cw::app {

Result<live::FrameSourcePtr> openCaptureWithFallback(std::string_view tag, const config::CaptureConfig& c) {
  auto s = live::NewCaptureSource(c.Device);
  if (s) return s;
  // An empty Device already asked for the default endpoint, so a retry would repeat the same call.
  if (!c.FallbackToDefault || c.Device.empty()) {
    reportCaptureFailure(nullptr, s.error());
    return Fail(Errorf("打开采集端点失败: %w", s.error()));
  }
  const std::string line = Sprintf("%s端点 %q 打不开（%v），回退到系统默认端点\n", tag, c.Device, s.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  s = live::NewCaptureSource("");
  if (s) return s;
  // s now holds the second attempt's error; the first one survives only in the line printed above.
  reportCaptureFailure(nullptr, s.error());
  return Fail(Errorf("打开默认采集端点失败: %w", s.error()));
}

std::pair<std::vector<capture::Device>, std::vector<capture::EndpointFailure>> probeEndpoints() {
  auto c = capture::New();
  if (!c) return {};
  auto devices = (*c)->Enumerate();
  if (!devices) {
    (void)(*c)->Close();
    return {};
  }
  auto probes = (*c)->Probe();
  if (!probes) {
    (void)(*c)->Close();
    // The devices found are still returned, so an empty failure list can also mean that probing
    // itself failed.
    return {*devices, {}};
  }
  std::vector<capture::EndpointFailure> failures;
  for (const auto& p : *probes) {
    if (!p.OK) failures.push_back(capture::EndpointFailure{p.Device, p.Err});
  }
  (void)(*c)->Close();
  return {*devices, failures};
}

void reportCaptureFailure(std::ostream* out, const Error& err) {
  std::ostream& w = out ? *out : std::cerr;
  auto [devices, failures] = probeEndpoints();
  capture::PrintEndpointFailureReport(w, devices, failures, &err);
  w.flush();
}

void printSourceNote(const std::string& prefix, const live::FrameSource* src, bool quiet) {
  if (quiet || !src) return;
  const auto* rep = dynamic_cast<const live::StreamNoteReporter*>(src);
  if (!rep) return;
  auto [text, skipped] = rep->StreamNote();
  if (text.empty() && skipped.empty()) return;
  // The source's text must end in a line feed, because the skipped endpoints are appended directly
  // after it.
  std::string note = text.empty() ? std::string("以下端点打不开，已改用可用的那个：\n") : text;
  for (const auto& f : skipped) note += Sprintf("  - %s\n", f.String());
  auto& o = std::cout;
  o << Sprintf("%s音频注意：%s", prefix, note);
  o << prefix << "提示：`cobblewisp devices --probe` 会逐个端点试开一次；\n";
  const auto& tips = capture::TroubleshootingTips();
  for (size_t i = 0; i < tips.size(); ++i) o << Sprintf("%s  %d. %s\n", prefix, i + 1, tips[i]);
  o.flush();
}

}  // namespace cw::app
