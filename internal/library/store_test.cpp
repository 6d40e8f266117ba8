// Store operations: ids and defaults, hint normalisation and pictures,
// sample changes, copies, labels, and nothing reaching the file before Save.
// g++ 12 warns falsely when a lambda assigns a short literal to a string
// (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using namespace cw::library::testing;

// Fixture for the tests of a store freshly opened on lib.cwz in the test's temporary directory.
// The tests count on an empty store whose file already exists: AddItem's test expects a length of
// 0 after a refusal, and CopiesAndOrder expects FileBytes above 0 without having saved.
class StoreOps : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto st = Open(path("lib.cwz"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use st_
    // without checking it.
    ASSERT_TRUE(st);
    st_ = *st;
  }
  // Adds an item and returns the id that AddItem wrote into it. Sample i holds the single value i
  // + 1, so three samples are {1}, {2} and {3}, and a test can tell by content which ones remain
  // after a deletion.
  std::string add(const std::string& name, std::vector<DisplayHint> hints = {}, int samples = 0) {
    Item it;
    it.Name = name;
    it.DisplayHints = std::move(hints);
    std::vector<Bytes> wavs;
    for (int i = 0; i < samples; i++) {
      // The two lists grow together because AddItem refuses an item whose sample records and audio
      // differ in number.
      it.Samples.push_back(Sample{});
      wavs.push_back(wavBytes({int16_t(i + 1)}));
    }
    auto s = st_->AddItem(&it, "", wavs);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
    // returns a string.
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return it.ID;
  }
  std::shared_ptr<Store> st_;
};

TEST(NormalizeDisplayHints, Cases) {
  // One input list with either the grid and name pairs it should become or the text of its
  // refusal; an empty err means the call must succeed.
  struct Case {
    std::vector<DisplayHint> in;
    std::vector<std::pair<std::string, std::string>> want;
    std::string err;
  };
  // Grids come out with a plain lower-case x, whether written with X, × or a full-width letter.
  // Wholly blank hints are dropped, but errors count positions in the input: the bad grid after a
  // blank hint is displayHints[1]. The limit also counts blank hints, so 17 of them are refused
  // while 16 give an empty list.
  const Case cases[] = {
      {{}, {}, ""},
      {{{" 3X2 ", " 甲 ", "x.png"}, {"2×3", "乙", ""}, {"1Ｘ1", "c", ""}, {"10ｘ12", "d", ""}},
       {{"3x2", "甲"}, {"2x3", "乙"}, {"1x1", "c"}, {"10x12", "d"}},
       ""},
      {{{"3 x 2", "a", ""}}, {}, "displayHints[0].grid 须为 WxH（如 3x2）"},
      {{{"123x2", "a", ""}}, {}, "displayHints[0].grid 须为 WxH（如 3x2）"},
      {{{"", "", ""}, {"bad", "a", ""}}, {}, "displayHints[1].grid 须为 WxH（如 3x2）"},
      {{{"2x2", "  ", ""}}, {}, "displayHints[0].name 不能为空"},
      {{{" ", "", ""}, {"1x1", "kept", ""}}, {{"1x1", "kept"}}, ""},
      {std::vector<DisplayHint>(17), {}, "displayHints 最多 16 条"},
      {std::vector<DisplayHint>(16), {}, ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDisplayHints(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& h : *got) {
      pairs.emplace_back(h.Grid, h.Name);
      // The icon is cleared even when the input names one, as the first hint with x.png does.
      EXPECT_EQ(h.Icon, "");
    }
    EXPECT_EQ(pairs, c.want);
  }
}

TEST(FormatHitLabel, Cases) {
  // The limit counts characters, not bytes, and includes the ellipsis. The full label here has 18,
  // so 18 leaves it whole, 5 keeps four and adds the ellipsis, and 1 leaves the ellipsis alone. A
  // limit of 0 means none. Without hints the name comes back uncut, however long.
  std::vector<DisplayHint> hints = {{"3x2", "A", ""}, {"1x1", "B", ""}};
  EXPECT_EQ(FormatHitLabel("  Boom ", hints, 0), "Boom｜3×2 A / 1×1 B");
  EXPECT_EQ(FormatHitLabel("  Boom ", hints, 5), "Boom…");
  EXPECT_EQ(FormatHitLabel("  Boom ", hints, 1), "…");
  EXPECT_EQ(FormatHitLabel("  Boom ", hints, 18), "Boom｜3×2 A / 1×1 B");
  std::string longName(100, 'n');
  EXPECT_EQ(FormatHitLabel(longName, {}, 5), longName);
  EXPECT_EQ(FormatHitLabel("名字很长的音效", {{"2x2", "物品", ""}}, 6), "名字很长的…");
}

// Makes getrandom fail with ENOSYS in this process from now on, as a kernel
// without it would; false when the filter cannot be installed.
bool denyGetrandom() {
  // Jump offsets count the instructions to skip. On x86-64 the first jump passes over the allow
  // and goes on to load the call number; any other architecture is allowed everything, as call
  // numbers differ between them. A match on getrandom falls through to the ENOSYS return, and
  // other calls skip to the last allow.
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  // The order matters: without no_new_privs the kernel refuses a filter from a process lacking
  // CAP_SYS_ADMIN. The kernel copies the program during the call, so the local array may go out of
  // scope afterwards.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The parent first shows that NewID works unfiltered, so the failure in the child comes from the
// filter. The child's exit code tells the outcomes apart: 2 when the filter could not be
// installed, 1 when NewID succeeded or gave another text, 0 when the error is the expected one.
TEST(NewID, AFailingRandomSourceIsAnErrorNotTheEnd) {
  auto id = NewID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 8u);
  // In a child process, where the filter stays.
  EXPECT_EXIT(
      {
        if (!denyGetrandom()) _exit(2);
        auto failed = NewID();
        _exit(!failed && failed.error().Text() == "生成条目 id 失败: getrandom: function not implemented" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreOps, AddItemFillsIdsAndDefaults) {
  Item bad;
  bad.Name = "x";
  bad.Samples.resize(2);
  auto e = st_->AddItem(&bad, "", {wavBytes({1})});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "样本数量不匹配: meta=2 wav=1");
  EXPECT_EQ(st_->Len(), 0);
  EXPECT_EQ(st_->AddItem(nullptr, "", {}).error().Text(), "条目为空");
  Item blank;
  // The ideographic space U+3000 counts as blank too. An accepted name is nevertheless stored with
  // its outer spaces, as " Boom " shows below.
  blank.Name = " \u3000";
  EXPECT_EQ(st_->AddItem(&blank, "", {}).error().Text(), "名称不能为空");
  Item emptyWav;
  emptyWav.Name = "x";
  emptyWav.Samples.resize(2);
  EXPECT_EQ(st_->AddItem(&emptyWav, "", {wavBytes({1}), ""}).error().Text(), "样本 1 为空");

  Item it;
  it.Name = " Boom ";
  it.Samples.resize(2);
  // Only the second sample names a source, so the test sees both the default "upload" and a given
  // value left alone.
  it.Samples[1].Source = "recall";
  ASSERT_TRUE(st_->AddItem(&it, "", {wavBytes({1}), wavBytes({2})}));
  EXPECT_THAT(it.ID, ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(it.Profile, "default");
  EXPECT_EQ(it.Icon, "icon.png");
  EXPECT_EQ(it.CreatedAt, it.UpdatedAt);
  EXPECT_FALSE(IsZeroTime(it.CreatedAt));
  EXPECT_EQ(it.Samples[0].Source, "upload");
  EXPECT_EQ(it.Samples[1].Source, "recall");
  // The item and its samples share one time, so equality holds exactly.
  EXPECT_EQ(it.Samples[0].AddedAt, it.CreatedAt);
  auto got = st_->Get(it.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, " Boom ");
  EXPECT_EQ(got->IconPNG(), PlaceholderIcon());
  EXPECT_EQ(st_->Manifest().Items, std::vector<std::string>{it.ID});

  Item dup;
  // An id set by the caller is used as it stands, which is how a duplicate can arise here.
  dup.ID = it.ID;
  dup.Name = "dup";
  auto d = st_->AddItem(&dup, "", {});
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrItemExists()));
  EXPECT_EQ(d.error().Text(), "条目已存在: " + it.ID);
}

TEST_F(StoreOps, UpdateRealignsHintPicturesByName) {
  std::string id = add("x", {{"1x1", "A", ""}, {"2x2", "B", ""}});
  ASSERT_TRUE(st_->SetHintIcons(id, {"picA", "picB"}));

  // Renaming the second hint drops its picture, the first keeps its own.
  auto r = st_->Update(id, [](Item& it) -> Status {
    // Update looks up each hint's picture by its name before the change. No earlier hint was
    // called C, so this one ends without a picture and its Icon is emptied.
    it.DisplayHints[1].Name = "C";
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HintIcon(0), "picA");
  EXPECT_EQ(r->HintIcon(1), "");
  EXPECT_EQ(r->DisplayHints[0].Icon, "hints/00.png");
  EXPECT_EQ(r->DisplayHints[1].Icon, "");
  EXPECT_TRUE(r->IconPNG().empty());  // returned without icon and sample bytes

  // Swapping hints moves the pictures with the names.
  ASSERT_TRUE(st_->SetHintIcons(id, {"", "picC"}));
  auto s = st_->Update(id, [](Item& it) -> Status {
    std::swap(it.DisplayHints[0], it.DisplayHints[1]);
    return {};
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DisplayHints[0].Name, "C");
  EXPECT_EQ(s->HintIcon(0), "picC");
  EXPECT_EQ(s->HintIcon(1), "picA");
  // The file name follows the new position, not the picture: picA was hints/00.png before the
  // swap.
  EXPECT_EQ(s->DisplayHints[1].Icon, "hints/01.png");

  // Two hints of one name share the first one's picture.
  std::string twin = add("t", {{"1x1", "Same", ""}, {"1x1", "Same", ""}});
  ASSERT_TRUE(st_->SetHintIcons(twin, {"first", "second"}));
  // Even a change that leaves the hints alone runs the realignment. Both lookups of "Same" find
  // the first hint, so the picture "second" is replaced.
  auto t = st_->Update(twin, [](Item& it) -> Status {
    it.Note = "touch";
    return {};
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->HintIcon(0), "first");
  EXPECT_EQ(t->HintIcon(1), "first");

  // Pictures follow names even when a change edits the picture list itself.
  auto u = st_->Update(id, [](Item& it) -> Status {
    // This list is discarded: the pictures are taken from the item before the change, where C had
    // picC and A had picA. The renamed hint therefore gets none, and A keeps picA instead of new1.
    it.hintPNG = {"", "new1"};
    it.DisplayHints[0].Name = "renamed";
    return {};
  });
  ASSERT_TRUE(u);
  EXPECT_EQ(u->HintIcon(0), "");
  EXPECT_EQ(u->HintIcon(1), "picA");
  EXPECT_EQ(u->DisplayHints[0].Icon, "");
  EXPECT_EQ(u->DisplayHints[1].Icon, "hints/01.png");
}

TEST_F(StoreOps, UpdateValidatesAndPassesChangeErrors) {
  std::string id = add("x", {{"1x1", "A", ""}});
  auto before = st_->Get(id);
  EXPECT_EQ(st_->Update(id, [](Item&) -> Status { return Fail("my own words"); }).error().Text(), "my own words");
  EXPECT_EQ(st_->Update(id, [](Item& it) -> Status {
                  it.Name = " ";
                  return {};
                }).error().Text(),
            "名称不能为空");
  EXPECT_EQ(st_->Update(id, [](Item& it) -> Status {
                  it.DisplayHints[0].Grid = "big";
                  return {};
                }).error().Text(),
            "displayHints[0].grid 须为 WxH（如 3x2）");
  // The refused changes had already edited the item they were given, so this shows that the edits
  // did not reach the stored one, its update time included.
  auto after = st_->Get(id);
  EXPECT_EQ(after->Name, before->Name);
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->DisplayHints[0].Grid, "1x1");

  auto r = st_->Update(id, [](Item& it) -> Status {
    // The id is put back to the one the item is stored under, and an emptied icon name returns to
    // its default.
    it.ID = "other";
    it.Icon = "";
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->Icon, "icon.png");
  // Not strictly greater, because both times may come from the same clock reading.
  EXPECT_GE(r->UpdatedAt, before->UpdatedAt);

  auto missing = st_->Update("nope", [](Item&) -> Status { return {}; });
  EXPECT_TRUE(Is(missing.error(), ErrItemNotFound()));
  EXPECT_EQ(missing.error().Text(), "条目不存在: nope");
  for (auto err : {st_->AddSample("nope", "x", {}).error(), st_->DeleteSample("nope", 0).error(),
                   st_->SetIcon("nope", "x").error(), st_->SetHintIcons("nope", {}).error(),
                   st_->Delete("nope").error()})
    EXPECT_TRUE(Is(err, ErrItemNotFound())) << err.Text();
}

TEST_F(StoreOps, SampleChanges) {
  std::string id = add("x", {}, 3);
  auto d = st_->DeleteSample(id, 0);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Samples.size(), 2u);
  // The remaining samples are renumbered from 0001 and their audio moves along: the former {2} is
  // now index 0 and {3} is index 1.
  EXPECT_EQ(d->Samples[0].File, "samples/0001.wav");
  EXPECT_EQ(d->Samples[1].File, "samples/0002.wav");
  auto got = st_->Get(id);
  EXPECT_EQ(got->SampleWAV(0), wavBytes({2}));
  EXPECT_EQ(got->SampleWAV(1), wavBytes({3}));
  // Reading out of range gives empty bytes, whereas DeleteSample reports such an index as an
  // error.
  EXPECT_EQ(got->SampleWAV(2), "");
  EXPECT_EQ(got->SampleWAV(-1), "");

  std::string three = add("y", {}, 3);
  EXPECT_EQ(st_->DeleteSample(three, 3).error().Text(), "样本序号 3 超出范围（共 3 个）");
  EXPECT_EQ(st_->DeleteSample(three, -1).error().Text(), "样本序号 -1 超出范围（共 3 个）");

  EXPECT_EQ(st_->AddSample(id, "", {}).error().Text(), "样本音频为空");
  Sample s;
  // A file name given by the caller is kept. The source, the stored format and the time are left
  // unset here, so the store must fill them in.
  s.File = "keep.wav";
  auto a = st_->AddSample(id, wavBytes({7}), s);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Samples.size(), 3u);
  const Sample& last = a->Samples[2];
  EXPECT_EQ(last.File, "keep.wav");
  EXPECT_EQ(last.Source, "upload");
  EXPECT_EQ(last.StoredRate, 48000);
  EXPECT_EQ(last.StoredChans, 1);
  EXPECT_EQ(last.StoredBits, 16);
  EXPECT_FALSE(IsZeroTime(last.AddedAt));
  EXPECT_EQ(st_->Get(id)->SampleWAV(2), wavBytes({7}));

  EXPECT_EQ(st_->SetIcon(id, "").error().Text(), "图标数据为空");
  // These bytes are no PNG: SetIcon refuses empty data but stores this as given.
  ASSERT_TRUE(st_->SetIcon(id, "png!"));
  EXPECT_EQ(st_->Get(id)->IconPNG(), "png!");
}

TEST_F(StoreOps, SetHintIconsNeverRemovesPictures) {
  std::string id = add("x", {{"1x1", "A", ""}, {"1x1", "B", ""}, {"1x1", "C", ""}});
  ASSERT_TRUE(st_->SetHintIcons(id, {"", "b", "c"}));
  // A list shorter than the hints is accepted; positions past its end keep their pictures, just as
  // an empty entry does.
  auto r = st_->SetHintIcons(id, {"a"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HintIcon(0), "a");
  EXPECT_EQ(r->HintIcon(1), "b");
  EXPECT_EQ(r->HintIcon(2), "c");
  for (int i = 0; i < 3; i++) EXPECT_EQ(r->DisplayHints[size_t(i)].Icon, HintFile(i));
}

TEST_F(StoreOps, CopiesAndOrder) {
  std::string a = add("a", {}, 1), b = add("b"), c = add("c");
  auto got = st_->Get(a);
  got->sampleWAV[0] = "changed";
  got->Name = "changed";
  EXPECT_EQ(st_->Get(a)->SampleWAV(0), wavBytes({1}));
  EXPECT_EQ(st_->Get(a)->Name, "a");
  auto order = st_->Order();
  order.clear();
  EXPECT_EQ(st_->Len(), 3);
  ASSERT_TRUE(st_->Delete(b));
  EXPECT_EQ(st_->Order(), (std::vector<std::string>{a, c}));
  EXPECT_EQ(st_->Manifest().Items, st_->Order());
  EXPECT_FALSE(st_->Get(b));
  auto stats = st_->Stats();
  EXPECT_EQ(stats.ItemCount, 2);
  EXPECT_EQ(stats.SampleCount, 1);
  EXPECT_EQ(stats.Path, st_->Path());
  // Nothing has been saved in this test, so the size is that of the file present since the store
  // was opened.
  EXPECT_GT(stats.FileBytes, 0);
  EXPECT_EQ(stats.SampleRate, 48000);
  EXPECT_EQ(stats.Feature.Kind, "mel-goertzel-v1");
}

TEST_F(StoreOps, CopiesShareTheBytesUntilChanged) {
  std::string id = add("a", {{"1x1", "A", ""}}, 1);
  ASSERT_TRUE(st_->SetHintIcons(id, {"pic"}));
  auto one = st_->Get(id), two = st_->Get(id);
  // Two readers get one buffer each for audio and pictures, not a copy.
  EXPECT_EQ(one->sampleWAV[0].data(), two->sampleWAV[0].data());
  EXPECT_EQ(one->iconPNG.data(), two->iconPNG.data());
  EXPECT_EQ(one->hintPNG[0].data(), two->hintPNG[0].data());
  EXPECT_EQ(one->SampleWAV(0).share().get(), two->SampleWAV(0).share().get());
  // A change in the store replaces the buffer; copies taken before keep theirs.
  ASSERT_TRUE(st_->AddSample(id, wavBytes({7}), Sample{}));
  ASSERT_TRUE(st_->SetIcon(id, "new icon"));
  auto three = st_->Get(id);
  EXPECT_EQ(three->sampleWAV[0].data(), one->sampleWAV[0].data());  // untouched samples stay shared
  EXPECT_EQ(three->SampleWAV(1), wavBytes({7}));
  EXPECT_EQ(three->IconPNG(), "new icon");
  EXPECT_NE(one->IconPNG(), "new icon");
  // Clearing the copy's bytes must detach it from the shared buffer; otherwise the store would
  // lose its sample as well.
  one->sampleWAV[0].clear();
  EXPECT_EQ(st_->Get(id)->SampleWAV(0), wavBytes({1}));
}

TEST_F(StoreOps, GenerationGrowsWithEveryChange) {
  uint64_t g = st_->Generation();
  // Tells whether the generation grew since the last call and moves the mark forward. Call it once
  // after each step, or growth from an earlier step would be credited to a later one.
  auto changed = [&] {
    uint64_t now = st_->Generation();
    bool grew = now > g;
    g = now;
    return grew;
  };
  std::string id = add("a", {{"1x1", "A", ""}}, 1);
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->Update(id, [](Item& it) -> Status { it.Note = "n"; return {}; }));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->AddSample(id, wavBytes({2}), Sample{}));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->DeleteSample(id, 0));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->SetIcon(id, "png"));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->SetHintIcons(id, {"pic"}));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(st_->Get(id));
  st_->Stats();
  ASSERT_TRUE(st_->Save());
  EXPECT_FALSE(changed());  // reading and saving change nothing
  EXPECT_FALSE(st_->Update("nope", [](Item&) -> Status { return {}; }));
  EXPECT_FALSE(changed());
  ASSERT_TRUE(st_->Delete(id));
  EXPECT_TRUE(changed());
}

TEST_F(StoreOps, ChangesReachTheFileOnlyOnSave) {
  auto before = readArchive(st_->Path());
  std::string id = add("x", {{"1x1", "A", ""}}, 1);
  ASSERT_TRUE(st_->Update(id, [](Item& it) -> Status {
    it.Note = "n";
    return {};
  }));
  ASSERT_TRUE(st_->AddSample(id, wavBytes({5}), {}));
  ASSERT_TRUE(st_->SetIcon(id, "p"));
  ASSERT_TRUE(st_->SetHintIcons(id, {"h"}));
  ASSERT_TRUE(st_->DeleteSample(id, 0));
  EXPECT_EQ(names(readArchive(st_->Path())), names(before));
  ASSERT_TRUE(st_->Save());
  // The five entries are the manifest, the item's meta.json, its icon, one hint picture and one
  // sample: one added with the item, one added later, one deleted.
  EXPECT_EQ(readArchive(st_->Path()).size(), 5u);
  ASSERT_TRUE(st_->Delete(id));
  EXPECT_EQ(readArchive(st_->Path()).size(), 5u);
}

TEST_F(StoreOps, ConcurrentReadersAndWriters) {
  std::string id = add("x", {}, 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    // Thread 0 adds 50 samples, thread 1 saves at rounds 0, 10, 20, 30 and 40 and reads in the
    // others, and threads 2 and 3 just read. The number t is captured by value because the loop
    // goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        if (t == 0) ASSERT_TRUE(st_->AddSample(id, wavBytes({int16_t(i)}), {}));
        else if (t == 1 && i % 10 == 0) ASSERT_TRUE(st_->Save());
        else {
          auto it = st_->Get(id);
          ASSERT_TRUE(it);
          // An add extends both lists, so unequal sizes would mean that a reader saw one half
          // done.
          ASSERT_EQ(it->Samples.size(), it->sampleWAV.size());
        }
      }
    });
  }
  // Destroying a jthread joins it, so all adds are finished before the count: 1 + 50 = 51.
  threads.clear();
  EXPECT_EQ(st_->Get(id)->Samples.size(), 51u);
}

}  // namespace
}  // namespace cw::library
