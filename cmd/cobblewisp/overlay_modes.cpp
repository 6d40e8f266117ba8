#include "cmd/cobblewisp/overlay_modes.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/overlay_cmd.h"
#include "cmd/cobblewisp/overlay_selfcheck.h"
#include "cmd/cobblewisp/signals.h"
#include "internal/base/chan.h"
#include "internal/base/format.h"

namespace cw::cmd {

namespace {

using namespace std::chrono_literals;

constexpr double kShownScore = 0.93;
constexpr auto kHoldRepeat = 300ms;
constexpr auto kDemoStep = 1500ms;
constexpr int64_t kHoldMinSeconds = 3;
// Longer holds are cut here, so that the deadline cannot overflow the clock.
constexpr int64_t kHoldMaxSeconds = int64_t(100) * 365 * 86400;

overlay::DisplayItem cardOf(const library::Item& item) {
  overlay::DisplayItem card;
  card.Name = item.Name;
  card.Score = kShownScore;
  card.ID = item.ID;
  return card;
}

}  // namespace

Status runOverlayHold(const library::Store& store, overlay::Overlay& ov, const std::string& id,
                      int64_t holdSeconds, const std::string& libraryPath) {
  auto item = store.Get(id);
  if (!item) return Fail(Errorf("%w: %s", library::ErrItemNotFound(), id));
  // Each repeat restarts the card's timeline, which would fade it in from
  // nothing every 300 ms; without a fade-in it restarts at full opacity and
  // the held card stays steady. Settings that cannot go without one keep it.
  config::OverlayConfig steady = ov.State().Config;
  steady.FadeInMs = 0;
  (void)ov.ApplyConfig(steady);
  const int64_t seconds = std::max(kHoldMinSeconds, holdSeconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kHoldMaxSeconds));
  // Repeats faster than the card's hold keep it up.
  while (std::chrono::steady_clock::now() < deadline) {
    CW_TRY(ov.Show(cardOf(*item)));
    std::this_thread::sleep_for(kHoldRepeat);
  }
  printOut(Sprintf("[overlay] --hold-item 结束：%s（%s）保持了 %d 秒，渲染 %d 帧，库 %s\n", item->Name, item->ID, seconds,
                   ov.Frames(), libraryPath));
  return {};
}

Status runOverlayDemo(const library::Store& store, overlay::Overlay& ov, int64_t selfCheckMs,
                      const std::string& dumpPath, const std::string& settingsPath, const std::string& libraryPath,
                      const config::Config& settings) {
  const std::vector<std::string> order = store.Order();
  if (order.empty()) return Fail("库里没有条目，--demo 没有东西可以展示");
  const int64_t n = int64_t(order.size());
  const double step = std::chrono::duration<double>(kDemoStep).count();
  printOut(Sprintf("[overlay] --demo：依次展示 %d 个条目，每个 %.1f 秒，共 %.1f 秒\n", n, step, double(n) * step));

  // The stop notice: a signal, or the self-check once it has reported.
  Signal stop;
  std::atomic<bool> checked{false};  // the stop came from the self-check
  auto build = [&, n] {
    overlaySelfCheck doc;
    doc.Version = kVersion;
    doc.Library = libraryPath;
    doc.Device = "demo";
    doc.Source = "demo（库内条目循环展示）";
    doc.Hits = n;
    doc.Seconds = double(selfCheckMs) / 1000;
    doc.Overlay = ov.State();
    doc.ConfigPath = settingsPath;
    doc.DumpPath = dumpPath;
    return doc;
  };
  std::optional<selfCheckTask> check;
  if (selfCheckMs > 0) check.emplace(selfCheckMs, build, dumpPath, [&] {
    checked = true;
    stop.Raise();
  });
  signalCapture signals([&stop] { stop.Raise(); });
  for (const auto& id : order) {
    auto item = store.Get(id);
    if (!item) continue;  // skipped at once, still counted below
    CW_TRY(ov.Show(cardOf(*item)));
    printOut(Sprintf("[overlay] 展示 %s（%s）\n", item->Name, id));
    if (stop.WaitFor(kDemoStep)) {
      if (!checked) printOut("[overlay] 收到中断，提前退出\n");
      return {};
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, settings.Overlay.FadeOutMs) + 80));
  printOut(Sprintf("[overlay] --demo 结束：展示了 %d 个条目，渲染 %d 帧\n", n, ov.Frames()));
  return {};
}

}  // namespace cw::cmd
