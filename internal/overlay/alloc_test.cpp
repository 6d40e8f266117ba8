// A warm frame allocates nothing: the canvas, the icon squares, the glyphs
// and every scratch buffer are kept by the renderer. The count covers C++
// allocations; FreeType's rasteriser works in its own stack buffer.
// This file's operator new takes its memory from malloc, so the sized
// delete's free is the right match; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/overlay/renderer.h"
#include "internal/draw/test_util.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace cw::overlay {
namespace {

using draw::testing::kCJKFont;
using draw::testing::solid;

long allocationsOf(Renderer& r, const std::vector<DisplayItem>& cards) {
  r.Draw(cards);  // warm: icons scaled, glyphs cached, buffers grown
  r.Draw(cards);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 10; i++) r.Draw(cards);
  counting = false;
  return allocations.load();
}

std::vector<DisplayItem> cards(bool grid) {
  auto icon = std::make_shared<const draw::Image>(solid(128, 128, draw::Color{200, 90, 40, 255}));
  std::vector<DisplayItem> out;
  const char* names[] = {"爆炸", "一个放不下的很长很长的音效名字", "Glass 玻璃"};
  for (int i = 0; i < 3; i++) {
    DisplayItem d;
    d.ID = "item" + std::to_string(i);
    d.Name = names[i];
    d.Score = 0.6 + 0.15 * i;
    d.Icon = i == 1 ? nullptr : icon;
    d.Grid = grid ? (i == 2 ? "2x2" : "1 × 1") : "";
    out.push_back(d);
  }
  return out;
}

TEST(WarmFrame, AllocatesNothing) {
  std::vector<std::string> none, cjk = {kCJKFont};
  for (auto* fonts : {&none, &cjk}) {
    if (fonts == &cjk && !std::filesystem::exists(kCJKFont)) continue;
    auto row = NewRenderer(RenderOptions{300, 108, 96, true, true, false, 0.85}, *fonts);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(allocationsOf(*row, cards(false)), 0) << "row, " << row->FontName();
    auto grid = NewRenderer(RenderOptions{231, 299, 96, true, true, true, 0.85}, *fonts);
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(allocationsOf(*grid, cards(true)), 0) << "grid, " << grid->FontName();
  }
}

}  // namespace
}  // namespace cw::overlay
