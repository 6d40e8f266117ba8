// Saving copies every entry whose content the store read from its file or
// wrote to it and has not changed since, as it is stored; only new and
// changed content is compressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/records_json.h"
#include "internal/library/store_internal.h"
#include "internal/library/test_util.h"
#include "internal/library/zip_archive.h"

namespace cw::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace cw::library::testing;

class StoreSave : public TempDirTest {};

// Every entry of an archive as stored: name, method, time, attributes,
// CRC, sizes and the stored bytes themselves; whole is the entry byte for
// byte, its central record (less the offset of its local header) and its
// bytes in the file.
struct stored {
  std::string name;
  uint16_t method, flag, madeBy;
  uint32_t dosTime, crc, attr;
  uint64_t size;
  std::string data;
  std::string whole;
  bool operator==(const stored& o) const {
    return std::tie(name, method, flag, madeBy, dosTime, crc, attr, size, data) ==
           std::tie(o.name, o.method, o.flag, o.madeBy, o.dosTime, o.crc, o.attr, o.size, o.data);
  }
};
std::vector<stored> storedEntries(const std::string& file) {
  std::vector<stored> out;
  for (const auto& r : recordsOf(file))
    out.push_back({r.name, r.method, r.flag, r.madeBy, r.dosTime, r.crc, r.attr, r.size, r.stored, r.whole});
  return out;
}

// A library of three items (one with hint pictures, one with two samples)
// written as another program would: its own compression and an old time.
std::string foreignLibrary(const std::string& file) {
  fixtureLibrary(file, {{"aaaaaaaa", 1}, {"bbbbbbbb", 1, true}, {"cccccccc", 2}});
  rewriteByHand(file);
  return file;
}

TEST_F(StoreSave, AnUnchangedLibraryIsWrittenAsItWasStored) {
  const std::string file = foreignLibrary(path("lib.cwz"));
  const auto before = storedEntries(file);
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->Warnings().empty());
  ASSERT_TRUE((*st)->Save());
  EXPECT_THAT(StoreAccess::Compressed(**st), IsEmpty());
  // The same entries in the same order, each with its stored bytes, time,
  // method, attributes and CRC; compressed again they would differ.
  const auto after = storedEntries(file);
  EXPECT_EQ(after, before);
  for (const auto& e : after) {
    auto again = Compress(e.name, readArchive(file)[size_t(&e - after.data())].data);
    ASSERT_TRUE(again);
    EXPECT_NE(again->data, e.data) << e.name << ": the test cannot tell a copy from a new compression";
  }
  // Saved again, by this store and by a fresh one: the very same file.
  const std::string bytes = *ReadFile(file);
  ASSERT_TRUE((*st)->Save());
  auto fresh = Open(file);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Save());
  EXPECT_EQ(*ReadFile(file), bytes);
}

TEST_F(StoreSave, OnlyNewAndChangedContentIsCompressed) {
  const std::string file = foreignLibrary(path("lib.cwz"));
  auto opened = Open(file);
  ASSERT_TRUE(opened);
  Store& st = **opened;
  const std::string newWav = wavBytes({42, 43});
  struct {
    const char* what;
    std::function<bool()> change;
    std::vector<std::string> compressed;
  } cases[] = {
      {"nothing", [] { return true; }, {}},
      {"a name",
       [&] {
         return st.Update("bbbbbbbb", [](Item& it) -> Status {
                    it.Name = "renamed";
                    return {};
                  })
             .has_value();
       },
       {"items/bbbbbbbb/meta.json"}},
      {"a new sample",
       [&] { return st.AddSample("cccccccc", newWav, Sample{}).has_value(); },
       {"items/cccccccc/meta.json", "items/cccccccc/samples/0003.wav"}},
      {"a sample less (the others renamed)",
       [&] { return st.DeleteSample("cccccccc", 0).has_value(); },
       {"items/cccccccc/meta.json"}},
      {"an icon",
       [&] { return st.SetIcon("aaaaaaaa", solidPNG(8, 8, 1, 1, 1)).has_value(); },
       {"items/aaaaaaaa/meta.json", "items/aaaaaaaa/icon.png"}},
      {"an item less", [&] { return st.Delete("bbbbbbbb").has_value(); }, {"manifest.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = storedEntries(file);
    ASSERT_TRUE(c.change());
    ASSERT_TRUE(st.Save());
    EXPECT_EQ(StoreAccess::Compressed(st), c.compressed);
    // Every other entry is the one stored before, under its name now.
    const auto after = storedEntries(file);
    for (const auto& e : after) {
      if (std::find(c.compressed.begin(), c.compressed.end(), e.name) != c.compressed.end()) continue;
      EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                              [&](const stored& b) { return b.data == e.data && b.crc == e.crc && b.dosTime == e.dosTime; }))
          << e.name << " was not copied";
    }
    // And the file holds what the store holds.
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->Warnings().empty());
    EXPECT_EQ((*again)->Order(), st.Order());
    for (const auto& id : st.Order()) {
      auto x = st.Get(id), y = (*again)->Get(id);
      EXPECT_EQ(y->Name, x->Name);
      EXPECT_EQ(y->IconPNG(), x->IconPNG());
      ASSERT_EQ(y->Samples.size(), x->Samples.size());
      for (size_t i = 0; i < x->Samples.size(); i++) EXPECT_EQ(y->SampleWAV(int64_t(i)), x->SampleWAV(int64_t(i)));
      for (size_t i = 0; i < x->DisplayHints.size(); i++) EXPECT_EQ(y->HintIcon(int64_t(i)), x->HintIcon(int64_t(i)));
    }
  }
  EXPECT_EQ(st.Get("cccccccc")->SampleWAV(1), newWav);

  // A new library: everything is compressed once, then copied.
  auto made = New(path("new.cwz"), "n");
  Item it;
  it.Name = "x";
  it.Samples.resize(1);
  ASSERT_TRUE(made->AddItem(&it, "", {wavBytes({1})}));
  ASSERT_TRUE(made->Save());
  EXPECT_THAT(StoreAccess::Compressed(*made),
              ElementsAre("manifest.json", "items/" + it.ID + "/meta.json", "items/" + it.ID + "/icon.png",
                          "items/" + it.ID + "/samples/0001.wav"));
  ASSERT_TRUE(made->Save());
  EXPECT_THAT(StoreAccess::Compressed(*made), IsEmpty());
}

TEST_F(StoreSave, ASaveAfterAFailedSaveWritesTheChange) {
  using Fault = cw::testing::FailingFileCalls::Fault;
  for (Fault f : {Fault::FullDisk, Fault::Sync, Fault::Move}) {
    SCOPED_TRACE(cw::testing::FaultName(f));
    const std::string file = foreignLibrary(path("lib.cwz"));
    auto st = Open(file);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Update("aaaaaaaa", [](Item& it) -> Status {
      it.Name = "changed";
      return {};
    }));
    const std::string before = *ReadFile(file);
    EXPECT_FALSE(cw::testing::WithFault(f, dir_, [&](FileCalls& calls) { return StoreAccess::Save(**st, calls); }));
    EXPECT_EQ(*ReadFile(file), before);
    EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));
    ASSERT_TRUE((*st)->Save());
    EXPECT_THAT(StoreAccess::Compressed(**st), ElementsAre("items/aaaaaaaa/meta.json"));
    auto again = Open(file);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Get("aaaaaaaa")->Name, "changed");
    EXPECT_EQ((*again)->Get("cccccccc")->SampleWAV(1), (*st)->Get("cccccccc")->SampleWAV(1));
  }
}

TEST_F(StoreSave, AFileChangedUnderTheStoreIsNotCopiedFrom) {
  // Another file put in its place, the file removed, or the same file
  // written over in place: a save refuses, and writes nothing, whenever the
  // file at the path is no longer the one the store read (its device,
  // inode, size and time). Only a change that keeps all four (the file's
  // time put back) goes unseen: the save then writes the store's content
  // all the same, compressing whatever it can no longer find as it was.
  const std::string replaced = "在本进程读入或上次保存之后被另一个程序替换了；为了不覆盖那个程序写入的内容，"
                               "这次修改没有写入音效库文件。请重新启动这个进程，它会重新读入音效库";
  const std::string removed = "在本进程读入或上次保存之后被另一个程序删除或移走了；这次修改没有写入音效库文件。"
                              "请重新启动这个进程，它会重新打开音效库";
  auto inPlace = [](const std::string& file) {
    const auto size = fs::file_size(file);
    overwriteKeepingTime(file, off_t(size / 4), std::string(size / 2, 'x'));
  };
  struct {
    const char* what;
    std::function<void(const std::string& file)> meddle;
    std::string refusal;  // after the path; "" for a save that goes on
  } cases[] = {
      {"replaced",
       [&](const std::string& file) {
         std::ofstream(path("other.cwz")) << "other";
         fs::rename(path("other.cwz"), file);
       },
       replaced},
      {"removed", [](const std::string& file) { fs::remove(file); }, removed},
      {"written over in place",
       [&](const std::string& file) {
         struct stat sb {};
         ASSERT_EQ(::stat(file.c_str(), &sb), 0);
         inPlace(file);
         // The clock moved on since the store read it.
         const struct timespec later[2] = {sb.st_atim, {sb.st_mtim.tv_sec + 1, sb.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
       },
       replaced},
      {"written over in place, its time put back", inPlace, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = foreignLibrary(path("lib.cwz"));
    auto st = Open(file);
    ASSERT_TRUE(st);
    c.meddle(file);
    const std::optional<std::string> meddled = fs::exists(file) ? ReadFile(file).value_or("") : std::optional<std::string>();
    ASSERT_TRUE((*st)->Update("aaaaaaaa", [](Item& it) -> Status {
      it.Name = "changed";
      return {};
    }));
    if (!c.refusal.empty()) {
      // Twice: a refused save leaves the store as it was, and nothing is
      // written until it reads the library again.
      for (int save = 0; save < 2; save++) {
        auto s = (*st)->Save();
        ASSERT_FALSE(s);
        EXPECT_TRUE(Is(s.error(), ErrLibraryReplaced()));
        EXPECT_EQ(s.error().Text(), "音效库文件 " + file + " " + c.refusal);
        EXPECT_EQ(fs::exists(file) ? ReadFile(file).value_or("") : std::optional<std::string>(), meddled);
        EXPECT_EQ(listDir(dir_), meddled ? std::vector<std::string>{"lib.cwz"} : std::vector<std::string>{})
            << "a temporary file was left";
      }
      EXPECT_EQ((*st)->Get("aaaaaaaa")->Name, "changed");
      fs::remove(file);
      continue;
    }
    ASSERT_TRUE((*st)->Save());
    EXPECT_THAT(StoreAccess::Compressed(**st).size(), ::testing::AllOf(::testing::Gt(0u), ::testing::Lt(12u)));
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->Warnings().empty());
    EXPECT_EQ((*again)->Get("aaaaaaaa")->Name, "changed");
    for (const auto& id : (*st)->Order()) {
      auto x = (*st)->Get(id), y = (*again)->Get(id);
      ASSERT_TRUE(y);
      EXPECT_EQ(y->IconPNG(), x->IconPNG());
      for (size_t i = 0; i < x->Samples.size(); i++) EXPECT_EQ(y->SampleWAV(int64_t(i)), x->SampleWAV(int64_t(i)));
    }
    // What it wrote is the file it checks for now.
    ASSERT_TRUE((*st)->Save());
  }
}

TEST_F(StoreSave, AFileReplacedWhileASaveIsWrittenIsNotWrittenOver) {
  // As a save of a large library takes seconds: another writer (a second
  // store of the same file) saves after the first store checked the file
  // and began to write, and before its new file takes the name. The check
  // right before the rename refuses the first save: the second one's
  // file stays, and the first one's temporary file goes.
  struct secondWriterBeforeTheRename : FileCalls {
    std::function<void()> inBetween;
    int Close(int fd) override {
      if (inBetween) std::exchange(inBetween, nullptr)();
      return FileCalls::Close(fd);
    }
  };
  const std::string file = foreignLibrary(path("lib.cwz"));
  auto first = Open(file);
  auto second = Open(file);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Delete("cccccccc"));
  Item it;
  it.Name = "second's";
  ASSERT_TRUE((*second)->AddItem(&it, "", {}));
  secondWriterBeforeTheRename calls;
  calls.inBetween = [&] { ASSERT_TRUE((*second)->Save()); };
  auto s = StoreAccess::Save(**first, calls);
  ASSERT_FALSE(s);
  EXPECT_FALSE(calls.inBetween) << "the second writer never ran";
  EXPECT_TRUE(Is(s.error(), ErrLibraryReplaced()));
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("音效库文件 " + file + " 在本进程读入或上次保存之后被另一个程序替换了"));
  EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));
  auto now = Open(file);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ((*now)->Order(), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "cccccccc", it.ID}));
  // The first store writes nothing more; the second goes on saving.
  EXPECT_FALSE((*first)->Save());
  ASSERT_TRUE((*second)->Delete("aaaaaaaa"));
  ASSERT_TRUE((*second)->Save());
  EXPECT_EQ((*Open(file))->Len(), 3);
}

// A library of two items written as another program would; the first has
// three samples, and damage changes the record of its second.
std::string damagedLibrary(const std::string& file, const std::function<void(RawRecord&)>& damage) {
  fixtureLibrary(file, {{"aaaaaaaa", 3}, {"bbbbbbbb", 1}});
  rewriteByHand(file, [&](RawRecord& r) {
    if (r.name == "items/aaaaaaaa/samples/0002.wav") damage(r);
  });
  return file;
}

std::optional<stored> storedEntry(const std::string& file, const std::string& name) {
  for (auto& e : storedEntries(file))
    if (e.name == name) return e;
  return std::nullopt;
}

// The entry of the name byte for byte; "" when the archive has none.
std::string wholeOf(const std::string& file, const std::string& name) {
  auto e = storedEntry(file, name);
  return e ? e->whole : "";
}

std::vector<std::string> entryNames(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& e : storedEntries(file)) out.push_back(e.name);
  return out;
}

// The record of the sample file in item id's meta.json, as JSON.
std::optional<std::string> recordIn(const std::string& zip, const std::string& id, const std::string& file) {
  int fd = ::open(zip.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  auto zr = ZipReader::Open(fd, int64_t(fs::file_size(zip)));
  EXPECT_TRUE(zr);
  std::optional<std::string> out;
  for (const auto& e : (*zr)->Entries()) {
    if (e.name != "items/" + id + "/meta.json") continue;
    auto b = (*zr)->Read(e, 1 << 20);
    Item doc, one;
    EXPECT_TRUE(b && decodeItem(*b, &doc));
    for (const auto& s : doc.Samples)
      if (s.File == file) one.Samples = {s};
    if (!one.Samples.empty()) out = *encodeItem(one);
  }
  ::close(fd);
  return out;
}

TEST_F(StoreSave, ASampleEntryWithoutContentIsKeptAsItIsStored) {
  // A sample entry of 0 bytes (both its headers say so) used to make every
  // later save fail with "条目 … 的样本 … 数据缺失"; one whose content cannot
  // be read was dropped by the next save, for good, with its record. The
  // item leaves such a sample out, as the index does, and a save of other
  // changes writes back its entry as it is stored and its record.
  struct {
    const char* what;
    std::function<std::string()> make;
    std::string id, other, file;  // the item, another item, the sample's entry in the item
    std::vector<std::string> warnings;
  } cases[] = {
      {"a sample of 0 bytes, the item's last",
       [&] { return testdataCopy("library/library-empty-sample-referenced.cwz", path("lib.cwz")); }, "db2daec6",
       "4582860b", "samples/0002.wav", {"db2daec6: 样本文件为空: samples/0002.wav"}},
      {"a sample whose CRC is not its content's, before another",
       [&] { return damagedLibrary(path("lib.cwz"), [](RawRecord& r) { r.crc ^= 1; }); }, "aaaaaaaa", "bbbbbbbb",
       "samples/0002.wav",
       {"aaaaaaaa: 读取 items/aaaaaaaa/samples/0002.wav: zip: checksum error",
        "aaaaaaaa: 样本文件缺失: samples/0002.wav"}},
      {"a sample whose stream is corrupt",
       [&] { return damagedLibrary(path("lib.cwz"), [](RawRecord& r) { r.stored = std::string(40, '\xff'); }); },
       "aaaaaaaa", "bbbbbbbb", "samples/0002.wav",
       {"aaaaaaaa: 读取 items/aaaaaaaa/samples/0002.wav: flate: corrupt input",
        "aaaaaaaa: 样本文件缺失: samples/0002.wav"}},
      {"an encrypted sample", [&] { return damagedLibrary(path("lib.cwz"), [](RawRecord& r) { r.flag |= 1; }); },
       "aaaaaaaa", "bbbbbbbb", "samples/0002.wav",
       {"aaaaaaaa: 打开 items/aaaaaaaa/samples/0002.wav: zip: encrypted entry",
        "aaaaaaaa: 样本文件缺失: samples/0002.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.make();
    const std::string entry = "items/" + c.id + "/" + c.file;
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    const auto names = sorted(entryNames(file));
    const auto damaged = storedEntry(file, entry);
    ASSERT_TRUE(damaged);
    const auto before = recordIn(file, c.id, c.file);
    ASSERT_TRUE(before);
    auto opened = Open(file);
    ASSERT_TRUE(opened) << opened.error().Text();
    Store& st = **opened;
    for (const auto& w : c.warnings) EXPECT_THAT(warningTexts(st), ::testing::Contains(w));
    const auto item = st.Get(c.id);
    ASSERT_TRUE(item);
    for (const auto& s : item->Samples) EXPECT_NE(s.File, c.file);

    // Another item renamed and saved: every entry stays, the damaged one
    // exactly as it was stored, and its record too.
    ASSERT_TRUE(st.Update(c.other, [](Item& it) -> Status {
      it.Name = "renamed";
      return {};
    }));
    auto saved = st.Save();
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(sorted(entryNames(file)), names);
    EXPECT_EQ(wholeOf(file, entry), damaged->whole);
    EXPECT_EQ(recordIn(file, c.id, c.file), before);
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    for (const auto& w : c.warnings) EXPECT_THAT(warningTexts(**again), ::testing::Contains(w));
    EXPECT_EQ((*again)->Get(c.other)->Name, "renamed");
    for (const auto& id : st.Order()) {
      auto x = st.Get(id), y = (*again)->Get(id);
      ASSERT_TRUE(y) << id;
      ASSERT_EQ(y->Samples.size(), x->Samples.size()) << id;
      for (size_t i = 0; i < x->Samples.size(); i++) EXPECT_EQ(y->SampleWAV(int64_t(i)), x->SampleWAV(int64_t(i)));
    }

    // A copy put in the file's place (its bytes, another file) refuses the
    // save and stays as it is; with the file put back, so it is when the
    // item gains a sample (which takes no name the kept entry holds).
    fs::rename(file, file + ".aside");
    fs::copy_file(file + ".aside", file);
    ASSERT_TRUE(st.AddSample(c.id, wavBytes({9, 9}), Sample{}));
    auto refused = st.Save();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrLibraryReplaced())) << refused.error().Text();
    EXPECT_EQ(ReadFile(file).value_or(""), ReadFile(file + ".aside").value_or("-"));
    fs::rename(file + ".aside", file);
    ASSERT_TRUE(st.Save());
    auto grown = sorted(entryNames(file));
    EXPECT_EQ(grown.size(), names.size() + 1);
    EXPECT_TRUE(std::includes(grown.begin(), grown.end(), names.begin(), names.end()));
    EXPECT_EQ(wholeOf(file, entry), damaged->whole);
    auto more = Open(file);
    ASSERT_TRUE(more) << more.error().Text();
    EXPECT_EQ((*more)->Get(c.id)->Samples.size(), st.Get(c.id)->Samples.size());
    EXPECT_EQ((*more)->Get(c.id)->Samples.back().Source, "upload");

    // The item deleted, its kept entry goes with it.
    ASSERT_TRUE(st.Delete(c.id));
    ASSERT_TRUE(st.Save());
    for (const auto& n : entryNames(file)) EXPECT_FALSE(HasPrefix(n, "items/" + c.id + "/")) << n;
  }
}

TEST_F(StoreSave, ASaveBeyondItsCompressionWindowWritesEveryEntryInOrder) {
  // New content is compressed ahead of the writer by a bounded amount; an
  // entry larger than that bound goes alone, and the rest follow in order.
  auto st = New(path("big.cwz"), "big");
  const size_t sizes[] = {100, kSaveAheadBytes + 1, kSaveAheadBytes / 2, 7, kSaveAheadBytes / 2, kSaveAheadBytes / 3};
  for (size_t k = 0; k < std::size(sizes); k++) {
    Item it;
    it.Name = Sprintf("item %d", k);
    it.Samples.resize(1);
    Bytes wav(sizes[k], '\0');
    wav[0] = char(k + 1);
    ASSERT_TRUE(st->AddItem(&it, "", {wav}));
  }
  ASSERT_TRUE(st->Save());
  std::vector<std::string> expected = {"manifest.json"};
  for (const auto& id : st->Order())
    for (const char* e : {"/meta.json", "/icon.png", "/samples/0001.wav"}) expected.push_back("items/" + id + e);
  EXPECT_EQ(StoreAccess::Compressed(*st), expected);
  EXPECT_EQ(entryNames(path("big.cwz")), expected);
  auto again = Open(path("big.cwz"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Warnings().empty());
  for (const auto& id : st->Order()) EXPECT_EQ((*again)->Get(id)->SampleWAV(0), st->Get(id)->SampleWAV(0)) << id;
}

}  // namespace
}  // namespace cw::library
