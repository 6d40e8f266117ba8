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

class StoreRepair : public TempDirTest {};

uint64_t le(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}
void put(std::string& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Where an entry lies, read from the file's bytes alone (a healthy file
// without ZIP64 records, as the store writes a small library).
struct zipRecord {
  size_t record = 0;     // its central record
  size_t header = 0;     // its local header
  size_t data = 0;       // its stored bytes
  size_t stored = 0;     // how many
  size_t nameLength = 0;
};
std::map<std::string, zipRecord> recordsOf(const std::string& b) {
  std::map<std::string, zipRecord> out;
  const size_t end = b.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  if (end == std::string::npos) return out;
  size_t at = le(b, end + 16, 4);
  for (uint64_t i = 0, n = le(b, end + 10, 2); i < n; i++) {
    EXPECT_EQ(b.compare(at, 4, "PK\x01\x02"), 0) << at;
    zipRecord r;
    r.record = at;
    r.nameLength = le(b, at + 28, 2);
    r.stored = le(b, at + 20, 4);
    r.header = le(b, at + 42, 4);
    r.data = r.header + 30 + le(b, r.header + 26, 2) + le(b, r.header + 28, 2);
    out[b.substr(at + 46, r.nameLength)] = r;
    at += 46 + r.nameLength + le(b, at + 30, 2) + le(b, at + 32, 2);
  }
  return out;
}

// Four items, each with meta.json, an icon and two samples of noise (which
// no compressor shrinks, so that a sample's stored bytes are several KB).
const char* const kIds[] = {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"};
std::string healthyLibrary(const std::string& file) {
  auto st = New(file, "lib");
  uint32_t seed = 1;
  auto noise = [&] {
    std::vector<int16_t> s(3000);
    for (auto& v : s) v = int16_t((seed = seed * 1103515245u + 12345u) >> 16);
    return wavBytes(s);
  };
  for (const char* id : kIds) {
    Item it;
    it.ID = id;
    it.Name = std::string("item ") + id[0];
    it.Samples.resize(2);
    for (size_t i = 0; i < 2; i++) {
      it.Samples[i].Origin.FileName = std::string("take-") + id[0] + std::to_string(i) + ".wav";
      it.Samples[i].OffsetS = 0.25 * double(i + 1);
    }
    EXPECT_TRUE(st->AddItem(&it, solidPNG(8, 8, uint8_t(id[0]), 0, 0), {noise(), noise()}));
  }
  EXPECT_TRUE(st->Save());
  return *ReadFile(file);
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

TEST_F(StoreRepair, ASaveKeepsWhatARepairCouldRecover) {
  for (const char* tool : {"zip", "unzip", "python3", "timeout"}) CW_REQUIRE_TOOL(tool);
  const std::string tool = path("ziptool.py"), file = path("lib.cwz");
  ASSERT_TRUE(WriteFile(tool, kZipTool));
  auto sh = [&](const std::string& cmd) { return run(cmd + " >'" + path("sh.log") + "' 2>&1"); };
  auto shLog = [&] { return ReadFile(path("sh.log")).value_or(""); };
  // What `zip -FF` salvages from f and Python then reads with a good CRC.
  // zip asks questions of a file it finds no end record in: `yes` answers
  // them, and the time limit ends one that would ask for ever.
  auto recovered = [&](const std::string& f) {
    const std::string fixed = path("fixed.zip"), list = path("pairs.txt");
    fs::remove(fixed);
    EXPECT_EQ(sh("yes | timeout 120 zip -FF '" + f + "' --out '" + fixed + "'"), 0) << shLog();
    EXPECT_EQ(sh("python3 '" + tool + "' recover '" + fixed + "' '" + list + "'"), 0) << shLog();
    pairs out;
    for (const auto& line : Split(ReadFile(list).value_or(""), "\n"))
      if (auto tab = line.find('\t'); tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
    return out;
  };

  const std::string whole = healthyLibrary(path("healthy.cwz"));
  const pairs healthy = recovered(path("healthy.cwz"));
  ASSERT_EQ(healthy.size(), 1 + 4 * 4u);

  auto in = [](const char* id, const std::string& name) { return std::string("items/") + id + "/" + name; };
  const std::string b1 = in("bbbbbbbb", "samples/0001.wav"), b2 = in("bbbbbbbb", "samples/0002.wav"),
                    cMeta = in("cccccccc", "meta.json");
  using damageFn = std::function<void(std::string&, const std::map<std::string, zipRecord>&)>;
  struct {
    const char* what;
    damageFn damage;
    std::string warning;  // a warning the open must give; empty: not judged
    bool wholeLibrary = false;  // every entry of the healthy library stays recoverable
  } cases[] = {
      {"no damage", [](std::string&, auto&) {}, "", true},
      {"a sample's record names a local header 512 bytes into its data",
       [&](std::string& b, auto& r) {
         const auto& e = r.at(b2);
         ASSERT_LT(e.header + 512, e.data + e.stored);
         put(b, e.record + 42, e.header + 512, 4);
       },
       "", false},
      {"a meta.json's record names its local header one bit too far, inside its data",
       [&](std::string& b, auto& r) {
         const auto& e = r.at(cMeta);
         for (int bit = 0; bit < 32; bit++) {
           const size_t moved = e.header ^ (size_t(1) << bit);
           if (moved > e.header && moved >= e.data && moved < e.data + e.stored) {
             put(b, e.record + 42, moved, 4);
             return;
           }
         }
         FAIL() << "no bit of the offset lands in the data";
       },
       "", false},
      {"two records that name headers in each other's data",
       [&](std::string& b, auto& r) {
         const auto &x = r.at(b1), &y = r.at(b2);
         put(b, x.record + 42, y.data + 100, 4);
         put(b, y.record + 42, x.data + 100, 4);
       },
       "", false},
      {"a record that names a later entry's local header",
       [&](std::string& b, auto& r) { put(b, r.at(b2).record + 42, r.at(cMeta).header, 4); },
       "", false},
      {"another archive appended after the library",
       [&](std::string& b, auto&) {
         ASSERT_EQ(sh("python3 '" + tool + "' other '" + path("other.zip") + "' -"), 0) << shLog();
         b += *ReadFile(path("other.zip"));
       },
       "追加", true},
      {"one byte inserted inside a sample's data mid-file",
       [&](std::string& b, auto& r) { b.insert(r.at(b1).data + r.at(b1).stored / 2, 1, 'x'); },
       "", false},
      {"one bit flipped in a sample's central name",
       [&](std::string& b, auto& r) { b[r.at(b1).record + 46 + r.at(b1).nameLength - 5] ^= 2; },
       "", false},
      {"a local header's extra length one more, its bytes overlapping the next item's meta.json header",
       [&](std::string& b, auto& r) { b[r.at(b2).header + 28] += 1; },
       "", false},
      {"a local header's extra length raised so far that its bytes overlap the next item's meta.json data",
       [&](std::string& b, auto& r) { b[r.at(b2).header + 28] += char(r.at(cMeta).data - r.at(cMeta).header + 1); },
       "", false},
  };
  const std::string changed = "dddddddd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole;
    c.damage(bytes, recordsOf(whole));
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
    auto lost = [&](const pairs& want) {
      std::vector<std::string> out;
      for (const auto& p : want)
        if (p.first != "manifest.json" && p.first != in(target.c_str(), "meta.json") && !after.contains(p))
          out.push_back(p.first);
      return out;
    };
    EXPECT_EQ(lost(before), std::vector<std::string>{}) << "a repair recovered these before the saves, not after";
    if (c.wholeLibrary) {
      EXPECT_EQ(lost(healthy), std::vector<std::string>{}) << "entries of the library lost";
    }
  }
}

}  // namespace
}  // namespace cw::library
