// A damaged library file loses nothing: every entry that the items do not
// hold (whatever its headers, sizes or content say) is written back by
// every save byte for byte, and a directory found elsewhere than its end
// record says is read where it lies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/test_util.h"
#include "internal/library/zip_archive.h"

namespace cw::library {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace cw::library::testing;

class StoreDamage : public TempDirTest {};

// Every entry byte for byte, by name (several of one name in file order).
std::multimap<std::string, std::string> wholeEntries(const std::string& file) {
  std::multimap<std::string, std::string> out;
  for (const auto& r : recordsOf(file)) out.emplace(r.name, r.whole);
  return out;
}

// Three items of two samples each, saved by the store.
const char* const kIds[] = {"aaaaaaaa", "bbbbbbbb", "cccccccc"};
std::string healthyLibrary(const std::string& file) {
  fixtureLibrary(file, {{kIds[0]}, {kIds[1]}, {kIds[2]}});
  return file;
}

// The file's bytes changed by damage, which is given where every entry lies.
void damage(const std::string& file, const std::function<void(std::string&, const std::map<std::string, FileRecord>&)>& f) {
  const auto at = byName(recordsOf(file));
  std::string b = *ReadFile(file);
  f(b, at);
  ASSERT_TRUE(WriteFile(file, b));
}

// The archive rewritten with the given entries added after the others.
void withEntries(const std::string& file, const std::vector<std::pair<std::string, std::string>>& more) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : readArchive(file)) entries.emplace_back(e.name, e.data);
  entries.insert(entries.end(), more.begin(), more.end());
  writeArchive(file, entries);
}

TEST_F(StoreDamage, EveryEntryTheItemsDoNotHoldIsKeptByEverySave) {
  const std::string a2 = "items/aaaaaaaa/samples/0002.wav", bMeta = "items/bbbbbbbb/meta.json";
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::vector<std::string> kept;  // entries written back byte for byte (of a name twice, the first)
    std::string warning;             // a warning the open gives
    std::vector<std::string> items;  // the items that load
    bool mended = false;             // the first save makes the file whole
  } cases[] = {
      {"a bit flipped in a sample's local CRC",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(a2).header + 14] ^= 1; }); },
       {a2}, "aaaaaaaa: 打开 " + a2 + ": zip: not a valid zip file", {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a sample's local signature damaged",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(a2).header + 2] = 'X'; }); },
       {a2}, "aaaaaaaa: 打开 " + a2, {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a sample's local compressed size damaged",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(a2).header + 19] ^= 4; }); },
       {a2}, "aaaaaaaa: 打开 " + a2, {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a local name of another length",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(a2).header + 26] -= 1; }); },
       {a2}, "aaaaaaaa: 打开 " + a2, {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a local header offset one byte off",
       [&](const std::string& f) {
         damage(f, [&](std::string& b, auto& at) { putLe(b, at.at(a2).record + 42, getLe(b, at.at(a2).record + 42, 4) + 1, 4); });
       },
       {a2}, "aaaaaaaa: 打开 " + a2, {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a size of 4 GB - 1 in the central directory only",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { putLe(b, at.at(a2).record + 24, 0xFFFFFFFF, 4); }); },
       {a2}, "aaaaaaaa: 打开 " + a2, {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"an item directory whose name is no UTF-8",
       [&](const std::string& f) { withEntries(f, {{"items/ab\xff" "cd/meta.json", R"({"name":"x"})"}}); },
       {"items/ab\xff" "cd/meta.json"},
       Sprintf("归档里的条目 %q 不在库的布局里", std::string("items/ab\xff" "cd/meta.json")),
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"a healthy sample over the inflate limit",
       [&](const std::string& f) {
         withEntries(f, {{"items/aaaaaaaa/samples/0003.wav", std::string(size_t(kMaxEntryBytes) + 1, '\0')}});
       },
       {"items/aaaaaaaa/samples/0003.wav"},
       Sprintf("aaaaaaaa: 读取 items/aaaaaaaa/samples/0003.wav: 解压后超过上限 %d 字节", kMaxEntryBytes),
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"the end record's directory offset 7 bytes too small",
       [&](const std::string& f) {
         damage(f, [&](std::string& b, auto&) { putLe(b, b.size() - 6, getLe(b, b.size() - 6, 4) - 7, 4); });
       },
       {}, "ZIP 结尾记录里的中央目录位置", {"aaaaaaaa", "bbbbbbbb", "cccccccc"}, true},
      {"a meta.json's local CRC flipped: its directory is kept whole",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(bMeta).header + 14] ^= 1; }); },
       {bMeta, "items/bbbbbbbb/icon.png", "items/bbbbbbbb/samples/0001.wav", "items/bbbbbbbb/samples/0002.wav"},
       "bbbbbbbb: 缺少 meta.json，条目已跳过", {"aaaaaaaa", "cccccccc"}},
      {"a meta.json twice",
       [&](const std::string& f) { withEntries(f, {{bMeta, R"({"id":"bbbbbbbb","name":"DUPLICATE META"})"}}); },
       {bMeta}, Sprintf("bbbbbbbb: 归档里有 2 个条目名为 %q，只读取了其中一个，其余的已原样保留", bMeta),
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"names the layout does not know",
       [&](const std::string& f) {
         withEntries(f, {{"/" + a2, wavBytes({7})}, {"items/../x.wav", "x"}, {"readme.txt", "r"}, {"items/", ""}});
       },
       {"/" + a2, "items/../x.wav", "readme.txt", "items/"},
       Sprintf("归档里的条目 %q 不在库的布局里，未读取，已原样保留", "/" + a2), {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = healthyLibrary(path("lib.cwz"));
    c.make(file);
    const auto before = wholeEntries(file);
    auto opened = Open(file);
    ASSERT_TRUE(opened) << opened.error().Text();
    Store& st = **opened;
    EXPECT_THAT(warningTexts(st), Contains(HasSubstr(c.warning)));
    EXPECT_EQ(st.Order(), c.items);
    for (const auto& id : st.Order()) EXPECT_NE(st.Get(id)->Name, "") << id;

    // A change to another item, saved twice (the second from the file the
    // first wrote), and saved by a store that opens the saved file.
    ASSERT_TRUE(st.Update("cccccccc", [](Item& it) -> Status {
      it.Name = "renamed";
      return {};
    }));
    for (int save = 0; save < 2; save++) {
      auto saved = st.Save();
      ASSERT_TRUE(saved) << saved.error().Text();
      const auto after = wholeEntries(file);
      for (const auto& name : c.kept) {
        auto first = before.find(name);
        ASSERT_NE(first, before.end()) << name;
        auto [now, end] = after.equal_range(name);
        EXPECT_TRUE(std::any_of(now, end, [&](const auto& e) { return keptAsItWas(first->second, e.second); }))
            << name << " was not written back as stored";
      }
      for (const auto& [name, bytes] : before)
        EXPECT_EQ(after.count(name), before.count(name)) << name << " is gone or came back twice";
    }
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->Order(), c.items);
    EXPECT_EQ((*again)->Get("cccccccc")->Name, "renamed");
    if (!c.mended) {
      EXPECT_THAT(warningTexts(**again), Contains(HasSubstr(c.warning)));
    }
    for (const auto& id : c.items) {
      if (id != "cccccccc") {
        EXPECT_EQ((*again)->Get(id)->Name, st.Get(id)->Name) << id;
      }
    }

    // Deleting the items takes what was kept in their directories with them.
    for (const auto& id : kIds) (void)(*again)->Delete(id);
    ASSERT_TRUE((*again)->Save());
    for (const auto& [name, bytes] : wholeEntries(file))
      for (const auto& id : kIds) EXPECT_FALSE(HasPrefix(name, std::string("items/") + id + "/")) << name;
  }
}

TEST_F(StoreDamage, ASaveThatCannotKeepAnEntryRefusesAndLeavesTheFile) {
  const std::string a2 = "items/aaaaaaaa/samples/0002.wav";
  struct {
    const char* what;
    std::function<void(const std::string&)> damageFile, afterOpen;
    std::string error;
  } cases[] = {
      {"an entry whose local header lies past the entries",
       [&](const std::string& f) {
         damage(f, [&](std::string& b, auto& at) { putLe(b, at.at(a2).record + 42, b.size() - 30, 4); });
       },
       [](const std::string&) {}, "条目 " + a2 + " 的数据不在文件里"},
      {"a kept entry changed in the file after it was opened",
       [&](const std::string& f) { damage(f, [&](std::string& b, auto& at) { b[at.at(a2).header + 14] ^= 1; }); },
       // Its time put back: a change that moves it is refused before anything is read.
       [&](const std::string& f) { overwriteKeepingTime(f, off_t(byName(recordsOf(f)).at(a2).header + 40), "x"); },
       "写入 " + a2 + ": 库文件在打开之后被改动过"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = healthyLibrary(path("lib.cwz"));
    c.damageFile(file);
    auto opened = Open(file);
    ASSERT_TRUE(opened) << opened.error().Text();
    c.afterOpen(file);
    const std::string bytes = *ReadFile(file);
    ASSERT_TRUE((*opened)->Update("cccccccc", [](Item& it) -> Status {
      it.Name = "renamed";
      return {};
    }));
    auto saved = (*opened)->Save();
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(*ReadFile(file), bytes);
    // Once its item is deleted the entry is no longer wanted.
    ASSERT_TRUE((*opened)->Delete("aaaaaaaa"));
    auto again = (*opened)->Save();
    EXPECT_TRUE(again) << again.error().Text();
  }
}

TEST_F(StoreDamage, RecordsSharingALocalHeaderStaySharingWhereverTheyAreKept) {
  // One record of each pair has no bytes of its own: written where its
  // group goes it named the next entry's local header, and the entry there
  // (an item's new meta.json; a kept entry) could no longer be read.
  for (const char* file : {"library/fuzz-shared-header-stray-and-skipped.cwz", "library/fuzz-shared-header-control-name.cwz"}) {
    SCOPED_TRACE(file);
    const std::string lib = testdataCopy(file, path("lib.cwz"));
    auto st = Open(lib);
    ASSERT_TRUE(st) << st.error().Text();
    const auto order = (*st)->Order();
    for (const auto& id : order)
      ASSERT_TRUE((*st)->Update(id, [](Item& it) -> Status {
        it.Name += " (changed)";
        return {};
      }));
    const auto before = wholeEntries(lib);
    ASSERT_TRUE((*st)->Save());
    auto again = Open(lib);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->Order(), order);
    for (const auto& w : warningTexts(**again)) EXPECT_THAT(w, ::testing::Not(HasSubstr("的数据不在文件里")));
    for (const auto& [name, bytes] : before) EXPECT_TRUE(wholeEntries(lib).contains(name)) << name;
  }
}

TEST_F(StoreDamage, ACutCopyIsRefusedAndLeftAsItIs) {
  const std::string whole = *ReadFile(healthyLibrary(path("whole.cwz")));
  for (int percent : {30, 60, 95}) {
    SCOPED_TRACE(percent);
    const std::string file = path("cut.cwz"), cut = whole.substr(0, whole.size() * size_t(percent) / 100);
    ASSERT_TRUE(WriteFile(file, cut));
    auto st = Open(file);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("文件末尾的中央目录缺失"));
    EXPECT_EQ(*ReadFile(file), cut);
  }
}

// Three items of two samples each, two of whose ids differ in one bit.
const char* const kNamedIds[] = {"aaaaaaaa", "aaaaaaac", "cccccccc"};
std::string recordedLibrary(const std::string& file) {
  fixtureLibrary(file, {{kNamedIds[0]}, {kNamedIds[1]}, {kNamedIds[2]}});
  return file;
}

TEST_F(StoreDamage, ASampleWhoseCentralNameIsDamagedIsReadUnderTheNameItsRecordAndLocalHeaderGive) {
  const std::string prefix = "items/aaaaaaaa/";
  const std::string a1 = prefix + "samples/0001.wav", a2 = prefix + "samples/0002.wav";
  // Where in an entry's name a bit is flipped, in its central record or its local header.
  struct flip {
    std::string entry;
    bool central;
    size_t at;
    uint8_t bits;
  };
  const size_t digit = a1.size() - 5, dotW = a1.size() - 3, idEnd = prefix.size() - 2;
  struct {
    const char* what;
    std::vector<flip> flips;
    std::vector<std::string> files;  // item aaaaaaaa's samples after the open
    std::string warning;             // a warning the open gives
  } cases[] = {
      {"the sample's number", {{a1, true, digit, 0x02}}, {"samples/0001.wav", "samples/0002.wav"},
       Sprintf("样本 samples/0001.wav 的中央目录记录名为 %q，本地头里的名字是 %q，已按 meta.json 记录的 samples/0001.wav 读取",
               prefix + "samples/0003.wav", a1)},
      {"the case of its suffix", {{a2, true, dotW, 0x20}}, {"samples/0001.wav", "samples/0002.wav"},
       Sprintf("样本 samples/0002.wav 的中央目录记录名为 %q，本地头里的名字是 %q", prefix + "samples/0002.Wav", a2)},
      // The other sample's name: each is read under its own, and no name is twice.
      {"another sample's name", {{a1, true, digit, 0x03}}, {"samples/0001.wav", "samples/0002.wav"},
       Sprintf("样本 samples/0001.wav 的中央目录记录名为 %q，本地头里的名字是 %q", a2, a1)},
      // Every other mismatch is read under the central name, as it always was.
      {"a local name that no record has", {{a1, true, digit, 0x02}, {a1, false, digit, 0x04}},
       {"samples/0002.wav", "samples/0003.wav"}, "样本文件缺失: samples/0001.wav"},
      {"a local name that another entry gives", {{a2, true, digit, 0x01}, {a2, false, digit, 0x03}},
       {"samples/0001.wav", "samples/0003.wav"}, "样本文件缺失: samples/0002.wav"},
      {"a local name of another item directory", {{a1, true, digit, 0x02}, {a1, false, idEnd, 0x02}},
       {"samples/0002.wav", "samples/0003.wav"}, "样本文件缺失: samples/0001.wav"},
      {"two entries of one local name", {{a1, true, digit, 0x02}, {a2, true, digit, 0x06}, {a2, false, digit, 0x03}},
       {"samples/0003.wav", "samples/0004.wav"}, "样本文件缺失: samples/0001.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = recordedLibrary(path("lib.cwz"));
    auto healthy = Open(file);
    ASSERT_TRUE(healthy);
    const Item original = *(*healthy)->Get("aaaaaaaa");
    damage(file, [&](std::string& b, auto& at) {
      for (const auto& f : c.flips)
        b[(f.central ? at.at(f.entry).record + 46 : at.at(f.entry).header + 30) + f.at] ^= char(f.bits);
    });
    auto opened = Open(file);
    ASSERT_TRUE(opened) << opened.error().Text();
    const bool taken = c.files == std::vector<std::string>{"samples/0001.wav", "samples/0002.wav"};
    const auto mismatches = [](const Store& st) {
      size_t n = 0;
      for (const auto& w : warningTexts(st)) n += w.find("的中央目录记录名为") != std::string::npos;
      return n;
    };
    EXPECT_THAT(warningTexts(**opened), Contains(HasSubstr(c.warning)));
    EXPECT_EQ(mismatches(**opened), taken ? 1u : 0u);
    if (taken) {
      EXPECT_THAT(warningTexts(**opened), ::testing::Not(Contains(HasSubstr("个条目名为"))));
    }
    const auto check = [&](const Store& st) {
      const Item it = *st.Get("aaaaaaaa");
      std::vector<std::string> files;
      for (const auto& s : it.Samples) files.push_back(s.File);
      EXPECT_EQ(files, c.files);
      if (!taken) return;
      // Each sample with its own bytes and its whole record.
      ASSERT_EQ(it.Samples.size(), original.Samples.size());
      for (size_t i = 0; i < it.Samples.size(); i++) {
        const Sample &s = it.Samples[i], &o = original.Samples[i];
        EXPECT_EQ(it.SampleWAV(int64_t(i)).str(), original.SampleWAV(int64_t(i)).str()) << i;
        EXPECT_EQ(s.Origin.FileName, o.Origin.FileName) << i;
        EXPECT_EQ(s.AddedAt, o.AddedAt) << i;
        EXPECT_EQ(s.Source, o.Source) << i;
        EXPECT_EQ(s.OffsetS, o.OffsetS) << i;
        EXPECT_EQ(s.LenS, o.LenS) << i;
      }
    };
    check(**opened);
    if (!taken) continue;

    // A save of another item's change writes the sample under its record's
    // name, and the next open reads the library whole, without a word.
    ASSERT_TRUE((*opened)->Update("cccccccc", [](Item& it) -> Status {
      it.Name = "renamed";
      return {};
    }));
    auto saved = (*opened)->Save();
    ASSERT_TRUE(saved) << saved.error().Text();
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(warningTexts(**again), std::vector<std::string>{});
    EXPECT_EQ((*again)->Order(), (std::vector<std::string>{"aaaaaaaa", "aaaaaaac", "cccccccc"}));
    EXPECT_EQ((*again)->Get("cccccccc")->Name, "renamed");
    check(**again);
  }
}

TEST_F(StoreDamage, ADamagedDirectoryIsRefusedAsADamagedLibraryThatARepairMayRecover) {
  const std::string whole = *ReadFile(healthyLibrary(path("whole.cwz")));
  std::vector<size_t> records;
  for (const auto& r : recordsOf(path("whole.cwz"))) records.push_back(r.record);
  std::sort(records.begin(), records.end());
  ASSERT_GE(records.size(), 2u);
  const size_t end = whole.size() - 22, dirAt = getLe(whole, end + 16, 4), dirSize = end - dirAt;
  const std::string advice = "它的备份副本，或 ZIP 修复工具（如 zip -FF）也许能找回其中的内容";
  // The directory moved before the entries, its records and end record
  // pointing where they now lie.
  auto directoryFirst = [&](std::string& b) {
    std::string dir = b.substr(dirAt, dirSize), tail = b.substr(end);
    for (const auto& r : recordsIn(b)) putLe(dir, r.record - dirAt + 42, r.header + dirSize, 4);
    putLe(tail, 16, 0, 4);
    b = dir + b.substr(0, dirAt) + tail;
  };
  struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string text;  // after the file's path
    bool damaged;      // and the advice after it
  } const cases[] = {
      {"a record's signature flipped", [&](std::string& b) { b[records[1] + 2] ^= 1; },
       Sprintf(" 是损坏的库文件: 中央目录第 2 个记录（偏移 %d）的签名不对", records[1]), true},
      {"an end record of a split archive", [&](std::string& b) { putLe(b, end + 4, 1, 2); },
       Sprintf(" 是损坏的库文件: ZIP 结尾记录（偏移 %d）记有分卷", end), true},
      {"a directory before the entries", directoryFirst,
       Sprintf(" 是损坏的库文件: 中央目录（偏移 0）在它记录的条目之前：%d 个记录所指的本地头都在它之后（第一个在偏移 %d）",
               records.size(), dirSize),
       true},
      {"no archive at all", [](std::string& b) { b = "not a library"; },
       " 不是有效的 ZIP/CWZ 库文件: 文件末尾的中央目录缺失（文件可能不完整）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("damaged.cwz");
    std::string bytes = whole;
    c.damage(bytes);
    ASSERT_TRUE(WriteFile(file, bytes));
    auto st = Open(file);
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    EXPECT_TRUE(text.starts_with(file + c.text)) << text;
    EXPECT_EQ(text.ends_with("。" + advice), c.damaged) << text;
    EXPECT_EQ(*ReadFile(file), bytes);
  }
}

TEST_F(StoreDamage, EndRecordCountsThatDisagreeOverAWholeDirectoryAreReadAndSavedWhole) {
  const std::string file = healthyLibrary(path("lib.cwz"));
  std::string bytes = *ReadFile(file);
  const size_t end = bytes.size() - 22;
  const uint64_t count = getLe(bytes, end + 10, 2);
  putLe(bytes, end + 8, count - 1, 2);
  ASSERT_TRUE(WriteFile(file, bytes));
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st),
              Contains(Sprintf("ZIP 结尾记录的两个条目数不一致（本卷 %d 个，共 %d 个），中央目录完整，已读取其中的 %d 个条目",
                               count - 1, count, count)));
  EXPECT_EQ((*st)->Order(), std::vector<std::string>(std::begin(kIds), std::end(kIds)));
  ASSERT_TRUE((*st)->Update("bbbbbbbb", [](Item& it) -> Status {
    it.Name = "renamed";
    return {};
  }));
  ASSERT_TRUE((*st)->Save());
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(warningTexts(**again), ::testing::IsEmpty());
  EXPECT_EQ((*again)->Order(), std::vector<std::string>(std::begin(kIds), std::end(kIds)));
  for (const char* id : kIds) EXPECT_EQ((*again)->Get(id)->Samples.size(), 2u) << id;
  EXPECT_EQ((*again)->Get("bbbbbbbb")->Name, "renamed");
}

}  // namespace
}  // namespace cw::library
