// The devices command: lists the active render endpoints and, with
// --probe, opens each one once for loopback.
#include <iostream>

#include "cmd/cobblewisp/commands.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/capture/capture.h"

namespace cw::cmd {

// Lists the render endpoints that a capturer finds and, with --probe, has the same capturer try
// them for loopback and counts the outcomes. The listing comes first in both modes, and without
// --probe the command ends there with a hint. An endpoint that cannot be opened is a printed
// result and not an error, so the command can succeed with failed probes.
Status runDevices(const Args& args) {
  FlagSet fs("devices");
  bool* probe = fs.Bool("probe", false, "also try to open every endpoint for loopback and report which ones work");
  CW_TRY(fs.Parse(args));

  auto capturer = capture::New();
  if (!capturer) return Fail(capturer.error());
  ScopeExit closeOnExit([&] { (void)(*capturer)->Close(); });

  auto devices = (*capturer)->Enumerate();
  if (!devices) return Fail(devices.error());
  auto& out = std::cout;
  out << Sprintf("Active render endpoints (PulseAudio sinks, loopback = monitor source): %d\n\n", devices->size());
  for (const auto& d : *devices) {
    std::string tags;
    if (d.Default || d.DefaultComms) {
      std::string labels;
      if (d.Default) labels = "DEFAULT";
      // The separator depends on what is already there: both flags give "DEFAULT, DEFAULT-COMMS",
      // the second alone gives "DEFAULT-COMMS".
      if (d.DefaultComms) labels += labels.empty() ? "DEFAULT-COMMS" : ", DEFAULT-COMMS";
      tags = "  [" + labels + "]";
    }
    out << Sprintf("  [%d] %s%s\n", d.Index, d.Name, tags);
    out << Sprintf("      id: %s\n", d.ID);
  }
  if (!*probe) {
    out << "\n提示：加 --probe 可以逐个端点试着打开一次，用来排查\n"
           "      “pa_stream_connect_record(shared/loopback) failed” 这类错误。\n";
    out.flush();
    return {};
  }
  out << "\n逐个端点尝试打开共享模式回环采集：\n\n";
  // The results appear only after Probe has returned, so the heading is flushed to show that work
  // is going on.
  out.flush();
  auto probes = (*capturer)->Probe();
  if (!probes) return Fail(probes.error());
  int ok = 0, bad = 0;
  for (const auto& p : *probes) {
    out << p.String() << "\n";
    (p.OK ? ok : bad)++;
  }
  out << Sprintf("\n可用 %d 个，打不开 %d 个。\n", ok, bad);
  // The advice follows the counts: with 2 opened and 1 failed the second text is printed, with 3
  // opened and 0 failed none.
  if (ok == 0) {
    out << "所有端点都打不开。先关掉音效处理/空间音效，确认 PulseAudio 服务在运行，\n"
           "再关掉可能独占声卡的程序（播放器、直播/录音软件）后重试。\n";
  } else if (bad > 0) {
    out << "识别时会自动跳过打不开的端点，改用可用的那个（默认端点在列表最前面）。\n"
           "想固定用某一个：cobblewisp serve --device \"<名字片段>\"\n";
  }
  out.flush();
  return {};
}

}  // namespace cw::cmd
