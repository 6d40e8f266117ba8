#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/index/index_internal.h"
#include "internal/index/index.h"
#include "internal/index/index_testing.h"
#include "internal/index/test_library.h"

namespace cw::index {
namespace {

using namespace testlib;
using testing::FromRaw;
using testing::RawItem;

constexpr size_t kDocLen = 506;         // the default parameters' indented document
constexpr size_t kHeader = 109 + kDocLen;

IndexPtr small() {
  std::vector<int8_t> a(2048, 1), b(2048, -2);
  return FromRaw(2048, {RawItem{"id1", "one", 0.5, 300, {{a, 0.01f, "samples/0001.wav"}}},
                        RawItem{"id2", "two", 0.8, 0, {{b, 0.02f, "samples/0001.wav"}, {a, 0.03f, "samples/0002.wav"}}}});
}

std::string encoded(const IndexPtr& ix) {
  auto e = ix->Encode();
  EXPECT_TRUE(e) << e.error().Text();
  return e ? *e : std::string();
}

// Offset of item 0's threshold: id "id1" and name "one".
constexpr size_t kThr0 = kHeader + (2 + 3) + (2 + 3) + 4 + 4;

std::string withDoc(std::string file, const std::string& doc) {
  const size_t at = 4 + 4 + 2 + 15;  // the document's length field
  file.replace(at, 2 + kDocLen, std::string(1, char(doc.size() & 0xff)) + char(doc.size() >> 8) + doc);
  return file;
}

std::string docOf(const std::string& file) { return file.substr(4 + 4 + 2 + 15 + 2, kDocLen); }

std::string decodeErr(const std::string& data) {
  auto r = Decode(data);
  return r ? "ok" : r.error().Text();
}

TEST(IndexFile, EmptyIndexIsTheHeaderAlone) {
  TempDir dir;
  auto ix = BuildWithParams(dir / "library.cwz", dsp::DefaultParams());
  ASSERT_TRUE(ix);
  auto data = encoded(*ix);
  EXPECT_EQ(data.size(), 615u);
  EXPECT_EQ(data.substr(0, 4), "CWZ1");
  auto back = Decode(data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE((*back)->Empty());
  EXPECT_EQ((*back)->Fingerprint(), dsp::DefaultParams().Fingerprint().value());
}

TEST(IndexFile, RoundTripKeepsEverything) {
  auto ix = small();
  auto back = Decode(encoded(ix));
  ASSERT_TRUE(back) << back.error().Text();
  const auto& b = **back;
  EXPECT_EQ(b.Stats().Items, 2);
  EXPECT_EQ(b.Stats().Templates, 3);
  EXPECT_EQ(b.Dim(), 2048);
  EXPECT_EQ(b.Threshold("id1"), double(0.5f));
  EXPECT_EQ(b.Threshold("id2"), double(0.8f));  // stored in single precision
  EXPECT_EQ(b.CooldownMs("id1"), 300);
  EXPECT_EQ(b.ItemAt(2).SampleFile, "samples/0002.wav");
  EXPECT_EQ(b.ItemAt(2).SampleIndex, 1);
  EXPECT_EQ(b.Fingerprint(), ix->Fingerprint());
  EXPECT_FALSE(b.BuildReport());
  std::vector<float> w(2048, 0.01f);
  auto r1 = ix->Search(w, 0), r2 = b.Search(w, 0);
  ASSERT_EQ(r1.size(), r2.size());
  for (size_t i = 0; i < r1.size(); ++i) {
    EXPECT_EQ(r1[i].ID, r2[i].ID);
    EXPECT_EQ(r1[i].Score.Float(), r2[i].Score.Float());
  }
  EXPECT_EQ(encoded(*back), encoded(ix));

  // Texts are cut to 4096 bytes.
  auto longName = FromRaw(2048, {RawItem{"x", std::string(5000, 'n'), 0, 0, {}}});
  auto ln = Decode(encoded(longName));
  ASSERT_TRUE(ln) << ln.error().Text();
  EXPECT_EQ((*ln)->Items(), std::vector<std::string>{"x"});
  std::vector<int8_t> one(2048, 1);
  auto named = FromRaw(2048, {RawItem{"x", std::string(5000, 'n'), 0, 0, {{one, 1, ""}}}});
  auto nb = Decode(encoded(named));
  ASSERT_TRUE(nb);
  auto r = (*nb)->Search(std::vector<float>(2048, 0.0f), 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Name, std::string(4096, 'n'));
}

TEST(IndexFile, DamagedFilesFailWithTheirMessages) {
  const std::string good = encoded(small());
  const std::string trunc = "文件被截断（数据不足）";
  std::string v2 = good;
  v2[4] = 2;
  std::string thr15 = good, thr0 = good, thr1 = good;
  auto setF = [](std::string& s, size_t at, float f) {
    uint32_t u = std::bit_cast<uint32_t>(f);
    std::memcpy(s.data() + at, &u, 4);
  };
  setF(thr15, kThr0, 1.5f);
  setF(thr0, kThr0, 0.0f);
  setF(thr1, kThr0, 1.0f);
  std::string longText = good;
  longText[kHeader] = char(0x01);  // id length 4097 = 0x1001
  longText[kHeader + 1] = char(0x10);
  std::string otherFP = good;
  const size_t fpAt = 4 + 4 + 2 + 15 + 2 + kDocLen + 2;
  otherFP[fpAt] = otherFP[fpAt] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string data;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"three bytes", "CWZ", "不是 cobblewisp 索引文件（文件头应为 \"CWZ1\"）"},
      {"other magic", "CWZ2" + good.substr(4), "不是 cobblewisp 索引文件（文件头应为 \"CWZ1\"）"},
      {"version 2", v2, "索引格式版本 2 不受支持（本程序支持 1），请重新执行 index rebuild"},
      {"cut in a record", good.substr(0, kHeader + 3), trunc + ": 需要 3 字节，剩余 1 字节"},
      {"cut in the values", good.substr(0, good.size() - 100), "量化向量块不完整: " + trunc + ": 需要 6144 字节，剩余"},
      {"trailing byte", good + "x", "索引尾部有 1 字节的多余数据（文件版本或内容不匹配）"},
      {"text of 4097 bytes", longText, "字符串长度 4097 超过上限 4096（索引文件已损坏）"},
      {"threshold 1.5", thr15, "条目 0 的阈值 1.5 不在 [0,1] 内（文件已损坏）"},
      {"threshold 0", thr0, "ok"},
      {"threshold 1", thr1, "ok"},
      {"other fingerprint", otherFP, "特征指纹不匹配：索引是 "},
  };
  for (const auto& c : cases) {
    std::string got = decodeErr(c.data);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  const std::string fp = dsp::DefaultParams().Fingerprint().value();
  std::string storedShort = otherFP.substr(fpAt, 12);
  EXPECT_EQ(decodeErr(otherFP), "特征指纹不匹配：索引是 " + storedShort + "…，当前程序是 " + fp.substr(0, 12) +
                                    "…（参数已改动，请重新执行 index rebuild）");

  // A member that is only part of the fingerprint loads, and the index then
  // carries the fingerprint of the document as stored: other parameters.
  std::string d = docOf(good);
  d.replace(d.find("hann-periodic"), 13, "hann-periodiX");
  auto other = Decode(withDoc(good, d));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE((*other)->Fingerprint(), fp);
}

// Numbers that no real document holds make the file unreadable; they must
// never reach the fingerprint serialiser or an integer conversion.
TEST(IndexFile, AbsurdParameterNumbersAreUnreadable) {
  const std::string good = encoded(small());
  const std::string doc = docOf(good);
  auto patched = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    d.replace(at, from.size(), to);
    return withDoc(good, d);
  };
  struct Case {
    std::string from, to, want;
  } cases[] = {
      {"\"highPassHz\": 120", "\"highPassHz\": 1e999", "索引里的环境音参数无法解析: "},
      {"\"mix\": 1", "\"mix\": -1e400", "索引里的环境音参数无法解析: "},
      {"\"fMinHz\": 40", "\"fMinHz\": 1e300", "索引里的特征参数不合法: "},
      {"\"fMaxHz\": 16000", "\"fMaxHz\": 1e999", "索引里的特征参数无法解析: "},
      {"\"logFloorDb\": -20", "\"logFloorDb\": -1e308", "索引里的特征参数不合法: "},
      {"\"sampleRate\": 48000", "\"sampleRate\": 4800000000000", "索引里的特征参数"},
      {"\"version\": 3", "\"version\": 4", "索引的算法/版本是 mel-goertzel-v2 v4，本程序是 mel-goertzel-v2 v3，请重新执行 index rebuild"},
      {"\"norm\": \"mean-subtract+l2\"", "\"norm\": \"l1\"", "索引的归一化方式 \"l1\" 与当前程序 \"mean-subtract+l2\" 不一致，请重新执行 index rebuild"},
      {"\"hopSize\": 256", "\"hopSize\": 0", "索引里的特征参数不合法: 跳步必须为正数，当前 0"},
  };
  for (const auto& c : cases) {
    std::string got = decodeErr(patched(c.from, c.to));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.to << ": " << got;
  }
  EXPECT_EQ(decodeErr(withDoc(good, "[1]")).rfind("索引里的特征参数无法解析: ", 0), 0u);
}

// The library keeps an item's threshold and cooldown unchecked; the file
// holds them as it can read them back, so one odd item costs nothing else.
TEST(IndexFile, OddItemValuesAreStoredAsTheFileHoldsThem) {
  struct Case {
    double threshold;
    int cooldownMs;
    double storedThreshold;
    int storedCooldownMs;
  } cases[] = {
      {1.5, 400, 1, 400}, {-0.1, 0, 0, 0}, {NAN, 0, 0, 0}, {0.5, -1, 0.5, 0}, {1, 0, 1, 0}, {0, 7, 0, 7},
  };
  std::vector<int8_t> q(2048, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto ix = FromRaw(2048, {RawItem{"a", "A", c.threshold, c.cooldownMs, {{q, 1, ""}}},
                             RawItem{"b", "B", 0.8, 100, {{q, 1, ""}}}});
    auto back = Decode(encoded(ix));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back)->Threshold("a"), c.storedThreshold);
    EXPECT_EQ((*back)->CooldownMs("a"), c.storedCooldownMs);
    EXPECT_EQ((*back)->Threshold("b"), double(0.8f));
    EXPECT_EQ((*back)->CooldownMs("b"), 100);
  }
}

TEST(IndexFile, EncodeRefusesWhatTheFileCannotHold) {
  std::vector<int8_t> q(4, 1);
  // A template can name item positions up to 65535 only.
  std::vector<RawItem> many(65537, RawItem{"i", "n", 0, 0, {}});
  many.back().templates.push_back({q, 1, ""});
  auto tooMany = FromRaw(4, many)->Encode();
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().Text().find("65536"), std::string::npos) << tooMany.error().Text();
  many.pop_back();
  many.back().templates.push_back({q, 1, ""});
  auto fits = FromRaw(4, many)->Encode();
  ASSERT_TRUE(fits) << fits.error().Text();
  auto back = Decode(*fits);
  ASSERT_FALSE(back);  // 4 values do not match the default parameters' 2048
}

TEST(IndexFile, DefaultPathFor) {
  EXPECT_EQ(DefaultPathFor("library.cwz"), "index.bin");
  EXPECT_EQ(DefaultPathFor("./library.cwz"), "index.bin");
  EXPECT_EQ(DefaultPathFor("/data/x/library.cwz"), "/data/x/index.bin");
  EXPECT_EQ(DefaultPathFor("data/library.cwz"), "data/index.bin");
  EXPECT_EQ(DefaultPathFor("/library.cwz"), "/index.bin");
}

TEST(IndexFile, SaveAndLoad) {
  TempDir dir;
  auto ix = small();
  const std::string path = dir / "a/b/index.bin";
  ASSERT_TRUE(ix->Save(path));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Stats().Templates, 3);
  // The template values are not copied out of the file's bytes, and the
  // loaded index is the one saved (its own encoding is the file again).
  const auto values = IndexAccess::q(**loaded);
  const auto& file = IndexAccess::file(const_cast<Index&>(**loaded));
  ASSERT_TRUE(file);
  EXPECT_GE(reinterpret_cast<const char*>(values.data()), file->data());
  EXPECT_LE(reinterpret_cast<const char*>(values.data() + values.size()), file->data() + file->size());
  EXPECT_EQ(encoded(*loaded), *ReadFile(path));
  EXPECT_EQ(encoded(*loaded), encoded(ix));
  auto p1 = (*loaded)->Search(std::vector<float>(2048, 0.01f), 0), p2 = ix->Search(std::vector<float>(2048, 0.01f), 0);
  ASSERT_EQ(p1.size(), p2.size());
  for (size_t i = 0; i < p1.size(); i++) EXPECT_EQ(p1[i].Score.Float(), p2[i].Score.Float());
  EXPECT_EQ(ix->Save("  ").error().Text(), "索引输出路径为空");
  // A refused encoding leaves the old file in place.
  auto bad = FromRaw(0, {});
  EXPECT_FALSE(bad->Save(path));
  EXPECT_TRUE(Load(path));
  for (const auto& e : std::filesystem::directory_iterator(dir / "a/b"))
    EXPECT_EQ(e.path().filename(), "index.bin");
  ASSERT_TRUE(WriteFile(dir / "broken.bin", "CWZ1"));
  auto err = Load(dir / "broken.bin");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text().rfind(dir / "broken.bin: 文件被截断（数据不足）", 0), 0u) << err.error().Text();
}

// Each step of the atomic replacement fails with its own text; the old
// file stays and no temporary file is left.
TEST(IndexFile, EachFailingSaveStepHasItsOwnText) {
  cw::testing::TempDir dir;
  const std::string path = dir.File("index.bin");
  ASSERT_TRUE(small()->Save(path));
  const std::string before = *ReadFile(path);
  auto other = FromRaw(2048, {});
  const std::string tmp = dir.Path() + "/\\.index-[0-9]+\\.bin\\.tmp";
  const std::string want[] = {
      "创建临时文件: open " + tmp + ": permission denied",
      "写入临时索引: write: no space left on device",
      "同步临时索引: sync " + tmp + ": input/output error",
      "关闭临时索引: close " + tmp + ": input/output error",
      "替换索引文件 " + path + ": rename\\(" + tmp + " -> " + path + "\\): no space left on device",
  };
  for (size_t i = 0; i < std::size(cw::testing::kStepFaults); i++) {
    SCOPED_TRACE(cw::testing::FaultName(cw::testing::kStepFaults[i]));
    auto st = cw::testing::WithFault(cw::testing::kStepFaults[i], dir.Path(),
                                     [&](FileCalls& calls) { return internal::saveWith(*other, path, calls); });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::MatchesRegex(want[i]));
    EXPECT_EQ(*ReadFile(path), before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"index.bin"});
  }
}

TEST(LoadOrBuild, ReportsWhyItRebuilds) {
  TempDir dir;
  const std::string lib = dir / "library.cwz", ixPath = dir / "index.bin";
  makeLibrary(lib, {{"aaaa0001", "tone", {wavBytes(tone(800, 20000), 48000, 1)}}});
  const dsp::Params p = dsp::DefaultParams();

  auto r1 = LoadOrBuild(lib, ixPath, p);
  ASSERT_FALSE(r1.Err) << r1.Err->Text();
  EXPECT_TRUE(r1.Rebuilt);
  EXPECT_EQ(r1.Reason, "索引文件不存在");
  ASSERT_TRUE(r1.Index);
  EXPECT_EQ(r1.Index->Stats().Templates, 1);
  EXPECT_TRUE(FileExists(ixPath));

  auto r2 = LoadOrBuild(lib, ixPath, p);
  ASSERT_FALSE(r2.Err);
  EXPECT_FALSE(r2.Rebuilt);
  EXPECT_EQ(r2.Reason, "");
  ASSERT_TRUE(r2.Index);
  EXPECT_FALSE(r2.Index->BuildReport());  // read from the file

  // The library saved after the index (mtime later).
  std::filesystem::last_write_time(lib, std::filesystem::last_write_time(ixPath) + std::chrono::seconds(2));
  auto r3 = LoadOrBuild(lib, ixPath, p);
  ASSERT_FALSE(r3.Err);
  EXPECT_TRUE(r3.Rebuilt);
  EXPECT_EQ(r3.Reason, "音效库比索引新（入库之后索引没有更新）");
  std::filesystem::last_write_time(ixPath, std::filesystem::last_write_time(lib) + std::chrono::seconds(2));

  dsp::Params other = p;
  other.Noise.Method = "highpass";
  auto r4 = LoadOrBuild(lib, ixPath, other);
  ASSERT_FALSE(r4.Err);
  EXPECT_TRUE(r4.Rebuilt);
  EXPECT_EQ(r4.Reason, "索引的特征指纹与当前参数不一致");
  EXPECT_EQ(r4.Index->Fingerprint(), other.Fingerprint().value());

  ASSERT_TRUE(WriteFile(ixPath, "garbage"));
  auto r5 = LoadOrBuild(lib, ixPath, p);
  ASSERT_FALSE(r5.Err);
  EXPECT_TRUE(r5.Rebuilt);
  EXPECT_EQ(r5.Reason, "索引文件无法读取（" + ixPath + ": 不是 cobblewisp 索引文件（文件头应为 \"CWZ1\"））");

  auto r6 = LoadOrBuild(lib, " ", p);
  ASSERT_TRUE(r6.Err);
  EXPECT_EQ(r6.Err->Text(), "索引路径为空");
  EXPECT_FALSE(r6.Index);

  // A save that cannot happen (the index path is a file's child): the
  // rebuilt index serves all the same, with the save's failure beside it.
  auto r7 = LoadOrBuild(lib, lib + "/index.bin", p);
  EXPECT_FALSE(r7.Err) << r7.Err->Text();
  EXPECT_TRUE(r7.Rebuilt);
  ASSERT_TRUE(r7.Index);
  EXPECT_EQ(r7.Index->Stats().Templates, 1);
  ASSERT_TRUE(r7.SaveErr);
  EXPECT_EQ(r7.SaveErr->Text().rfind("保存索引失败: 创建目录 " + lib + ": ", 0), 0u) << r7.SaveErr->Text();
  EXPECT_FALSE(r1.SaveErr);
}

// An item whose threshold lies outside [0, 1], or whose cooldown is
// negative, no longer keeps the whole library from its index.
TEST(LoadOrBuild, OddItemValuesDoNotStopTheSave) {
  TempDir dir;
  const std::string lib = dir / "library.cwz", ixPath = dir / "index.bin";
  testlib::ItemSpec odd{"aaaa0001", "tone", {wavBytes(tone(800, 20000), 48000, 1)}, 1.5, -5};
  makeLibrary(lib, {odd, {"aaaa0002", "other", {wavBytes(tone(300, 20000), 48000, 1)}}});
  auto r = LoadOrBuild(lib, ixPath, dsp::DefaultParams());
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_FALSE(r.SaveErr) << r.SaveErr->Text();
  ASSERT_TRUE(r.Index);
  auto saved = Load(ixPath);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ((*saved)->Threshold("aaaa0001"), 1);
  EXPECT_EQ((*saved)->CooldownMs("aaaa0001"), 0);
  EXPECT_EQ((*saved)->Stats().Templates, 2);
}

// One index.bin serves every library of its directory: an index built for
// another library there, newer and with the same parameters, is rebuilt
// rather than ranking that library's items.
TEST(LoadOrBuild, AnIndexOfAnotherLibraryIsRebuilt) {
  TempDir dir;
  const std::string a = dir / "a.cwz", b = dir / "b.cwz", ixPath = dir / "index.bin";
  makeLibrary(a, {{"aaaa0001", "tone", {wavBytes(tone(800, 20000), 48000, 1)}}});
  makeLibrary(b, {{"bbbb0001", "other", {wavBytes(tone(1200, 20000), 48000, 1)}},
                  {"bbbb0002", "more", {wavBytes(tone(300, 20000), 48000, 1)}}});
  const dsp::Params p = dsp::DefaultParams();
  ASSERT_TRUE(LoadOrBuild(b, ixPath, p).Index);
  std::filesystem::last_write_time(ixPath, std::filesystem::last_write_time(a) + std::chrono::seconds(2));
  auto r = LoadOrBuild(a, ixPath, p);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_TRUE(r.Rebuilt);
  EXPECT_EQ(r.Reason, "索引里的条目与音效库的条目不一致");
  ASSERT_TRUE(r.Index);
  EXPECT_EQ(r.Index->Items(), std::vector<std::string>{"aaaa0001"});
  auto again = LoadOrBuild(a, ixPath, p);
  EXPECT_FALSE(again.Rebuilt) << again.Reason;
}

}  // namespace
}  // namespace cw::index
