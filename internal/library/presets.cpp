/*
 * Keeps a fixed table of presets and adds to a store those whose names it lacks. Seeding first
 * collects the trimmed names already present, then walks the table in order, skipping a known name
 * or normalising the hints, building an item and adding it. The first failure ends the walk, and
 * the outcome still lists what was done until then. A repeated run skips what an earlier one
 * added.
 */
#include "internal/library/presets.h"

#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cw::library {
namespace {

std::vector<DisplayHint> hints(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<DisplayHint> out;
  for (const auto& [grid, name] : rows) out.push_back(DisplayHint{grid, name, ""});
  return out;
}

// Takes the hints in normalised form as a separate argument; c.Hints is not used here.
Item classItem(const RuvadidarClass& c, std::vector<DisplayHint> normalized) {
  Item it;
  it.Name = c.Name;
  it.Threshold = 0.72;
  it.CooldownMs = 400;
  it.Profile = "default";
  it.Tags = {"同音类", "听声鉴宝"};
  it.Note = c.Note;
  it.DisplayHints = std::move(normalized);
  return it;
}

}  // namespace

std::vector<RuvadidarClass> RuvadidarSoundClasses() {
  return {
      {"同音·泥板/理想国",
       "听声鉴宝同音组：3×2 天命泥板 vs 2×2 理想国。元数据预置，请用 F8/录入补真实同音样本。",
       hints({{"3x2", "天命泥板"}, {"2x2", "理想国"}})},
      {"同音·雕塑组", "听声鉴宝同音组：盛宴雕塑 / 盘蛇金像 / 光电模型。元数据预置，请补样本。",
       hints({{"2x3", "盛宴雕塑"}, {"2x2", "盘蛇金像"}, {"2x2", "光电模型"}})},
      {"同音·定位组", "听声鉴宝同音组：2×2 目标定位 vs 2×1 热成像。元数据预置，请补样本。",
       hints({{"2x2", "目标定位模块"}, {"2x1", "热成像模块"}})},
      {"同音·右侧C类", "听声鉴宝右侧科技/工艺同音组（含阵列镜片等）。元数据预置，请补样本。",
       hints({{"2x2", "三轴陀螺仪"},
              {"2x2", "原型机模块"},
              {"2x2", "胶囊电视"},
              {"2x3", "琥珀天心"},
              {"2x2", "里拉琴"},
              {"2x2", "承天浑仪"},
              {"1x2", "赫美拉彩蛋"},
              {"1x1", "阵列镜片"}})},
      {"同音·大框杂项", "听声鉴宝大框杂项同音组（面具/羽宫等与低价同音件）。元数据预置，请补样本。",
       hints({{"2x2", "真实矩阵"},
              {"2x2", "孔雀羽扇"},
              {"2x2", "黎明"},
              {"2x2", "航天导航仪"},
              {"2x2", "法厄同之钟"},
              {"2x2", "脑电装置"},
              {"2x2", "文明之声"},
              {"2x3", "黄金面具"},
              {"2x3", "鎏金羽宫"},
              {"1x3", "机械手臂"}})},
  };
}

SeedOutcome SeedRuvadidarClasses(Store& store) {
  SeedOutcome out;
  std::set<std::string> names;
  for (const auto& id : store.Order()) {
    // Trimming lets a stored name with stray blanks still block its preset. An id that yields no
    // item is passed over.
    if (auto it = store.Get(id)) names.insert(std::string(TrimSpace(it->Name)));
  }
  for (const auto& c : RuvadidarSoundClasses()) {
    if (names.contains(c.Name)) {
      out.Skipped.push_back(c.Name);
      continue;
    }
    // Runs before the store is touched, so a bad hint leaves no partial item behind.
    auto normalized = NormalizeDisplayHints(c.Hints);
    if (!normalized) {
      out.Err = Fail(Errorf("%s: %w", c.Name, normalized.error()));
      return out;
    }
    Item it = classItem(c, std::move(*normalized));
    // The empty arguments mean that no icon bytes and no samples are supplied.
    if (auto st = store.AddItem(&it, Bytes(), {}); !st) {
      out.Err = Fail(Errorf("添加 %s: %w", c.Name, st.error()));
      return out;
    }
    out.Added.push_back(c.Name);
    // Keeps the set in step with the store, so a name repeated in the table would be skipped.
    names.insert(c.Name);
  }
  return out;
}

}  // namespace cw::library
