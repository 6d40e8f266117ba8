// The capture command: records loopback audio into a 16-bit WAV file and
// reports the recording.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "cmd/cobblewisp/commands.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "cmd/cobblewisp/capture_report.h"
#include "cmd/cobblewisp/run_limit.h"
#include "internal/app/capture_open.h"
#include "internal/base/strings.h"
#include "internal/capture/capture.h"
#include "internal/live/source.h"
#include "internal/wav/wav.h"

namespace cw::cmd {

// Records loopback audio of a set length in memory, writes it as a 16-bit WAV file and prints the
// figures of the recording. runCapture checks its flags before it creates a capturer, prints the
// plan and then waits for Capture to return. reportCapture is reached in two ways: after the file
// has been written, unless --quiet is given, and after a failure that still delivered a partial
// recording. In the second case the figures are printed ahead of the error and no WAV file is
// written.
void reportCapture(const capture::Recording& r, Duration wall) {
  auto& o = std::cout;
  o << Sprintf("[capture] device     : [%d] %s\n", r.Device.Index, r.Device.Name);
  if (r.Device.Default) o << "[capture]              (was the default render endpoint)\n";
  o << Sprintf("[capture] mix format : %s\n", r.MixFormat.String());
  o << Sprintf("[capture] wrote format: %d Hz / %d ch / 16-bit PCM (converted, no resampling)\n", r.SampleRate,
               r.Channels);
  o << Sprintf("[capture] frames     : %d\n", r.Frames);
  o << Sprintf("[capture] seconds    : %.3f s (audio timeline)\n", r.Duration.Seconds());
  o << Sprintf("[capture] wall clock : %.3f s\n", wall.Seconds());
  o << Sprintf("[capture] peak       : %.6f full scale = %s dBFS\n", r.Peak, wav::FormatDBFS(r.PeakDBFS));
  o << Sprintf("[capture] rms        : %.6f full scale = %s dBFS\n", r.RMS, wav::FormatDBFS(r.RMSDBFS));
  o << Sprintf("[capture] packets    : %d total, %d silent-flagged, %d discontinuities\n", r.Packets, r.SilentPackets,
               r.Discontinuities);
  o << Sprintf("[capture] idle polls : %d (pa_stream_readable_size returned 0)\n", r.PaddingSpins);
  if (r.Silent) {
    o << "[capture] silent     : TRUE - every captured sample is exactly zero\n";
  } else {
    o << "[capture] silent     : false - non-zero audio was captured\n";
  }
  o.flush();
}

Status runCapture(const Args& args) {
  FlagSet flags("capture");
  double* seconds = flags.Float64("seconds", 5, "capture duration in seconds");
  std::string* outPath = flags.String("out", "test.wav", "output WAV path");
  std::string* device = flags.String("device", "", "case-insensitive substring of the endpoint name");
  bool* quiet = flags.Bool("quiet", false, "suppress the per-capture summary");
  CW_TRY(flags.Parse(args));

  // NaN gets this message from the range check below; an infinite value that passes the range
  // check gets it from the test that follows.
  constexpr const char* kNotFinite = "--seconds must be a finite positive number, got %v";
  if (!secondsInRange(*seconds, secondsRule::positive))
    return Fail(Errorf(std::isnan(*seconds) ? kNotFinite : "--seconds must be positive, got %v", *seconds));
  // The whole recording is held in memory: it must end.
  if (std::isinf(*seconds)) return Fail(Errorf(kNotFinite, *seconds));
  // The trimmed text serves this test alone; the path is used later exactly as typed.
  if (TrimSpace(*outPath).empty()) return Fail(Error("--out must not be empty"));

  auto capturer = capture::New();
  if (!capturer) return Fail(capturer.error());
  // Runs on every return from here on, so the failure paths need no Close of their own. Its result
  // is dropped and cannot change the status of the command.
  ScopeExit closeOnExit([&] { (void)(*capturer)->Close(); });

  auto& o = std::cout;
  o << Sprintf("[capture] duration   : %.3f s\n", *seconds);
  if (!device->empty()) {
    o << Sprintf("[capture] device     : <substring %q>\n", *device);
  } else {
    o << "[capture] device     : <default render endpoint>\n";
  }
  o << "[capture] mode       : PulseAudio record stream on the sink's monitor source + PA_STREAM_DONT_MOVE\n";
  o << "[capture] mainloop   : pa_mainloop with its own server connection on the calling thread, which owns every "
       "audio object of the capture\n";
  o << "[capture] starting...\n";
  // Flushed so that the plan is visible while Capture holds the thread.
  o.flush();

  // Whole nanoseconds; a duration beyond what the type holds is held at its limit.
  const double ns = *seconds * 1e9;
  // Converting a double that int64_t cannot hold is undefined behaviour, so the size is tested
  // first. 5 s gives 5e9 and is converted; 1e10 s gives 1e19 and becomes the limit, about 9.22e18
  // ns.
  const Duration d(ns >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(ns));
  const auto start = std::chrono::steady_clock::now();
  // A failed status can come with a recording, so the failure branch tests res before it reports.
  // After success res is used without a test.
  auto [res, st] = (*capturer)->Capture(*device, d);
  if (!st) {
    // The partial figures are printed even with --quiet.
    if (res) reportCapture(*res, Duration(std::chrono::steady_clock::now() - start));
    app::reportCaptureFailure(nullptr, st.error());
    return Fail(st.error());
  }

  const std::string dir = std::filesystem::path(*outPath).parent_path().string();
  // A bare name such as test.wav has an empty parent and ./test.wav has ".", so neither needs a
  // directory; out/a/test.wav creates out/a first.
  if (!dir.empty() && dir != ".") {
    if (auto mk = MkdirAll(dir); !mk) return Fail(Errorf("creating output directory %s: %w", dir, mk.error()));
  }
  if (auto w = wav::WriteInt16File(*outPath, res->SampleRate, res->Channels, res->PCM); !w) {
    return Fail(Errorf("writing %s: %w", *outPath, w.error()));
  }
  // The clock is read after the file has been written, so this wall time includes the write.
  if (!*quiet) reportCapture(*res, Duration(std::chrono::steady_clock::now() - start));

  std::error_code ec;
  // The overload with an error code reports a failure through ec instead of throwing.
  const auto size = std::filesystem::file_size(*outPath, ec);
  if (ec) return Fail(ErrnoError("stat", *outPath, ec.value()));
  o << Sprintf("[capture] wav        : %s (%.1f KiB on disk)\n", *outPath, double(size) / 1024.0);
  // A recording of pure zeros is not an error: the hint is printed, also with --quiet, and the
  // command still ends with ok.
  if (res->Silent) {
    o << "\n[capture] 注意：这一整段录音全是数字静音（每个采样都是 0）。\n"
         "[capture]       说明声音没有走到被监听的端点，或者现在确实没有声音在播放。\n"
         "[capture]       检查：游戏/播放器的输出设备、音量合成器里是否被静音、\n"
         "[capture]       游戏是否绕过 PulseAudio 直接占用了 ALSA 设备（那样监听源抓不到）。\n"
         "[capture]       换端点试试：cobblewisp devices --probe，再 --device \"<名字片段>\"。\n";
  }
  o << "[capture] ok\n";
  o.flush();
  return {};
}

}  // namespace cw::cmd
