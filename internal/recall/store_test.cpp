#include "internal/recall/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/recall/store_internal.h"
#include "internal/wav/wav.h"

namespace cw::recall {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:

  std::shared_ptr<Store> open(int maxFiles = 200) {
    auto s = NewStore(dir, maxFiles);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  void put(const std::string& name, const std::string& content) {
    fs::create_directories(dir);
    ASSERT_TRUE(WriteFile(dir + "/" + name, content));
  }
  std::string read(const std::string& name) { return ReadFile(dir + "/" + name).value_or(""); }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // A hand-written metadata file with a chosen save time.
  void putCandidate(const std::string& id, const std::string& createdAt, const std::string& recordedID = "") {
    put(id + ".json", "{\"id\":\"" + (recordedID.empty() ? id : recordedID) + "\",\"seconds\":1,\"createdAt\":\"" +
                          createdAt + "\"}");
    put(id + ".wav", "RIFF");
  }
  static std::vector<std::string> ids(const std::vector<Candidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.ID);
    return out;
  }

  cw::testing::TempDir tmp{"recall-store"};
  std::string root = tmp.Path(), dir = root + "/cand";
};

const std::vector<int16_t> kTone = {0, 16384, -8192, 100, -16384, 3};

TEST_F(StoreTest, NewStoreChecksDirectoryAndLimit) {
  for (const char* blank : {"", "  ", "\t\u3000"}) {
    auto s = NewStore(blank, 10);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "候选项目录为空");
  }
  const struct { int in, want; } limits[] = {{0, 200}, {-3, 200}, {1, 1}, {17, 17}, {5000, 5000}, {9000, 5000}};
  for (const auto& l : limits) {
    auto s = NewStore(dir, l.in);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->MaxFiles(), l.want) << l.in;
  }
  // Relative and unclean paths become absolute, and parents are created.
  auto s = NewStore("  " + root + "/a/../b/c/  ", 1);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Dir(), root + "/b/c");
  EXPECT_TRUE(fs::is_directory(root + "/b/c"));

  put("plainfile", "x");
  auto bad = NewStore(dir + "/plainfile/sub", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("创建候选项目录 " + dir + "/plainfile/sub 失败: ", 0), 0u) << bad.error().Text();
}

TEST_F(StoreTest, NumberingContinuesAfterHighestWAVName) {
  const struct {
    std::vector<std::string> files;
    std::string wantPrefix;
  } cases[] = {
      {{}, "000001-"},
      {{"000007-20261201-101010.wav", "000012-20261201-111111.used.wav", "000099-20261201-111111.json"}, "000013-"},
      {{"7-x.WAV"}, "000008-"},
      {{"-5-x.wav", "x.wav", "12x-1.wav"}, "000001-"},
      {{"1234567-20261201-101010.wav"}, "1234568-"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    for (const auto& f : c.files) put(f, "");
    auto s = open();
    auto cand = s->Add(kTone, "", "", 0, "");
    ASSERT_TRUE(cand) << cand.error().Text();
    EXPECT_EQ(cand->ID.rfind(c.wantPrefix, 0), 0u) << cand->ID;
  }
}

TEST_F(StoreTest, AddWritesWAVThenJSONInKeyOrder) {
  auto s = open();
  auto c = s->Add(kTone, "  item-1 ", " 名字 ", 0.81234, "hotkey");
  ASSERT_TRUE(c) << c.error().Text();

  const std::string stamp = FormatTime(c->CreatedAt, "%Y%m%d-%H%M%S", true);
  EXPECT_EQ(c->ID, "000001-" + stamp);
  EXPECT_EQ(c->File, dir + "/" + c->ID + ".wav");
  EXPECT_EQ(c->GuessID, "item-1");
  EXPECT_EQ(c->GuessName, "名字");
  EXPECT_EQ(c->GuessScore, 0.8123);
  EXPECT_EQ(c->PeakDBFS, -6.02);  // 16384/32768
  EXPECT_EQ(c->Frames, 6);

  auto audio = wav::ReadFile(c->File);
  ASSERT_TRUE(audio) << audio.error().Text();
  EXPECT_EQ(audio->SampleRate, 48000);
  EXPECT_EQ(audio->Channels, 1);
  EXPECT_EQ(audio->BitsPerSample, 16);
  ASSERT_EQ(audio->Samples.size(), kTone.size());
  for (size_t i = 0; i < kTone.size(); ++i) EXPECT_EQ(audio->Samples[i], kTone[i] / 32768.0);

  const std::string want =
      "{\n"
      "  \"id\": \"" +
      c->ID +
      "\",\n"
      "  \"file\": \"" +
      c->File +
      "\",\n"
      "  \"seconds\": 0.000125,\n"
      "  \"peakDbfs\": -6.02,\n"
      "  \"silent\": false,\n"
      "  \"frames\": 6,\n"
      "  \"createdAt\": \"" +
      FormatRFC3339Nano(c->CreatedAt, true) +
      "\",\n"
      "  \"guessId\": \"item-1\",\n"
      "  \"guessName\": \"名字\",\n"
      "  \"guessScore\": 0.8123,\n"
      "  \"guessScoreValid\": true,\n"
      "  \"source\": \"hotkey\"\n"
      "}\n";
  EXPECT_EQ(read(c->ID + ".json"), want);
  EXPECT_EQ(names(), (std::set<std::string>{c->ID + ".wav", c->ID + ".json"}));

  // Two saves in the same second differ in the sequence number.
  auto d = s->Add(kTone, "", "", 0, "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID.substr(0, 7), "000002-");
}

TEST_F(StoreTest, SilentAndGuessFieldsInJSON) {
  auto s = open();
  // Silence: peak 0 (not null), silent true; no guess and no source: none of their keys.
  auto c = s->Add(std::vector<int16_t>(480, 0), "", "ignored name", 0.9, "");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Silent);
  EXPECT_EQ(c->PeakDBFS, 0);
  EXPECT_FALSE(c->GuessScoreValid);
  EXPECT_EQ(c->GuessScore, 0);
  std::string doc = read(c->ID + ".json");
  EXPECT_NE(doc.find("\"peakDbfs\": 0,\n  \"silent\": true,"), std::string::npos) << doc;
  for (const char* key : {"guessId", "guessScore", "guessScoreValid", "source"})
    EXPECT_EQ(doc.find(key), std::string::npos) << key << " in " << doc;

  // A guess whose score rounds to 0 keeps only the validity flag.
  auto z = s->Add(kTone, "x", "X", 0.00004, "api");
  ASSERT_TRUE(z);
  doc = read(z->ID + ".json");
  EXPECT_NE(doc.find("\"guessScoreValid\": true"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\"guessScore\":"), std::string::npos) << doc;
}

TEST_F(StoreTest, EmptyAddWritesNothing) {
  auto s = open();
  auto c = s->Add({}, "", "", 0, "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "候选音频为空（环形缓冲里还没有音频）");
  EXPECT_TRUE(names().empty());
}

// A failed write leaves no file of its own and the next save reuses its number.
// Each step of either file fails with that file's text; a failed Add
// leaves no file and hands its number to the next Add.
TEST_F(StoreTest, FailedWriteLeavesNothingAndReusesNumber) {
  const std::string tmpWAV = dir + "/\\.cand-[0-9]+\\.wav\\.tmp", tmpJSON = dir + "/\\.cand-[0-9]+\\.json\\.tmp";
  const std::string id = "000001-[0-9]{8}-[0-9]{6}";
  struct Case {
    const char* file;  // the temporary name the fault hits
    const char* want[5];
  };
  const std::string wav[] = {
      "创建候选音频临时文件失败: open " + tmpWAV + ": permission denied",
      // The WAV is small enough to reach the file only when its buffer is emptied.
      "刷新候选音频失败: write " + dir + "/" + id + "\\.wav: no space left on device",
      "同步候选音频失败: sync " + tmpWAV + ": input/output error",
      "关闭候选音频失败: close " + tmpWAV + ": input/output error",
      "安装候选音频 " + dir + "/" + id + "\\.wav 失败: link\\(" + tmpWAV + " -> " + dir + "/" + id +
          "\\.wav\\): no space left on device",
  };
  const std::string json[] = {
      "创建候选项元数据临时文件失败: open " + tmpJSON + ": permission denied",
      "写入候选项元数据失败: write: no space left on device",
      "同步候选项元数据失败: sync " + tmpJSON + ": input/output error",
      "关闭候选项元数据失败: close " + tmpJSON + ": input/output error",
      "安装候选项元数据 " + dir + "/" + id + "\\.json 失败: link\\(" + tmpJSON + " -> " + dir + "/" + id +
          "\\.json\\): no space left on device",
  };
  for (const auto& [only, want] : {std::pair{".wav.tmp", wav}, std::pair{".json.tmp", json}}) {
    for (size_t i = 0; i < std::size(cw::testing::kStepFaults); i++) {
      SCOPED_TRACE(std::string(only) + ": " + cw::testing::FaultName(cw::testing::kStepFaults[i]));
      fs::remove_all(dir);
      cw::testing::FailingFileCalls calls(cw::testing::kStepFaults[i], only);
      auto s = newStoreWith(dir, 200, calls);
      ASSERT_TRUE(s);
      auto bad = (*s)->Add(kTone, "", "", 0, "");
      ASSERT_FALSE(bad);
      EXPECT_THAT(bad.error().Text(), ::testing::MatchesRegex(want[i]));
      EXPECT_TRUE(names().empty());

      auto good = NewStore(dir, 200);
      ASSERT_TRUE(good);
      auto added = (*good)->Add(kTone, "", "", 0, "");
      ASSERT_TRUE(added) << added.error().Text();
      EXPECT_EQ(added->ID.substr(0, 7), "000001-");
      EXPECT_EQ(names().size(), 2u);
    }
  }
}

// Another process saved under the numbers this store would hand out next:
// its files are left alone and the save moves past them.
TEST_F(StoreTest, AddNeverReplacesAnotherWritersFiles) {
  for (const std::string ext : {".wav", ".json"}) {
    fs::remove_all(dir);
    auto s = open();
    std::set<std::string> foreign;
    const SysTime now = Now();
    for (int d = -1; d <= 2; ++d) {
      const std::string name = "000001-" + FormatTime(now + std::chrono::seconds(d), "%Y%m%d-%H%M%S", true) + ext;
      put(name, "theirs");
      foreign.insert(name);
    }
    if (ext == ".wav") {
      put("000004-20200101-000000.wav", "theirs");
      foreign.insert("000004-20200101-000000.wav");
    }
    auto c = s->Add(kTone, "", "", 0, "");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->ID.substr(0, 7), ext == ".wav" ? "000005-" : "000002-") << ext;
    for (const auto& f : foreign) EXPECT_EQ(read(f), "theirs") << f;
    std::set<std::string> want = foreign;
    want.insert(c->ID + ".wav");
    want.insert(c->ID + ".json");
    EXPECT_EQ(names(), want) << ext;  // our clashing WAV removed, no temporary files
  }
}

// A candidate directory on FAT or exFAT media (no hard links, with or
// without renameat2's no-replace flag) takes saves, and a save still moves
// past another writer's files instead of replacing them.
TEST_F(StoreTest, SavesWhereTheFileSystemHasNoHardLinks) {
  for (bool noRenameFlags : {false, true}) {
    SCOPED_TRACE(noRenameFlags ? "no rename flags" : "no hard links");
    fs::remove_all(dir);
    cw::testing::NoLinkFileCalls calls(noRenameFlags);
    auto s = newStoreWith(dir, 200, calls);
    ASSERT_TRUE(s);
    auto first = (*s)->Add(kTone, "", "", 0, "");
    ASSERT_TRUE(first) << first.error().Text();
    std::set<std::string> want = {first->ID + ".wav", first->ID + ".json"};
    const SysTime now = Now();
    for (int d = -1; d <= 2; ++d) {
      const std::string theirs = "000002-" + FormatTime(now + std::chrono::seconds(d), "%Y%m%d-%H%M%S", true) + ".wav";
      put(theirs, "theirs");
      want.insert(theirs);
    }
    auto second = (*s)->Add(kTone, "", "", 0, "");
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->ID.substr(0, 7), "000003-");
    for (const auto& f : want) {
      if (f.starts_with("000002-")) {
        EXPECT_EQ(read(f), "theirs") << f;
      }
    }
    auto back = wav::ReadFile(second->File);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Frames, int64_t(kTone.size()));
    want.insert(second->ID + ".wav");
    want.insert(second->ID + ".json");
    EXPECT_EQ(names(), want);
  }
}

TEST_F(StoreTest, ListNewestFirstOnlyCandidates) {
  putCandidate("000001-20261201-101010", "2026-12-01T10:10:10Z");
  putCandidate("000003-20261201-101010", "2026-12-01T10:10:10Z");
  putCandidate("000002-20261201-101011", "2026-12-01T10:10:11.5Z");
  put("000004-20261201-101012.used.json", "{\"createdAt\":\"2026-12-01T10:10:12Z\"}");
  // Its metadata is read as X.json, which a case-sensitive file system does not have.
  put("000005-20261201-101012.JSON", "{\"createdAt\":\"2026-12-01T10:10:09Z\"}");
  put("000006-20261201-101012.json", "{not json");
  put("foo.json", "{\"createdAt\":\"2030-01-01T00:00:00Z\"}");
  fs::create_directories(dir + "/000007-20261201-101012.json");
  auto s = open();
  auto list = s->List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(ids(*list),
            (std::vector<std::string>{"000002-20261201-101011", "000003-20261201-101010", "000001-20261201-101010"}));

  auto empty = NewStore(root + "/empty", 1);
  ASSERT_TRUE(empty);
  auto none = (*empty)->List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A metadata file of the wrong shape says which record or field it could
// not read, in words of this program.
TEST_F(StoreTest, UnreadableMetadataNamesTheRecordOrField) {
  put("000001-20261201-101010.json", "[1]");
  put("000002-20261201-101010.json", "{\"createdAt\":5}");
  auto s = open();
  auto a = s->Get("000001-20261201-101010");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(),
            "解析候选项 000001-20261201-101010 的元数据失败: json: cannot unmarshal array into the candidate record");
  auto b = s->Get("000002-20261201-101010");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "解析候选项 000002-20261201-101010 的元数据失败: json: cannot unmarshal number into "
                              "field createdAt (an RFC 3339 time text)");
}

TEST_F(StoreTest, MetadataIsTrustedOnlyForItsFields) {
  // Missing id, file and frames are filled in; a recorded id or path never
  // redirects to other files.
  put("000001-20261201-101010.json", "{\"seconds\":1.00001,\"createdAt\":\"2026-12-01T10:10:10Z\"}");
  put("000002-20261201-101010.json",
      "{\"ID\":\"000001-20261201-101010\",\"file\":\"/etc/passwd\",\"frames\":7,\"GUESSID\":\"g\"}");
  auto s = open();
  auto a = s->Get("000001-20261201-101010");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->ID, "000001-20261201-101010");
  EXPECT_EQ(a->File, dir + "/000001-20261201-101010.wav");
  EXPECT_EQ(a->Frames, 48000);
  auto b = s->Get("000002-20261201-101010");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->ID, "000002-20261201-101010");
  EXPECT_EQ(b->File, dir + "/000002-20261201-101010.wav");
  EXPECT_EQ(b->Frames, 7);
  EXPECT_EQ(b->GuessID, "g");  // keys match in any letter case

  put("000003-20261201-101010.json", "{\"frames\":\"many\"}");
  auto bad = s->Get("000003-20261201-101010");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("解析候选项 000003-20261201-101010 的元数据失败: ", 0), 0u) << bad.error().Text();
}

TEST_F(StoreTest, AbsentCandidateIsNotFound) {
  auto s = open();
  const std::string id = "000042-20261214-092555";
  auto g = s->Get(id);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "候选项不存在: " + id);
  EXPECT_TRUE(Is(g.error(), ErrCandidateNotFound));
  auto o = s->Open(id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "候选项不存在: " + id + "（音频文件缺失）");
  EXPECT_TRUE(Is(o.error(), ErrCandidateNotFound));
  auto d = s->Delete(id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "候选项不存在: " + id);
  EXPECT_TRUE(Is(d.error(), ErrCandidateNotFound));
}

TEST_F(StoreTest, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  auto s = open();
  // Bait files that a path built from the id would reach.
  ASSERT_TRUE(WriteFile(root + "/x.json", "{}"));
  ASSERT_TRUE(WriteFile(root + "/x.wav", "RIFF"));
  put("a.b.json", "{}");
  put("foo.json", "{}");
  put("foo.wav", "RIFF");
  const struct {
    std::string id;
    std::string err;
  } cases[] = {
      {"", "候选项 id 为空"},
      {std::string(65, 'a'), "候选项 id 太长（最多 64 个字符）"},
      {[] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "中";
         return s;
       }(),
       "候选项 id 太长（最多 64 个字符）"},
      {"a.b", "候选项 id 含非法字符 \".\""},
      {"../x", "候选项 id 含非法字符 \".\""},
      {"a/b", "候选项 id 含非法字符 \"/\""},
      {"ab中", "候选项 id 含非法字符 \"中\""},
      // Well-formed but not a candidate name: nothing of that name is a candidate.
      {"foo", "候选项不存在: foo"},
  };
  for (const auto& c : cases) {
    auto g = s->Get(c.id);
    ASSERT_FALSE(g) << c.id;
    EXPECT_EQ(g.error().Text(), c.err);
    auto p = s->WAVPath(c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().Text(), c.err);
    EXPECT_FALSE(s->Open(c.id)) << c.id;
    auto d = s->Delete(c.id);
    ASSERT_FALSE(d) << c.id;
    EXPECT_EQ(d.error().Text(), c.err);
  }
  EXPECT_TRUE(fs::exists(root + "/x.json"));
  EXPECT_TRUE(fs::exists(root + "/x.wav"));
  EXPECT_EQ(names(), (std::set<std::string>{"a.b.json", "foo.json", "foo.wav"}));
  auto ok = s->WAVPath("000001-20261201-101010");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir + "/000001-20261201-101010.wav");
}

TEST_F(StoreTest, OpenAndDelete) {
  auto s = open();
  auto c = s->Add(kTone, "", "", 0, "");
  ASSERT_TRUE(c);
  auto bytes = s->Open(c->ID);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, read(c->ID + ".wav"));
  EXPECT_EQ(bytes->size(), 44 + 2 * kTone.size());

  ASSERT_TRUE(s->Delete(c->ID));
  EXPECT_TRUE(names().empty());

  // Metadata already gone: removing the WAV alone still succeeds.
  put("000010-20261201-101010.wav", "RIFF");
  EXPECT_TRUE(s->Delete("000010-20261201-101010"));
  EXPECT_TRUE(names().empty());

  // Consumed files are not part of a candidate.
  put("000011-20261201-101010.used.json", "{}");
  put("000011-20261201-101010.used.wav", "RIFF");
  EXPECT_FALSE(s->Delete("000011-20261201-101010"));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(StoreTest, DeleteAndOpenReportRealFailures) {
  auto s = open();
  const std::string id = "000001-20261201-101010";
  // A directory where the metadata file should be cannot be removed as a file.
  fs::create_directories(dir + "/" + id + ".json/inner");
  put(id + ".wav", "RIFF");
  auto d = s->Delete(id);
  ASSERT_FALSE(d);
  EXPECT_FALSE(Is(d.error(), ErrCandidateNotFound)) << d.error().Text();
  EXPECT_EQ(d.error().Text().rfind("删除候选项 " + id + " 失败: ", 0), 0u) << d.error().Text();
  EXPECT_TRUE(fs::exists(dir + "/" + id + ".wav"));  // the candidate is left whole

  const std::string id2 = "000002-20261201-101010";
  fs::create_directories(dir + "/" + id2 + ".wav");
  auto o = s->Open(id2);
  ASSERT_FALSE(o);
  EXPECT_FALSE(Is(o.error(), ErrCandidateNotFound)) << o.error().Text();
  EXPECT_EQ(o.error().Text().rfind("读取候选项音频 " + id2 + " 失败: ", 0), 0u) << o.error().Text();
}

TEST_F(StoreTest, PruneKeepsNewestAndLeavesOtherFilesAlone) {
  // Five candidates, oldest first by save time; the oldest one's metadata
  // names the newest, which must not redirect the removal.
  putCandidate("000001-20261201-100001", "2026-12-01T10:00:01Z", "000005-20261201-100005");
  putCandidate("000002-20261201-100002", "2026-12-01T10:00:02Z");
  putCandidate("000003-20261201-100003", "2026-12-01T10:00:03Z");
  putCandidate("000004-20261201-100004", "2026-12-01T10:00:04Z");
  putCandidate("000005-20261201-100005", "2026-12-01T10:00:05Z");
  // Consumed candidates: 3 / 4 rounds to 0, raised to 1 kept.
  for (const char* id : {"000010-20261201-100000", "000011-20261201-100000", "000012-20261201-100000"}) {
    put(std::string(id) + ".used.json", "{}");
    put(std::string(id) + ".used.wav", "RIFF");
  }
  put("000013-20261201-100000.used.wav", "RIFF");  // consumed audio alone: never removed
  put("000020-20261201-100000.wav", "RIFF");       // orphan: removed
  put("000021-20261201-100000.WAV", "RIFF");       // orphan, any letter case: removed
  put("000022-20261201-100000.JSON", "{\"createdAt\":\"2020-01-01T00:00:00Z\"}");
  put("000022-20261201-100000.WAV", "RIFF");  // has metadata (any case): kept, not counted
  // Not candidates at all.
  for (const char* other : {"foo.json", "foo.wav", "notes.txt", "7-x.wav", "000030-x.wav", ".cand-1.wav.tmp"})
    put(other, "mine");

  auto s = open(3);
  ASSERT_TRUE(s->Prune());
  EXPECT_EQ(names(), (std::set<std::string>{
                         "000003-20261201-100003.json", "000003-20261201-100003.wav", "000004-20261201-100004.json",
                         "000004-20261201-100004.wav", "000005-20261201-100005.json", "000005-20261201-100005.wav",
                         "000012-20261201-100000.used.json", "000012-20261201-100000.used.wav",
                         "000013-20261201-100000.used.wav", "000022-20261201-100000.JSON", "000022-20261201-100000.WAV",
                         "foo.json", "foo.wav", "notes.txt", "7-x.wav", "000030-x.wav", ".cand-1.wav.tmp"}));
  for (const char* other : {"foo.json", "foo.wav", "notes.txt"}) EXPECT_EQ(read(other), "mine");
}

TEST_F(StoreTest, PruneKeepsAQuarterOfTheLimitInConsumedCandidates) {
  for (int i = 1; i <= 60; ++i) put(Sprintf("%06d-20261201-100000.used.json", i), "{}");
  auto s = open(200);
  ASSERT_TRUE(s->Prune());
  auto left = names();
  EXPECT_EQ(left.size(), 50u);
  EXPECT_TRUE(left.contains("000060-20261201-100000.used.json"));
  EXPECT_TRUE(left.contains("000011-20261201-100000.used.json"));
  EXPECT_FALSE(left.contains("000010-20261201-100000.used.json"));
}

TEST_F(StoreTest, PruneFailsOnlyWithoutDirectory) {
  auto s = open();
  fs::remove_all(dir);
  auto st = s->Prune();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("读取候选项目录 " + dir + " 失败: ", 0), 0u) << st.error().Text();
  auto l = s->List();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("读取候选项目录 " + dir + " 失败: ", 0), 0u) << l.error().Text();
}

TEST(StoreHelpersTest, Rounding) {
  EXPECT_EQ(round2(-12.3456), -12.35);
  EXPECT_EQ(round2(0.125), 0.13);  // halves away from zero
  EXPECT_EQ(round2(-0.125), -0.13);
  EXPECT_EQ(round4(0.81234), 0.8123);
  EXPECT_EQ(round4(std::nan("")), 0);
  EXPECT_EQ(round2(-HUGE_VAL), 0);
}

}  // namespace
}  // namespace cw::recall
