// Where a save puts what it keeps of the old file, on the layout's own
// terms and through the store on files whose damage the layout is for.
#include "internal/library/store_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/library/library.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace cw::library::testing;

// The layout's promises, for any input whose records lie after the bytes
// before the archive, the items' entries taken as `items` bytes and `n`
// entries: (1) the spans before the archive come first, in order, and no
// other kept byte lies before an item's entry; (2) every other span is
// written once after the items' entries, but those of dropped records where
// no record that stays has its header (which are at most zeros), in the old
// file's order, what lies between two pieces of a range of the old file
// written as zeros; (3) spans next to each other in the old file that are
// both written lie next to each other, in order, in the new one (the last
// before the archive's start and the first after it aside); (4) every record
// that stays lands where its header lies, and covers what it covered: the
// bytes of the old file up to where it declares (or the directory), and no
// item's entry; (5) the directory lists every record once: the manifest
// first, the kept records that have the name of an item's entry before the
// items' entries, the other kept records after them, each in its order.
void expectPromisesKept(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t prefix,
                        uint64_t end, size_t n, const SaveLayout& l, uint64_t items = 1000) {
  std::set<size_t> stays, dropped;
  for (const auto& r : records)
    for (size_t k = 0; k < spans.size(); k++)
      if (r.at >= spans[k].at && r.at - spans[k].at < spans[k].length) {
        (r.dropped ? dropped : stays).insert(k);
      }
  auto written = [&](size_t k) { return spans[k].at < prefix || stays.contains(k) || !dropped.contains(k); };

  // Where each span lands: the prefix, then the items, then the late pieces.
  std::map<size_t, uint64_t> newAt;
  uint64_t pos = 0;
  std::vector<size_t> wantPrefix;
  for (size_t k = 0; k < spans.size(); k++)
    if (spans[k].at < prefix) wantPrefix.push_back(k);
  EXPECT_EQ(l.prefix, wantPrefix);
  for (size_t k : l.prefix) newAt[k] = pos, pos += spans[k].length;
  const uint64_t itemsEnd = pos + items;
  pos = itemsEnd;
  // The late pieces as ranges of the old file: [old start, old end) and their new start.
  struct range {
    uint64_t from, to, at;
  };
  std::vector<range> ranges;
  for (size_t i = 0; i < l.late.size(); i++) {
    const auto& p = l.late[i];
    EXPECT_GT(p.length, 0u) << "piece " << i;
    EXPECT_TRUE(ranges.empty() || p.at >= ranges.back().to) << "piece " << i << " out of the old file's order";
    if (p.span) {
      const size_t k = *p.span;
      EXPECT_TRUE(written(k) && spans[k].at >= prefix) << "span " << k << " written late";
      EXPECT_EQ(p.at, spans[k].at);
      EXPECT_EQ(p.length, spans[k].length);
      EXPECT_FALSE(newAt.contains(k)) << "span " << k << " twice";
      newAt[k] = pos;
    } else {
      for (size_t k = 0; k < spans.size(); k++)
        if (written(k)) {
          EXPECT_FALSE(spans[k].at < p.at + p.length && p.at < spans[k].at + spans[k].length)
              << "span " << k << " written as zeros";
        }
      EXPECT_FALSE(i > 0 && !l.late[i - 1].span) << "zeros in two pieces";
    }
    if (!ranges.empty() && ranges.back().to == p.at) {
      ranges.back().to += p.length;
    } else {
      EXPECT_TRUE(p.span) << "a range that starts with zeros";
      ranges.push_back({p.at, p.at + p.length, pos});
    }
    pos += p.length;
  }
  for (const auto& r : ranges) EXPECT_LE(r.to, end);
  for (size_t k = 0; k < spans.size(); k++) {
    if (written(k)) {
      EXPECT_TRUE(newAt.contains(k)) << "span " << k << " lost";
    }
    if (k + 1 < spans.size() && newAt.contains(k) && newAt.contains(k + 1) &&
        spans[k].at + spans[k].length == spans[k + 1].at && (spans[k + 1].at < prefix || spans[k].at >= prefix)) {
      EXPECT_EQ(newAt[k] + spans[k].length, newAt[k + 1]) << "spans " << k << " and " << k + 1 << " came apart";
    }
  }

  std::vector<size_t> named, other;
  size_t placed = 0;
  for (size_t i = 0; i < l.records.size(); i++) {
    const auto& p = l.records[i];
    const KeptRef& r = records[p.record];
    ASSERT_FALSE(r.dropped);
    EXPECT_TRUE(i == 0 || l.records[i - 1].record < p.record) << "records out of their order";
    placed++;
    (r.itemName ? named : other).push_back(n + i);
    if (!p.span) {
      for (size_t k = 0; k < spans.size(); k++)
        EXPECT_FALSE(written(k) && r.at >= spans[k].at && r.at - spans[k].at < spans[k].length) << "record " << p.record;
      continue;
    }
    EXPECT_EQ(spans[*p.span].at + p.offset, r.at);
    const uint64_t at = newAt.at(*p.span) + p.offset;
    EXPECT_GE(at, itemsEnd) << "record " << p.record << " lies before an item's entry";
    const auto in = std::find_if(ranges.begin(), ranges.end(), [&](const range& g) { return r.at >= g.from && r.at < g.to; });
    ASSERT_NE(in, ranges.end()) << "record " << p.record;
    EXPECT_EQ(at, in->at + (r.at - in->from));
    EXPECT_LE(std::min(r.declaredEnd, end), in->to) << "record " << p.record << " covers other bytes after the save";
  }
  EXPECT_EQ(placed, size_t(std::count_if(records.begin(), records.end(), [](const KeptRef& r) { return !r.dropped; })));
  std::vector<size_t> directory{0};
  directory.insert(directory.end(), named.begin(), named.end());
  for (size_t e = 1; e < n; e++) directory.push_back(e);
  directory.insert(directory.end(), other.begin(), other.end());
  EXPECT_EQ(l.directory, directory);
}

using Piece = SaveLayout::Piece;

TEST(SaveLayoutTest, PutsTheBytesBeforeTheArchiveFirstAndTheOtherKeptBytesAfterTheItemsInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<KeptSpan> spans;
    std::vector<KeptRef> records;
    std::vector<Piece> late;
    uint64_t prefix = 0;
    std::vector<size_t> before = {};  // the spans written first
  };
  const uint64_t end = 1000;
  const std::optional<size_t> zeros;
  const std::vector<Case> cases = {
      // The record's real header lay 512 bytes before where it points, in
      // the span before it: both stay together.
      {"the bytes between entries and a damaged entry's span, side by side", {{100, 512}, {612, 300}, {920, 10}},
       {{612, 612}}, {{0, 100, 512}, {1, 612, 300}, {2, 920, 10}}},
      {"a record that declares bytes into the next span of its run", {{100, 50}, {150, 50}}, {{100, 180}, {150, 150}},
       {{0, 100, 50}, {1, 150, 50}}},
      {"a record that declares bytes past its run is written with the bytes it covers, as zeros",
       {{0, 40}, {100, 50}, {150, 50}, {400, 8}}, {{100, 260}, {150, 150}},
       {{0, 0, 40}, {1, 100, 50}, {2, 150, 50}, {zeros, 200, 60}, {3, 400, 8}}},
      {"to the end of a run it reaches into", {{0, 40}, {100, 50}, {300, 20}, {320, 30}, {600, 8}},
       {{100, 310}, {300, 300}, {320, 320}},
       {{0, 0, 40}, {1, 100, 50}, {zeros, 150, 150}, {2, 300, 20}, {3, 320, 30}, {4, 600, 8}}},
      {"a size near 2^64 declares bytes to the end of the entries", {{100, 50}, {300, 20}},
       {{100, UINT64_MAX}, {300, 300}}, {{0, 100, 50}, {zeros, 150, 150}, {1, 300, 20}, {zeros, 320, 680}}},
      {"a dropped record's span goes", {{100, 50}, {150, 50}}, {{100, 120, true}, {150, 150}}, {{1, 150, 50}}},
      {"unless a record that stays shares it", {{100, 50}}, {{100, 120, true}, {100, 100}}, {{0, 100, 50}}},
      {"a record inside an entry the items hold has no span", {{100, 50}}, {{30, 30}, {100, 100}}, {{0, 100, 50}}},
      {"a gap after a dropped span stays", {{100, 50}, {150, 7}}, {{100, 149, true}}, {{1, 150, 7}}},
      {"a dropped entry that a kept record covers is zeros", {{100, 50}, {150, 60}, {210, 40}},
       {{100, 230}, {150, 150, true}}, {{0, 100, 50}, {zeros, 150, 60}, {2, 210, 40}}},
      {"the bytes before the archive stay first, though the first entry after them declares bytes past its run",
       {{0, 60}, {60, 40}, {100, 50}, {150, 20}}, {{100, 400}}, {{2, 100, 50}, {3, 150, 20}, {zeros, 170, 230}}, 100,
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SaveLayout l = LayoutSave(c.spans, c.records, c.prefix, end, 3);
    EXPECT_EQ(l.prefix, c.before);
    ASSERT_EQ(l.late.size(), c.late.size());
    for (size_t i = 0; i < c.late.size(); i++) {
      EXPECT_EQ(l.late[i].span, c.late[i].span) << i;
      EXPECT_EQ(l.late[i].at, c.late[i].at) << i;
      EXPECT_EQ(l.late[i].length, c.late[i].length) << i;
    }
    expectPromisesKept(c.spans, c.records, c.prefix, end, 3, l);
  }
}

TEST(SaveLayoutTest, ListsTheManifestFirstAndTheItemsAfterTheKeptRecordsOfTheirNames) {
  // Records 0 and 2 have an item entry's name; 1 and 3 do not; 4 is dropped.
  const std::vector<KeptSpan> spans = {{100, 10}, {110, 10}, {120, 10}, {130, 10}, {140, 10}};
  const std::vector<KeptRef> records = {
      {.at = 100, .declaredEnd = 110, .itemName = true}, {.at = 110, .declaredEnd = 120},
      {.at = 120, .declaredEnd = 130, .itemName = true}, {.at = 130, .declaredEnd = 140},
      {.at = 140, .declaredEnd = 150, .dropped = true, .itemName = true}};
  const SaveLayout l = LayoutSave(spans, records, 0, 1000, 4);
  // The items' entries are 0 (the manifest) to 3, the placed records 4 to 7.
  EXPECT_EQ(l.directory, (std::vector<size_t>{0, 4, 6, 1, 2, 3, 5, 7}));
  expectPromisesKept(spans, records, 0, 1000, 4, l);
}

TEST(SaveLayoutTest, KeepsItsPromisesOnAnyInput) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 3000; round++) {
    std::vector<KeptSpan> spans;
    uint64_t at = rng() % 8;
    const size_t n = rng() % 9;
    for (size_t k = 0; k < n; k++) {
      at += rng() % 3 == 0 ? rng() % 40 : 0;  // mostly next to each other
      const uint64_t len = 1 + rng() % 30;
      spans.push_back({at, len});
      at += len;
    }
    const uint64_t end = at + rng() % 20;
    // Bytes before the archive end where a span starts, before any record.
    uint64_t prefix = 0;
    if (!spans.empty() && rng() % 3 == 0) prefix = spans[rng() % spans.size()].at;
    std::vector<KeptRef> records;
    const size_t m = rng() % 8;
    for (size_t i = 0; i < m; i++) {
      KeptRef r;
      r.at = prefix + rng() % (at + 10 - prefix);
      const int kind = int(rng() % 4);
      r.declaredEnd = kind == 0 ? r.at : kind == 3 ? UINT64_MAX : r.at + rng() % 80;
      r.dropped = rng() % 4 == 0;
      r.itemName = rng() % 3 == 0;
      records.push_back(r);
    }
    const size_t items = 1 + rng() % 4;
    SCOPED_TRACE(round);
    expectPromisesKept(spans, records, prefix, end, items, LayoutSave(spans, records, prefix, end, items));
    if (HasFailure()) return;
  }
}

class SaveLayoutStore : public TempDirTest {};

// The names of a file's central records, in directory order.
std::vector<std::string> recordNames(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& r : recordsOf(file)) out.push_back(r.name);
  return out;
}

std::string metaOf(const std::string& name) { return R"({"id":"","name":")" + name + R"(","icon":"icon.png","threshold":0.7})"; }

TEST_F(SaveLayoutStore, AnEntryDeclaringSizesNearTwoToTheSixtyFourthCoversNoItemAfterASave) {
  // The sample's record declares 2^64-5 stored bytes in a ZIP64 block and
  // a data descriptor, so that its local header is not held to the sizes:
  // it is located, claims every byte up to the directory, and fails its
  // CRC. Last in the file it covers nothing; written anywhere before
  // another item's entries it would take their bytes at the next open.
  std::string zip64("\x01\x00\x08\x00", 4);
  for (int i = 0; i < 8; i++) zip64.push_back(char(((UINT64_MAX - 4) >> (8 * i)) & 0xFF));
  RawRecord bad = record("items/aaaaaaaa/samples/0001.wav", wavBytes({1, 2, 3, 4}));
  bad.flag = 8;
  bad.centralExtra = zip64;
  bad.centralCompressed = 0xFFFFFFFF;
  const std::string file = path("lib.cwz");
  writeRawArchive(file, {record("items/aaaaaaaa/meta.json", metaOf("A")), record("items/aaaaaaaa/icon.png", solidPNG(4, 4, 1, 2, 3)),
                         record("items/bbbbbbbb/meta.json", metaOf("B")),
                         record("items/bbbbbbbb/icon.png", solidPNG(4, 4, 3, 2, 1)), bad});
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ((*st)->Order(), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  for (int save = 0; save < 2; save++) {
    ASSERT_TRUE((*st)->Update("aaaaaaaa", [&](Item& it) -> Status {
      it.Name = "A" + std::to_string(save);
      return {};
    }));
    ASSERT_TRUE((*st)->Save());
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->Order(), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"})) << "save " << save;
    ASSERT_TRUE((*again)->Get("bbbbbbbb"));
    EXPECT_EQ((*again)->Get("bbbbbbbb")->Name, "B");
    st = std::move(again);
  }
}

TEST_F(SaveLayoutStore, ARecordSharingALocalHeaderWithADeletedItemsEntryStays) {
  // Two records name one local header: one of item aaaaaaaa, one of no
  // item. Neither is read; deleting aaaaaaaa takes its record but not the
  // bytes the other one names, nor that record.
  const std::string file = path("lib.cwz");
  std::vector<RawRecord> recs = {record("items/aaaaaaaa/meta.json", metaOf("A")),
                                 record("items/aaaaaaaa/icon.png", solidPNG(4, 4, 1, 2, 3)),
                                 record("items/aaaaaaaa/samples/0001.wav", wavBytes({1, 2, 3})),
                                 record("items/bbbbbbbb/meta.json", metaOf("B"))};
  // The stray record is the sample's, renamed, pointing at its header;
  // first in the directory, so that the sample's record is the one that
  // holds the bytes and the stray one has none of its own.
  RawRecord stray = recs[2];
  stray.name = "notes/kept.bin";
  stray.localAt = build(recs).at[2];
  recs.push_back(stray);
  ASSERT_TRUE(WriteFile(file, build(recs, {4, 0, 1, 2, 3}).zip));

  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*st)->Delete("aaaaaaaa"));
  ASSERT_TRUE((*st)->Save());
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Order(), (std::vector<std::string>{"bbbbbbbb"}));
  EXPECT_THAT(recordNames(file),
              ElementsAre("manifest.json", "items/bbbbbbbb/meta.json", "items/bbbbbbbb/icon.png", "notes/kept.bin"));
  // The bytes it names are still the sample's entry.
  EXPECT_NE(ReadFile(file)->find(wavBytes({1, 2, 3})), std::string::npos);
}

TEST_F(SaveLayoutStore, TheBytesBeforeTheArchiveStayFirstWhenTheEntryAfterThemDeclaresMoreThanItHas) {
  // A library with another one appended: the file reads as the other,
  // whose first entry's record declares 40 bytes more than it has, into the
  // manifest's entry after it. Its bytes lay next to the first library's,
  // and a save put both behind the new manifest: the next open no longer
  // told of the first library, and its bytes were no longer the file's first.
  const std::string old = fixtureLibrary(path("old.cwz"), {{"aaaaaaaa"}, {"bbbbbbbb"}});
  RawRecord readme{.name = "readme.txt", .stored = "read me"};
  readme.centralCompressed = uint32_t(readme.stored.size() + 40);
  const std::string other = build({readme, record("manifest.json", R"({"items":["cccccccc"]})"),
                                   record("items/cccccccc/meta.json", metaOf("C")),
                                   record("items/cccccccc/icon.png", solidPNG(4, 4, 1, 2, 3))})
                                .zip;
  const std::string file = path("lib.cwz");
  ASSERT_TRUE(WriteFile(file, old + other));
  const std::string told = Sprintf("文件开头的 %d 字节不在它的 ZIP 目录里", old.size());
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st), Contains(HasSubstr(told)));
  ASSERT_EQ((*st)->Order(), std::vector<std::string>{"cccccccc"});
  for (int save = 0; save < 2; save++) {
    SCOPED_TRACE(save);
    ASSERT_TRUE((*st)->Update("cccccccc", [&](Item& it) -> Status {
      it.Name = "C" + std::to_string(save);
      return {};
    }));
    ASSERT_TRUE((*st)->Save());
    EXPECT_TRUE(ReadFile(file)->starts_with(old)) << "the first library's bytes are no longer first";
    EXPECT_THAT(recordNames(file), ElementsAre("manifest.json", "items/cccccccc/meta.json", "items/cccccccc/icon.png",
                                               "readme.txt"));
    auto again = Open(file);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_THAT(warningTexts(**again), Contains(HasSubstr(told)));
    EXPECT_EQ((*again)->Get("cccccccc")->Name, "C" + std::to_string(save));
    st = std::move(again);
  }
  // And what the warning says to do gives the first library back.
  ASSERT_TRUE(WriteFile(path("taken.cwz"), ReadFile(file)->substr(0, old.size())));
  auto taken = Open(path("taken.cwz"));
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ((*taken)->Order(), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  EXPECT_THAT(warningTexts(**taken), ::testing::IsEmpty());
}

}  // namespace
}  // namespace cw::library
