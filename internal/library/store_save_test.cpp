// Saving copies every entry whose content the store read from its file or
// wrote to it and has not changed since, as it is stored; only new and
// changed content is compressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/format.h"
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
// CRC, sizes and the stored bytes themselves.
struct stored {
  std::string name;
  uint16_t method, flag, madeBy;
  uint32_t dosTime, crc, attr;
  uint64_t size;
  std::string data;
  bool operator==(const stored&) const = default;
};
std::vector<stored> storedEntries(const std::string& file) {
  std::vector<stored> out;
  int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  auto zr = ZipReader::Open(fd, int64_t(fs::file_size(file)));
  EXPECT_TRUE(zr);
  for (const auto& e : (*zr)->Entries()) {
    auto raw = (*zr)->ReadRaw(e, int64_t(1) << 30);
    EXPECT_TRUE(raw) << e.name;
    out.push_back({raw->name.empty() ? e.name : raw->name, raw->method, raw->flag, raw->versionMadeBy, raw->dosTime,
                   raw->crc, raw->externalAttr, raw->size, raw->data});
  }
  ::close(fd);
  return out;
}

// A library of three items (one with hint pictures, one with two samples)
// written as another program would: its own compression and an old time.
std::string foreignLibrary(const std::string& file) {
  const std::string made = file + ".made";
  auto st = New(made, "lib");
  for (const char* name : {"a", "b", "c"}) {
    Item it;
    it.ID = std::string(8, name[0]);
    it.Name = name;
    it.Samples.resize(name[0] == 'c' ? 2 : 1);
    if (name[0] == 'b') it.DisplayHints = {{"2x2", "h", ""}};
    std::vector<Bytes> wavs;
    for (size_t i = 0; i < it.Samples.size(); i++) wavs.push_back(wavBytes({int16_t(name[0]), int16_t(i), 7, 8}));
    EXPECT_TRUE(st->AddItem(&it, solidPNG(8, 8, uint8_t(name[0]), 0, 0), wavs));
    if (name[0] == 'b') {
      EXPECT_TRUE(st->SetHintIcons(it.ID, {solidPNG(4, 4, 9, 9, 9)}));
    }
  }
  EXPECT_TRUE(st->Save());
  std::vector<RawRecord> recs;
  for (const auto& e : readArchive(made)) recs.push_back(record(e.name, e.data));
  writeRawArchive(file, recs);
  fs::remove(made);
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
  // Another file put in its place, and the same file written over in
  // place: a save writes the store's content all the same, compressing
  // whatever it can no longer find as it was.
  struct {
    const char* what;
    std::function<void(const std::string& file)> meddle;
    size_t compressed;  // of the 12 entries
  } cases[] = {
      {"replaced",
       [&](const std::string& file) {
         std::ofstream(path("other.cwz")) << "other";
         fs::rename(path("other.cwz"), file);
       },
       12},
      {"written over in place",
       [&](const std::string& file) {
         const auto size = fs::file_size(file);
         int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, std::string(size / 2, 'x').data(), size / 2, off_t(size / 4)), ssize_t(size / 2));
         ::close(fd);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = foreignLibrary(path("lib.cwz"));
    auto st = Open(file);
    ASSERT_TRUE(st);
    c.meddle(file);
    ASSERT_TRUE((*st)->Save());
    const auto compressed = StoreAccess::Compressed(**st);
    if (c.compressed) {
      EXPECT_EQ(compressed.size(), c.compressed);
    } else {
      EXPECT_THAT(compressed.size(), ::testing::AllOf(::testing::Gt(0u), ::testing::Lt(12u)));
    }
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->Warnings().empty());
    for (const auto& id : (*st)->Order()) {
      auto x = (*st)->Get(id), y = (*again)->Get(id);
      ASSERT_TRUE(y);
      EXPECT_EQ(y->IconPNG(), x->IconPNG());
      for (size_t i = 0; i < x->Samples.size(); i++) EXPECT_EQ(y->SampleWAV(int64_t(i)), x->SampleWAV(int64_t(i)));
    }
  }
}

}  // namespace
}  // namespace cw::library
