// The asset merge: members into classes, renames to unique classes,
// put-down deletions, repeat runs, and the picture pass with its name
// resolution, formats, refresh rule and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <jpeglib.h>

#include "internal/library/library.h"
#include "internal/library/merge.h"
#include "internal/library/pictures.h"
#include "internal/library/presets.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using namespace cw::library::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Encodes a w by h JPEG of one colour in memory. The format is lossy, so tests compare the scaled
// result of these same bytes rather than the colour values.
std::string jpegBytes(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer and may replace it with a larger one while writing, so mem and
  // size are read only after the compression has finished.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row of RGB triples is enough: the picture has a single colour and the same row is written
  // for every line.
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int x = 0; x < w; x++) row[size_t(x) * 3] = r, row[size_t(x) * 3 + 1] = g, row[size_t(x) * 3 + 2] = b;
  // The library advances next_scanline with each row written, which ends the loop after h rows.
  while (c.next_scanline < c.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  // Destroying the compressor does not release the memory buffer; that is left to the caller,
  // after the bytes have been copied out.
  std::free(mem);
  return out;
}

// Fixture with a new store and an empty picture folder for each test. Its helpers add items, write
// picture files, run a merge that is expected to succeed, and look items up by exact name.
class Merge : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    st_ = New(path("lib.cwz"), "t");
    pics_ = path("pics");
    fs::create_directory(pics_);
  }
  // An item with n distinct one-sample WAVs (sample i holds the value base + i).
  std::string add(const std::string& name, int n = 0, std::vector<DisplayHint> hints = {}, int16_t base = 1) {
    Item it;
    it.Name = name;
    it.DisplayHints = std::move(hints);
    std::vector<Bytes> wavs;
    for (int i = 0; i < n; i++) {
      Sample s;
      s.Source = "upload";
      // Lengths 0.5, 1.5, 2.5 and so on differ per sample, so a mix-up of metadata during copying
      // would show.
      s.LenS = 0.5 + i;
      it.Samples.push_back(s);
      wavs.push_back(wavBytes({int16_t(base + i)}));
    }
    auto s = st_->AddItem(&it, "", wavs);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return it.ID;
  }
  // Compares names untrimmed and returns a copy of the first match in library order, so later
  // store changes need a new lookup. A missing name records a failure and yields a blank item
  // instead of stopping the test.
  Item byName(const std::string& name) {
    for (const auto& id : st_->Order()) {
      auto it = st_->Get(id);
      if (it->Name == name) return *it;
    }
    ADD_FAILURE() << "no item " << name;
    return {};
  }
  bool has(const std::string& name) {
    for (const auto& id : st_->Order())
      if (st_->Get(id)->Name == name) return true;
    return false;
  }
  // Replaces a file of the same name. The stream is a temporary, so the file is closed and
  // complete when the statement ends.
  void picture(const std::string& file, const std::string& bytes) {
    std::ofstream(fs::path(pics_) / file, std::ios::binary) << bytes;
  }
  MergeReport merge(const std::string& dir) {
    auto out = MergeRuvadidarAssets(*st_, dir);
    EXPECT_TRUE(out.Err) << out.Err.error().Text();
    return out.Report;
  }
  // Expected pictures go through the same scaling as the merge, so a comparison shows which file
  // was chosen, not whether the scaling itself is right.
  static std::string fit(const std::string& bytes) {
    auto png = ScaleIconFit(bytes);
    EXPECT_TRUE(png);
    return png ? *png : std::string();
  }
  std::shared_ptr<Store> st_;
  std::string pics_;
};

TEST_F(Merge, MemberSamplesMoveIntoTheirClassAndEveryBearerOfTheNameGoes) {
  add("天命泥板-拖动", 2, {}, 100);                 // an earlier namesake: deleted, not copied
  std::string member = add(" 天命泥板-拖动 ", 3, {}, 1);  // the later one wins the name
  add("无关条目", 1);

  auto rep = merge("");
  // A class gets an entry only when one of its members was found, so the other seeded classes do
  // not appear.
  EXPECT_THAT(rep.Merged, ElementsAre(std::pair<const std::string, int64_t>{"同音·泥板/理想国", 3}));
  // Both namesakes are reported, each under its trimmed name.
  EXPECT_THAT(rep.Deleted, ElementsAre("天命泥板-拖动", "天命泥板-拖动"));
  EXPECT_FALSE(st_->Get(member));
  EXPECT_TRUE(has("无关条目"));

  Item cls = byName("同音·泥板/理想国");
  ASSERT_EQ(cls.Samples.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    // The source text keeps the spaces of the later namesake, which shows where the samples came
    // from.
    EXPECT_EQ(cls.Samples[i].Source, "merged: 天命泥板-拖动 ");
    EXPECT_EQ(cls.Samples[i].LenS, 0.5 + double(i));
    EXPECT_FALSE(IsZeroTime(cls.Samples[i].AddedAt));
    // Values 1, 2 and 3 belong to the later item; the earlier namesake's samples would start at
    // 100.
    EXPECT_EQ(cls.SampleWAV(int64_t(i)), wavBytes({int16_t(1 + i)}));
  }
  // The store names the copies' files once saved.
  ASSERT_TRUE(st_->Save());
  // Reads the saved library back, so the check covers the stored files and not just the samples in
  // memory.
  auto reopened = Open(path("lib.cwz"));
  ASSERT_TRUE(reopened);
  for (const auto& id : (*reopened)->Order()) {
    auto it = (*reopened)->Get(id);
    if (it->Name != "同音·泥板/理想国") continue;
    ASSERT_EQ(it->Samples.size(), 3u);
    EXPECT_EQ(it->Samples[2].File, "samples/0003.wav");
    EXPECT_EQ(it->SampleWAV(2), wavBytes({3}));
  }
}

// The two blocks share one store: the item renamed in the first is the existing target in the
// second.
TEST_F(Merge, RenameToUniqueClassOrMergeIntoTheExistingOne) {
  {
    SCOPED_TRACE("no 花瓶 yet: renamed in place");
    std::string id = add("花瓶-拿起", 2);
    auto rep = merge("");
    EXPECT_THAT(rep.Renames, ElementsAre("花瓶-拿起 → 花瓶"));
    auto it = st_->Get(id);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->Name, "花瓶");
    EXPECT_THAT(it->Tags, ElementsAre("大金", "唯一类"));
    EXPECT_EQ(it->Note, "听声鉴宝唯一类（无同音诈骗）");
    ASSERT_EQ(it->DisplayHints.size(), 1u);
    EXPECT_EQ(it->DisplayHints[0].Grid, "2x3");
    EXPECT_EQ(it->DisplayHints[0].Name, "花瓶");
    EXPECT_EQ(it->Samples.size(), 2u);
    // A rename in place removes nothing, so the list of deletions stays empty.
    EXPECT_THAT(rep.Deleted, IsEmpty());
  }
  {
    SCOPED_TRACE("花瓶 exists: samples move into it");
    // Base 50 gives the samples 50 and 51, which sets them apart from the 1 and 2 already in the
    // renamed item.
    std::string pick = add("花瓶-拿起", 2, {}, 50);
    auto rep = merge("");
    EXPECT_THAT(rep.Renames, IsEmpty());
    EXPECT_EQ(rep.Merged.at("花瓶"), 2);
    EXPECT_THAT(rep.Deleted, ElementsAre("花瓶-拿起"));
    EXPECT_FALSE(st_->Get(pick));
    Item vase = byName("花瓶");
    // Two samples from the first block plus two copied ones; the copies are appended, so index 3
    // holds the value 51.
    ASSERT_EQ(vase.Samples.size(), 4u);
    EXPECT_EQ(vase.Samples[3].Source, "merged:花瓶-拿起");
    EXPECT_EQ(vase.SampleWAV(3), wavBytes({51}));
  }
}

TEST_F(Merge, PutDownItemsGoWhateverTheirNameAndARepeatRunChangesNothing) {
  add("琥珀天心-放下", 1);
  add("  某件东西放下了 ", 1);
  add("放下", 0);
  // Has the pick-up word but not the put-down one, and is in none of the tables, so it must
  // survive.
  add("拿起", 1);
  add("金狮子-拖动", 1);
  auto rep = merge("");
  EXPECT_THAT(rep.Deleted, ElementsAre("琥珀天心-放下", "某件东西放下了", "放下"));
  EXPECT_THAT(rep.Renames, ElementsAre("金狮子-拖动 → 金狮雕像"));
  EXPECT_EQ(byName("金狮雕像").DisplayHints.at(0).Grid, "3x2");
  // Five seeded classes, plus the untouched "拿起" and the renamed "金狮雕像", make 7.
  EXPECT_EQ(st_->Len(), 5 + 2);

  // Nothing is left to merge, rename or delete, and seeding again must not add the classes a
  // second time.
  auto again = merge("");
  EXPECT_THAT(again.Merged, IsEmpty());
  EXPECT_THAT(again.Deleted, IsEmpty());
  EXPECT_THAT(again.Renames, IsEmpty());
  EXPECT_EQ(st_->Len(), 7);
}

TEST_F(Merge, PicturesAreFoundByNameAliasBracketsAndUniqueSubstring) {
  const std::string lion = solidPNG(64, 32, 200, 10, 10);
  const std::string dawn = jpegBytes(40, 40, 10, 200, 10);
  const std::string abc = solidPNG(16, 16, 1, 2, 3);
  const std::string vase = solidPNG(10, 30, 9, 9, 9);
  picture("金狮雕像.png", lion);
  picture("黎明.jpg", dawn);
  picture("《黎.png", solidPNG(8, 8, 7, 7, 7));  // makes the substring rule ambiguous for 《黎明》
  picture("abc.png", abc);
  picture("abd.png", solidPNG(16, 16, 4, 5, 6));
  // The upper-case extension checks that extensions are compared without regard to case.
  picture("理想国.PNG", vase);
  picture("x.gif", "GIF89a");
  // A folder whose name looks like a picture. If it were indexed, the item "ab" would match it
  // exactly and the read would fail.
  fs::create_directory(fs::path(pics_) / "ab.png");

  // Found through the alias from "金狮子" to the file stem "金狮雕像".
  std::string lionID = add("金狮子");
  // No exact stem or alias fits, so the brackets come off and "黎明" matches exactly before the
  // substring rule is reached.
  std::string dawnID = add("《黎明》");
  std::string abID = add("ab");       // abc and abd both contain it: no picture
  std::string abcxID = add("abcx");   // only abc is contained in it... and abd is not
  std::string gifID = add("x");
  const std::string placeholder = PlaceholderIcon();

  // The spaces around the folder must be trimmed for the listing to succeed.
  auto rep = merge(" " + pics_ + " ");
  EXPECT_EQ(st_->Get(lionID)->IconPNG(), fit(lion));
  EXPECT_EQ(st_->Get(dawnID)->IconPNG(), fit(dawn));
  EXPECT_EQ(st_->Get(abID)->IconPNG(), placeholder);
  EXPECT_EQ(st_->Get(abcxID)->IconPNG(), fit(abc));
  EXPECT_EQ(st_->Get(gifID)->IconPNG(), placeholder);

  // The class with 天命泥板 / 理想国 finds only the second; its icon follows it.
  Item cls = byName("同音·泥板/理想国");
  EXPECT_EQ(cls.HintIcon(0), "");
  EXPECT_EQ(cls.HintIcon(1), fit(vase));
  // Picture names count from zero, so the second hint gets 01.
  EXPECT_EQ(cls.DisplayHints[1].Icon, "hints/01.png");
  EXPECT_EQ(cls.IconPNG(), fit(vase));
  // 黎明 is also a hint of the large mixed class.
  Item mixed = byName("同音·大框杂项");
  EXPECT_EQ(mixed.HintIcon(2), fit(dawn));
  EXPECT_EQ(mixed.IconPNG(), fit(dawn));
  // One hint picture for 理想国 and one for 黎明.
  EXPECT_EQ(rep.HintIcons, 2);
  EXPECT_EQ(rep.ItemIcons, 5);  // lion, dawn, abcx, two classes

  // With only abc.png left, "ab" gets it.
  fs::remove(fs::path(pics_) / "abd.png");
  merge(pics_);
  EXPECT_EQ(st_->Get(abID)->IconPNG(), fit(abc));
}

// Sorted by file name, a.jpeg comes before a.jpg and a.jpg before a.png, so the PNG is the last to
// claim the stem "a".
TEST_F(Merge, LaterExtensionOfTheSameStemWins) {
  picture("a.jpeg", jpegBytes(8, 8, 255, 0, 0));
  picture("a.jpg", jpegBytes(8, 8, 0, 255, 0));
  const std::string png = solidPNG(8, 8, 0, 0, 255);
  picture("a.png", png);
  std::string id = add("a");
  merge(pics_);
  EXPECT_EQ(st_->Get(id)->IconPNG(), fit(png));
}

TEST_F(Merge, BlankFolderSkipsPictures) {
  // This file would match the item through its alias, so the placeholder icon below proves that
  // the picture pass did not run.
  picture("金狮雕像.png", solidPNG(8, 8, 1, 1, 1));
  std::string id = add("金狮子");
  auto rep = merge(" \t");
  EXPECT_EQ(rep.HintIcons, 0);
  EXPECT_EQ(rep.ItemIcons, 0);
  EXPECT_EQ(st_->Get(id)->IconPNG(), PlaceholderIcon());
}

TEST_F(Merge, RefreshSetsHintPicturesOnlyAndKeepsUnmatchedOnes) {
  // A refresh does not seed, so the classes whose hints it fills have to be created first.
  ASSERT_TRUE(SeedRuvadidarClasses(*st_).Err);
  // Has no hints, yet a picture of the same name exists; a refresh must leave its icon alone.
  std::string plain = add("金狮雕像");
  const std::string first = solidPNG(8, 8, 1, 1, 1);
  picture("天命泥板.png", first);
  picture("理想国.png", first);
  picture("金狮雕像.png", first);
  auto one = RefreshHintIcons(*st_, pics_);
  ASSERT_TRUE(one.Err) << one.Err.error().Text();
  EXPECT_EQ(one.HintIcons, 2);

  // Second folder state: only 天命泥板 changes; 理想国 keeps its picture.
  const std::string second = solidPNG(8, 8, 2, 2, 2);
  fs::remove(fs::path(pics_) / "理想国.png");
  picture("天命泥板.png", second);
  auto two = RefreshHintIcons(*st_, pics_);
  ASSERT_TRUE(two.Err);
  // Counts the pictures found in this run, not all those the hints now hold.
  EXPECT_EQ(two.HintIcons, 1);
  Item cls = byName("同音·泥板/理想国");
  EXPECT_EQ(cls.HintIcon(0), fit(second));
  EXPECT_EQ(cls.HintIcon(1), fit(first));
  // Hint pictures become the item icon in a merge but not in a refresh.
  EXPECT_EQ(cls.IconPNG(), PlaceholderIcon());
  EXPECT_EQ(st_->Get(plain)->IconPNG(), PlaceholderIcon());
}

// The blocks run in order on one store and folder, and later ones rely on the file y.png and the
// items left by earlier ones.
TEST_F(Merge, FolderAndPictureFailures) {
  {
    SCOPED_TRACE("missing folder");
    auto out = MergeRuvadidarAssets(*st_, path("nope"));
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Text(), "读取图片目录: open " + path("nope") + ": no such file or directory");
    EXPECT_EQ(out.Report.HintIcons, 0);
    // An empty folder name is an error for a refresh, while a merge takes it as no picture pass.
    auto refresh = RefreshHintIcons(*st_, "");
    ASSERT_FALSE(refresh.Err);
    EXPECT_THAT(refresh.Err.error().Text(), ::testing::StartsWith("读取图片目录: "));
  }
  // The extension alone gets a file into the index; the content is looked at only when a name asks
  // for it.
  picture("y.png", "this is not a picture");
  std::string y = add("y");
  {
    SCOPED_TRACE("refresh: an item named y has no hints, so nothing asks for y.png");
    auto out = RefreshHintIcons(*st_, pics_);
    EXPECT_TRUE(out.Err);
  }
  {
    SCOPED_TRACE("merge: the item named y asks for it");
    auto out = MergeRuvadidarAssets(*st_, pics_);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Text(), "无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
    EXPECT_EQ(st_->Get(y)->IconPNG(), PlaceholderIcon());
  }
  {
    SCOPED_TRACE("refresh: a hint named y asks for it");
    ASSERT_TRUE(st_->Delete(y));
    // The hint is named y while the item is not, so the lookup comes from the hint alone.
    add("有提示", 0, {{"1x1", "y", ""}});
    auto out = RefreshHintIcons(*st_, pics_);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().Text(), "无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format");
  }
  {
    SCOPED_TRACE("oversized picture");
    fs::remove(fs::path(pics_) / "y.png");
    // One byte over the limit: 8 << 20 is 8388608, and the file has 8388609 bytes.
    picture("y.png", std::string(size_t(kMaxFolderPictureBytes) + 1, 'x'));
    auto out = RefreshHintIcons(*st_, pics_);
    ASSERT_FALSE(out.Err);
    // The size error carries the "read" prefix and the path, unlike the decoding error above,
    // which arises after the file has been read.
    EXPECT_EQ(out.Err.error().Text(),
              "read " + (fs::path(pics_) / "y.png").string() + ": 文件超过上限 8388608 字节");
  }
}

}  // namespace
}  // namespace cw::library
