// Whether the stored index file still serves, and the rebuild when not.
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"
#include "internal/library/library.h"

namespace cw::index {

namespace {

struct Newer {
  bool newer = false;
  std::string reason;
};

Newer libraryNewerThanIndex(const std::string& libraryPath, const std::string& indexPath) {
  auto lib = ModTime(libraryPath);
  auto ix = ModTime(indexPath);
  if (lib && ix && *lib > *ix) return {true, "音效库比索引新（入库之后索引没有更新）"};
  return {};
}

// Whether the library file holds exactly the items the index was made for,
// in their order. One index.bin serves every library of its directory, so
// the file may have been built for another library there.
bool sameItems(const std::string& libraryPath, const Index& ix) {
  auto order = library::ReadOrder(libraryPath);  // a missing file has none
  return order && *order == ix.Items();
}

}  // namespace

std::string DefaultPathFor(const std::string& libraryPath) {
  fs::path dir = fs::path(libraryPath).parent_path().lexically_normal();
  std::string d = dir.string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == ".") return "index.bin";
  return (fs::path(d) / "index.bin").string();
}

LoadOutcome LoadOrBuild(const std::string& libraryPath, const std::string& indexPath, const dsp::Params& params) {
  LoadOutcome out;
  if (TrimSpace(indexPath).empty()) {
    out.Err = Error("索引路径为空");
    return out;
  }
  auto st = ModTime(indexPath);
  if (!st) {
    if (IsNotExist(st.error()))
      out.Reason = "索引文件不存在";
    else
      out.Reason = "无法访问索引文件（" + st.error().Text() + "）";
  } else {
    auto loaded = Load(indexPath);
    if (!loaded) {
      out.Reason = "索引文件无法读取（" + loaded.error().Text() + "）";
    } else if ((*loaded)->Fingerprint() != params.Fingerprint()) {
      out.Reason = "索引的特征指纹与当前参数不一致";
    } else {
      auto newer = libraryNewerThanIndex(libraryPath, indexPath);
      if (newer.newer) {
        out.Reason = newer.reason;
      } else if (!sameItems(libraryPath, **loaded)) {
        out.Reason = "索引里的条目与音效库的条目不一致";
      } else {
        out.Index = std::move(*loaded);
        return out;
      }
    }
  }
  auto built = BuildWithParams(libraryPath, params);
  if (!built) {
    out.Err = built.error();
    return out;
  }
  // A save that fails costs the next run a rebuild, not this one its index.
  if (auto saved = (*built)->Save(indexPath); !saved) out.SaveErr = Errorf("保存索引失败: %w", saved.error());
  out.Index = std::move(*built);
  out.Rebuilt = true;
  return out;
}

}  // namespace cw::index
