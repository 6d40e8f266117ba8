// Where a save puts what it keeps of the old file, on the layout's own
// terms and through the store on files whose damage the layout is for.
#include "internal/library/store_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/base/files.h"
#include "internal/library/library.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace cw::library::testing;

// The layout's promises, for any input: (1) every span is written once,
// before the items' entries or inside one range written after them, but
// those of dropped records where no record that stays has its header (they
// may still lie in a range written after, as bytes a record there covers),
// each place in the order of the old file; (2) spans next to each other in
// the old file that are both written lie next to each other, in order, in
// the new one; (3) no record of the spans written before the items'
// entries declares bytes past its run there, and none of a range written
// after declares bytes past its range unless the range ends where the old
// file's entries did: what a record covers is what it covered. The items'
// entries are taken as `items` bytes.
void expectPromisesKept(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t end,
                        const SaveLayout& l, uint64_t items = 1000) {
  std::set<size_t> stays, dropped;
  for (const auto& r : records)
    for (size_t k = 0; k < spans.size(); k++)
      if (r.at >= spans[k].at && r.at - spans[k].at < spans[k].length) {
        (r.dropped ? dropped : stays).insert(k);
      }
  auto rangeOf = [&](size_t k) -> std::optional<size_t> {
    for (size_t i = 0; i < l.after.size(); i++)
      if (spans[k].at >= l.after[i].at && spans[k].at + spans[k].length <= l.after[i].at + l.after[i].length) return i;
    return std::nullopt;
  };
  for (size_t i = 1; i < l.after.size(); i++)
    EXPECT_LT(l.after[i - 1].at + l.after[i - 1].length, l.after[i].at) << "ranges " << i - 1 << " and " << i;
  EXPECT_TRUE(std::is_sorted(l.before.begin(), l.before.end()));
  for (size_t k = 0; k < spans.size(); k++) {
    const bool before = std::count(l.before.begin(), l.before.end(), k) > 0;
    const bool after = rangeOf(k).has_value();
    EXPECT_FALSE(before && after) << "span " << k << " twice";
    if (stays.contains(k) || !dropped.contains(k)) {
      EXPECT_TRUE(before || after) << "span " << k << " lost";
    } else {
      EXPECT_FALSE(before) << "dropped span " << k << " written";
    }
  }
  for (const auto& r : l.after) EXPECT_LE(r.at + r.length, std::max(end, spans.empty() ? 0 : spans.back().at + spans.back().length));

  std::map<size_t, uint64_t> newAt;
  uint64_t pos = 0;
  for (size_t k : l.before) newAt[k] = pos, pos += spans[k].length;
  const uint64_t itemsAt = pos;
  pos += items;
  std::vector<uint64_t> rangeAt;
  for (const auto& r : l.after) rangeAt.push_back(pos), pos += r.length;
  for (size_t k = 0; k < spans.size(); k++) {
    auto i = rangeOf(k);
    // A dropped span inside a range is only bytes that a record there covers.
    if (i && (stays.contains(k) || !dropped.contains(k))) newAt[k] = rangeAt[*i] + (spans[k].at - l.after[*i].at);
  }
  for (size_t k = 0; k + 1 < spans.size(); k++)
    if (newAt.contains(k) && newAt.contains(k + 1) && spans[k].at + spans[k].length == spans[k + 1].at) {
      EXPECT_EQ(newAt[k] + spans[k].length, newAt[k + 1]) << "spans " << k << " and " << k + 1 << " came apart";
    }

  size_t placed = 0;
  for (const auto& p : l.records) {
    const KeptRef& r = records[p.record];
    ASSERT_FALSE(r.dropped);
    placed++;
    if (!p.span) {
      for (const auto& s : spans) EXPECT_FALSE(r.at >= s.at && r.at - s.at < s.length) << "record " << p.record;
      continue;
    }
    EXPECT_EQ(spans[*p.span].at + p.offset, r.at);
    const uint64_t at = newAt.at(*p.span) + p.offset;
    const uint64_t declared = r.declaredEnd - r.at;
    if (auto i = rangeOf(*p.span)) {
      const uint64_t rangeEnd = l.after[*i].at + l.after[*i].length;
      if (rangeEnd < end) {
        EXPECT_LE(r.declaredEnd, rangeEnd) << "record " << p.record << " covers other bytes after the save";
      }
    } else if (at < itemsAt) {
      EXPECT_LE(declared, itemsAt - at) << "record " << p.record << " covers the items' entries";
    }
  }
  EXPECT_EQ(placed, size_t(std::count_if(records.begin(), records.end(), [](const KeptRef& r) { return !r.dropped; })));
}

TEST(SaveLayoutTest, KeepsTheOldFilesOrderAndMovesOnlyRunsThatReachPastThemselves) {
  struct Case {
    const char* what;
    std::vector<KeptSpan> spans;
    std::vector<KeptRef> records;
    std::vector<size_t> before;
    std::vector<KeptSpan> after;
  };
  const uint64_t end = 1000;
  const std::vector<Case> cases = {
      // The record's real header lay 512 bytes before where it points, in
      // the span before it: both stay together.
      {"the bytes between entries and a damaged entry's span, side by side", {{100, 512}, {612, 300}, {920, 10}},
       {{612, 612}}, {0, 1, 2}, {}},
      {"a record that declares bytes into the next span of its run", {{100, 50}, {150, 50}}, {{100, 180}, {150, 150}},
       {0, 1}, {}},
      {"a record that declares bytes past its run goes after the items' entries with what it covers",
       {{0, 40}, {100, 50}, {150, 50}, {400, 8}}, {{100, 260}, {150, 150}}, {0, 3}, {{100, 160}}},
      {"to the end of a run it reaches into", {{0, 40}, {100, 50}, {300, 20}, {320, 30}, {600, 8}},
       {{100, 310}, {300, 300}, {320, 320}}, {0, 4}, {{100, 250}}},
      {"a size near 2^64 declares bytes to the end of the entries", {{100, 50}, {300, 20}},
       {{100, UINT64_MAX}, {300, 300}}, {}, {{100, 900}}},
      {"a dropped record's span goes", {{100, 50}, {150, 50}}, {{100, 120, true}, {150, 150}}, {1}, {}},
      {"unless a record that stays shares it", {{100, 50}}, {{100, 120, true}, {100, 100}}, {0}, {}},
      {"a record inside an entry the items hold has no span", {{100, 50}}, {{30, 30}, {100, 100}}, {0}, {}},
      {"a gap after a dropped span stays", {{100, 50}, {150, 7}}, {{100, 149, true}}, {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SaveLayout l = LayoutSave(c.spans, c.records, end);
    EXPECT_EQ(l.before, c.before);
    ASSERT_EQ(l.after.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); i++) {
      EXPECT_EQ(l.after[i].at, c.after[i].at) << i;
      EXPECT_EQ(l.after[i].length, c.after[i].length) << i;
    }
    expectPromisesKept(c.spans, c.records, end, l);
  }
}

TEST(SaveLayoutTest, KeepsItsPromisesOnAnyInput) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 2000; round++) {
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
    std::vector<KeptRef> records;
    const size_t m = rng() % 8;
    for (size_t i = 0; i < m; i++) {
      KeptRef r;
      r.at = rng() % (at + 10);
      const int kind = int(rng() % 4);
      r.declaredEnd = kind == 0 ? r.at : kind == 3 ? UINT64_MAX : r.at + rng() % 80;
      r.dropped = rng() % 4 == 0;
      records.push_back(r);
    }
    SCOPED_TRACE(round);
    expectPromisesKept(spans, records, end, LayoutSave(spans, records, end));
    if (HasFailure()) return;
  }
}

class SaveLayoutStore : public TempDirTest {};

// The names of a file's central records, in directory order.
std::vector<std::string> recordNames(const std::string& file) {
  std::vector<std::string> out;
  int fd = ::open(file.c_str(), O_RDONLY);
  auto zr = ZipReader::Open(fd, int64_t(fs::file_size(file)));
  EXPECT_TRUE(zr) << zr.error().Text();
  if (zr)
    for (const auto& e : (*zr)->Entries()) out.push_back(e.name);
  ::close(fd);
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
  writeRawArchive(file, {record("items/aaaaaaaa/meta.json", metaOf("A")), record("items/aaaaaaaa/icon.png", solidPNG(4, 4, 1, 2, 3)),
                         record("items/aaaaaaaa/samples/0001.wav", wavBytes({1, 2, 3})),
                         record("items/bbbbbbbb/meta.json", metaOf("B"))});
  // The stray record is the sample's, renamed, pointing at its header.
  std::string b = *ReadFile(file);
  const size_t cd = b.find("PK\x01\x02");
  const size_t rec = b.find("items/aaaaaaaa/samples/0001.wav", cd) - 46;
  std::string stray = b.substr(rec, 46) + "notes/kept.bin";
  stray[28] = char(14), stray[29] = 0;
  const size_t end = b.find("PK\x05\x06");
  std::string eocd = b.substr(end);
  const uint32_t count = uint8_t(eocd[10]) + 1, size = uint32_t(end - cd + stray.size());
  eocd[8] = eocd[10] = char(count);
  for (int i = 0; i < 4; i++) eocd[12 + size_t(i)] = char((size >> (8 * i)) & 0xFF);
  // First in the directory: the sample's record is the one that holds the
  // bytes, and the stray one has none of its own.
  b = b.substr(0, cd) + stray + b.substr(cd, end - cd) + eocd;
  ASSERT_TRUE(WriteFile(file, b));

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

}  // namespace
}  // namespace cw::library
