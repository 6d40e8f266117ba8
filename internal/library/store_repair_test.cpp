// A save keeps every byte that a ZIP repair could still recover from a
// damaged library: whatever `zip -FF` and Python's zipfile get back from the
// damaged file, they get back from it after two saves of a change to
// another item, and the store reads after the saves what it read before.
// Tools of their own judge the file's bytes, never the reader under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/records_json.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace cw::library::testing;


// Four items, each with meta.json, an icon and two samples of noise (which
// no compressor shrinks, so that a sample's stored bytes are several KB).
const char* const kIds[] = {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"};
std::string healthyLibrary(const std::string& file) {
  return fixtureLibrary(file, {{kIds[0]}, {kIds[1]}, {kIds[2]}, {kIds[3]}}, 3000);
}

// What a store read: its order, every item as its document and bytes, and
// its warnings without their numbers (places and sizes move with a save).
struct readView {
  std::vector<std::string> order;
  std::map<std::string, std::string> items;
  std::multiset<std::string> warnings;
};
readView viewOf(const Store& st) {
  readView v;
  v.order = st.Order();
  for (const auto& id : v.order) {
    const Item it = *st.Get(id);
    Item doc = documentCopy(it);
    doc.UpdatedAt = {};
    std::string s = *encodeItem(doc) + "\nicon " + it.IconPNG();
    for (const auto& w : it.sampleWAV) s += "\nsample " + w.str();
    for (const auto& h : it.hintPNG) s += "\nhint " + h.str();
    v.items[id] = s;
  }
  for (const auto& w : st.Warnings()) {
    std::string m = w.Item + ": ";
    for (char c : w.Message) m += (c >= '0' && c <= '9') ? '#' : c;
    v.warnings.insert(m);
  }
  return v;
}

// The store's view less one item (the one the test changes).
readView without(readView v, const std::string& id) {
  std::erase(v.order, id);
  v.items.erase(id);
  std::erase_if(v.warnings, [&](const std::string& w) { return w.starts_with(id + ": "); });
  return v;
}

// Python's zipfile on an archive: "open" lists it; "recover" writes every
// entry whose content checks as "<name>\t<sha256>"; "other" writes an
// unrelated archive of one readme.txt.
const char* const kZipTool = R"PY(import hashlib, sys, zipfile
mode, zip_path = sys.argv[1], sys.argv[2]
if mode == 'other':
    with zipfile.ZipFile(zip_path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('readme.txt', '合并进来的另一个压缩包')
    sys.exit(0)
z = zipfile.ZipFile(zip_path)
with open(sys.argv[3], 'w') as out:
    for info in z.infolist():
        try:
            data = z.read(info)
        except Exception:
            continue
        if mode == 'recover':
            out.write(info.filename + '\t' + hashlib.sha256(data).hexdigest() + '\n')
        else:
            out.write(info.filename + '\n')
)PY";

using pairs = std::set<std::pair<std::string, std::string>>;

// The repair tools, run on the test's files.
class StoreRepair : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(WriteFile(tool, kZipTool));
  }
  int sh(const std::string& cmd) { return run(cmd + " >'" + path("sh.log") + "' 2>&1"); }
  std::string shLog() { return ReadFile(path("sh.log")).value_or(""); }
  // What `zip -FF` salvages from f and Python then reads with a good CRC.
  // zip asks questions of a file it finds no end record in: `yes` answers
  // them, and the time limit ends one that would ask for ever.
  pairs recovered(const std::string& f) {
    const std::string fixed = path("fixed.zip"), list = path("pairs.txt");
    fs::remove(fixed);
    EXPECT_EQ(sh("yes | timeout 120 zip -FF '" + f + "' --out '" + fixed + "'"), 0) << shLog();
    EXPECT_EQ(sh("python3 '" + tool + "' recover '" + fixed + "' '" + list + "'"), 0) << shLog();
    pairs out;
    for (const auto& line : Split(ReadFile(list).value_or(""), "\n"))
      if (auto tab = line.find('\t'); tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
    return out;
  }
  const std::string tool = path("ziptool.py");
};

TEST_F(StoreRepair, ASaveKeepsWhatARepairCouldRecover) {
  for (const char* tool : {"zip", "unzip", "python3", "timeout"}) CW_REQUIRE_TOOL(tool);
  const std::string file = path("lib.cwz");
  const std::string whole = healthyLibrary(path("healthy.cwz"));
  const pairs healthy = recovered(path("healthy.cwz"));
  ASSERT_EQ(healthy.size(), 1 + 4 * 4u);

  auto in = [](const char* id, const std::string& name) { return std::string("items/") + id + "/" + name; };
  const std::string b1 = in("bbbbbbbb", "samples/0001.wav"), b2 = in("bbbbbbbb", "samples/0002.wav"),
                    cMeta = in("cccccccc", "meta.json"), last = in("dddddddd", "samples/0002.wav");
  using damageFn = std::function<void(std::string&, const std::map<std::string, FileRecord>&)>;
  struct {
    const char* what;
    damageFn damage;
    std::string warning;  // a warning the open must give; empty: not judged
    bool wholeLibrary = false;  // every entry of the healthy library stays recoverable
    // but this one, which the damage is in: whether a repair gets it back
    // is up to the repair's readers (Python's zipfile differs between
    // releases), the same before a save as after it
    std::string damagedEntry = {};
  } cases[] = {
      {"no damage", [](std::string&, auto&) {}, "", true},
      {"a sample's record names a local header 512 bytes into its data",
       [&](std::string& b, auto& r) {
         const auto& e = r.at(b2);
         ASSERT_LT(e.header + 512, e.data + e.stored.size());
         putLe(b, e.record + 42, e.header + 512, 4);
       },
       "", false},
      {"a meta.json's record names its local header one bit too far, inside its data",
       [&](std::string& b, auto& r) {
         const auto& e = r.at(cMeta);
         for (int bit = 0; bit < 32; bit++) {
           const size_t moved = e.header ^ (size_t(1) << bit);
           if (moved > e.header && moved >= e.data && moved < e.data + e.stored.size()) {
             putLe(b, e.record + 42, moved, 4);
             return;
           }
         }
         FAIL() << "no bit of the offset lands in the data";
       },
       "", false},
      {"two records that name headers in each other's data",
       [&](std::string& b, auto& r) {
         const auto &x = r.at(b1), &y = r.at(b2);
         putLe(b, x.record + 42, y.data + 100, 4);
         putLe(b, y.record + 42, x.data + 100, 4);
       },
       "", false},
      {"a record that names a later entry's local header",
       [&](std::string& b, auto& r) { putLe(b, r.at(b2).record + 42, r.at(cMeta).header, 4); },
       "", false},
      {"another archive appended after the library",
       [&](std::string& b, auto&) {
         ASSERT_EQ(sh("python3 '" + tool + "' other '" + path("other.zip") + "' -"), 0) << shLog();
         b += *ReadFile(path("other.zip"));
       },
       "追加", true},
      {"one byte inserted inside a sample's data mid-file",
       [&](std::string& b, auto& r) { b.insert(r.at(b1).data + r.at(b1).stored.size() / 2, 1, 'x'); },
       "", false},
      {"one bit flipped in a sample's central name",
       [&](std::string& b, auto& r) { b[r.at(b1).record + 46 + r.at(b1).name.size() - 5] ^= 2; },
       "", false},
      {"a local header's extra length one more, its bytes overlapping the next item's meta.json header",
       [&](std::string& b, auto& r) { b[r.at(b2).header + 28] += 1; },
       "", false},
      {"a local header's extra length raised so far that its bytes overlap the next item's meta.json data",
       [&](std::string& b, auto& r) { b[r.at(b2).header + 28] += char(r.at(cMeta).data - r.at(cMeta).header + 1); },
       "", false},
      // Kept bytes that look like a local header whose sizes claim more than
      // it has: at the end of the file they cover only the directory, before
      // the items' entries they would cover those.
      {"a local header cut short before the central directory",
       [&](std::string& b, auto& r) {
         const size_t end = b.size() - 22, dir = getLe(b, end + 16, 4);
         b.insert(dir, b.substr(r.at(b1).header, 20));
         putLe(b, end + 20 + 16, dir + 20, 4);
       },
       "", true},
      {"the last entry's local compressed size damaged, its central record right",
       [&](std::string& b, auto& r) { b[r.at(last).header + 20] ^= 1; }, "", true, last},
  };
  const std::string changed = "dddddddd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole;
    c.damage(bytes, byName(recordsIn(whole)));
    ASSERT_TRUE(WriteFile(file, bytes));
    const pairs before = recovered(file);

    // A change to another item saved twice, each time from a fresh open of
    // what the last save wrote. A library that shows no item gets a new
    // one instead, so that its save still has something to write.
    std::string target = changed;
    std::optional<readView> first;
    for (int round = 1; round <= 3; round++) {
      auto st = Open(file);
      ASSERT_TRUE(st) << round << ": " << st.error().Text();
      const readView now = viewOf(**st);
      if (!first) {
        first = now;
        if (!c.warning.empty()) {
          EXPECT_THAT(now.warnings, Contains(HasSubstr(c.warning)));
        }
        if (!(*st)->Get(target)) target = "eeeeeeee";
      } else {
        const readView a = without(*first, target), b = without(now, target);
        EXPECT_EQ(b.order, a.order) << "open " << round;
        for (const auto& [id, item] : a.items)
          EXPECT_TRUE(b.items.contains(id) && b.items.at(id) == item) << "open " << round << ": " << id << " changed";
        EXPECT_EQ(b.items.size(), a.items.size()) << "open " << round;
        // A save may mend what an open warned about (it writes the manifest
        // and the directory anew), never add a warning or change one. Where
        // no manifest could be read, the new one stands beside the old one.
        std::multiset<std::string> mended = a.warnings;
        if (mended.erase(": 库里缺少 manifest.json，已按条目目录重建"))
          mended.insert(": 归档里有 # 个条目名为 \"manifest.json\"，只读取了其中一个，其余的已原样保留");
        EXPECT_TRUE(std::includes(mended.begin(), mended.end(), b.warnings.begin(), b.warnings.end()))
            << "open " << round << " warns " << ::testing::PrintToString(b.warnings) << ", the first "
            << ::testing::PrintToString(a.warnings);
        ASSERT_TRUE((*st)->Get(target)) << target;
        EXPECT_EQ((*st)->Get(target)->Name, "renamed " + std::to_string(round - 1));
      }
      if (round == 3) break;
      const std::string title = "renamed " + std::to_string(round);
      if ((*st)->Get(target)) {
        ASSERT_TRUE((*st)->Update(target, [&](Item& it) -> Status {
          it.Name = title;
          return {};
        }));
      } else {
        Item it;
        it.ID = target;
        it.Name = title;
        ASSERT_TRUE((*st)->AddItem(&it, solidPNG(4, 4, 9, 9, 9), {}));
      }
      auto saved = (*st)->Save();
      ASSERT_TRUE(saved) << round << ": " << saved.error().Text();

      // Every entry the store reads whole is whole to unzip, and Python
      // opens the file as it is.
      if (round == 2) {
        std::vector<std::string> read = {"manifest.json"};
        for (const auto& id : (*st)->Order()) {
          read.push_back("items/" + id + "/meta.json");
          read.push_back("items/" + id + "/icon.png");
          const Item it = *(*st)->Get(id);
          for (const auto& s : it.Samples) read.push_back("items/" + id + "/" + s.File);
        }
        sh("unzip -t '" + file + "'");
        const std::string log = shLog();
        std::map<std::string, std::vector<std::string>> tested;
        for (const auto& line : Split(log, "\n"))
          if (auto t = line.find("testing: "); t != std::string::npos) {
            const std::string rest = line.substr(t + 9);
            const size_t sp = rest.find(' ');
            tested[rest.substr(0, sp)].push_back(std::string(TrimSpace(rest.substr(std::min(sp, rest.size())))));
          }
        for (const auto& name : read) {
          EXPECT_TRUE(tested.contains(name)) << name << " not tested by unzip:\n" << log;
          for (const auto& result : tested[name]) EXPECT_EQ(result, "OK") << name << ":\n" << log;
        }
        EXPECT_EQ(sh("python3 '" + tool + "' open '" + file + "' '" + path("names.txt") + "'"), 0) << shLog();
      }
    }

    // What a repair got back before the saves it still gets back, but the
    // documents the store writes anew (the manifest, the changed item's).
    const pairs after = recovered(file);
    auto lost = [&](const pairs& want, const std::string& excused = "") {
      std::vector<std::string> out;
      for (const auto& p : want)
        if (p.first != "manifest.json" && p.first != in(target.c_str(), "meta.json") && p.first != excused &&
            !after.contains(p))
          out.push_back(p.first);
      return out;
    };
    EXPECT_EQ(lost(before), std::vector<std::string>{}) << "a repair recovered these before the saves, not after";
    if (c.wholeLibrary) {
      EXPECT_EQ(lost(healthy, c.damagedEntry), std::vector<std::string>{}) << "entries of the library lost";
    }
  }
}

TEST_F(StoreRepair, ADeletedItemsEntriesAreGoneThoughAKeptEntryCoversThem) {
  // a's second sample's central record declares as its own every byte up
  // into c's meta.json: all of b's entries. Its local header is right, so a
  // repair reads past it and finds b's entries; a save keeps the bytes the
  // record covers, and wrote them as they lay: b, deleted, came back.
  for (const char* tool : {"zip", "python3", "timeout"}) CW_REQUIRE_TOOL(tool);
  const std::string file = path("lib.cwz");
  std::string bytes = healthyLibrary(file);
  const auto old = byName(recordsIn(bytes));
  const FileRecord& a2 = old.at("items/aaaaaaaa/samples/0002.wav");
  const uint64_t claimed = old.at("items/cccccccc/meta.json").header + 10 - a2.data;
  putLe(bytes, a2.record + 20, claimed, 4);
  ASSERT_TRUE(WriteFile(file, bytes));
  auto of = [](const pairs& ps, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, sum] : ps)
      if (name.starts_with("items/" + id + "/")) out.push_back(name);
    return out;
  };
  const pairs before = recovered(file);
  ASSERT_EQ(of(before, "bbbbbbbb").size(), 4u) << "the fixture is damaged as meant";

  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->Delete("bbbbbbbb"));
  ASSERT_TRUE((*st)->Save());
  const pairs after = recovered(file);
  EXPECT_EQ(of(after, "bbbbbbbb"), std::vector<std::string>{});
  for (const auto& p : before)
    if (!p.first.starts_with("items/bbbbbbbb/") && p.first != "manifest.json") {
      EXPECT_TRUE(after.contains(p)) << p.first << " recovered before the save, not after";
    }
  // None of b's stored bytes is in the file; the kept sample is, followed by
  // as many zeros as its record declares.
  const std::string now = *ReadFile(file);
  for (const auto& [name, r] : old)
    if (name.starts_with("items/bbbbbbbb/")) {
      EXPECT_EQ(now.find(r.stored), std::string::npos) << name;
    }
  const FileRecord kept = byName(recordsIn(now)).at(a2.name);
  EXPECT_TRUE(keptAsItWas(byName(recordsIn(bytes)).at(a2.name).whole, kept.whole));
  EXPECT_EQ(kept.stored.size(), claimed);
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Order(), (std::vector<std::string>{"aaaaaaaa", "cccccccc", "dddddddd"}));
}

}  // namespace
}  // namespace cw::library
