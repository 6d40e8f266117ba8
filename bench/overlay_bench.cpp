// One overlay frame of three cards (128 x 128 icons, a cut name, scores
// with rings and bars) at card sizes 96 and 192: warm (icons scaled and
// glyphs cached) and cold (the first frame of a new renderer, which scales
// the icons), plus what the window does per tick and a renderer rebuild.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/overlay/queue.h"
#include "internal/overlay/renderer.h"

namespace {

using namespace cw::overlay;

cw::draw::ImagePtr icon(uint8_t r, uint8_t g, uint8_t b) {
  auto img = std::make_shared<cw::draw::Image>(128, 128);
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 128; x++) {
      double dx = x + 0.5 - 64, dy = y + 0.5 - 64;
      double cov = std::clamp(58.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      uint8_t* p = img->at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = uint8_t(cov * 255);
    }
  return img;
}

std::vector<DisplayItem> threeCards() {
  std::vector<DisplayItem> cards(3);
  const char* names[] = {"爆炸", "玻璃碎裂声音很长的名字", "脚步 step"};
  cw::draw::ImagePtr icons[] = {icon(230, 120, 40), icon(80, 160, 240), icon(120, 200, 90)};
  for (int i = 0; i < 3; i++) {
    cards[size_t(i)].ID = "item-" + std::to_string(i);
    cards[size_t(i)].Name = names[i];
    cards[size_t(i)].Score = 0.62 + 0.15 * i;
    cards[size_t(i)].Icon = icons[i];
  }
  return cards;
}

RenderOptions rowOptions(int size) { return RenderOptions{3 * size + 12, size + 12, size, true, true, false, 0.85}; }

Renderer newRenderer(int size) {
  auto r = NewRenderer(rowOptions(size));
  if (!r) std::abort();
  return std::move(*r);
}

void BM_FrameWarm(benchmark::State& state) {
  Renderer r = newRenderer(int(state.range(0)));
  auto cards = threeCards();
  r.Draw(cards);
  for (auto _ : state) benchmark::DoNotOptimize(r.Draw(cards).pix.data());
  state.SetLabel(r.FontName());
}
BENCHMARK(BM_FrameWarm)->Arg(96)->Arg(192)->Unit(benchmark::kMicrosecond);

// The face is loaded outside the timing; the first frame scales the three
// icons and renders every glyph once.
void BM_FrameCold(benchmark::State& state) {
  auto cards = threeCards();
  std::string font;
  for (auto _ : state) {
    Renderer r = newRenderer(int(state.range(0)));
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.Draw(cards).pix.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    font = r.FontName();
  }
  state.SetLabel(font);
}
BENCHMARK(BM_FrameCold)->Arg(96)->Arg(192)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Snapshot, overall opacity and the warm frame, as one timer tick paints.
void BM_WindowTick(benchmark::State& state) {
  cw::config::OverlayConfig cfg;
  auto q = NewQueue(cfg);
  for (const auto& c : threeCards()) q->Show(c);
  Renderer r = newRenderer(int(cfg.Size));
  auto now = MonoClock::now();
  for (auto _ : state) {
    auto snap = q->Snapshot(now);
    r.SetAlpha(OverallAlpha(snap, cfg.FadeInMs, cfg.DurationMs, cfg.FadeOutMs) * cfg.Opacity);
    benchmark::DoNotOptimize(r.Draw(snap).pix.data());
  }
}
BENCHMARK(BM_WindowTick)->Unit(benchmark::kMicrosecond);

// A new renderer (font file opened, face made), as on a geometry change.
void BM_NewRenderer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(newRenderer(96));
}
BENCHMARK(BM_NewRenderer)->Unit(benchmark::kMicrosecond);

}  // namespace
