// The library file: creation, round trips, repairs of damaged archives,
// atomic saves and the archive layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <zlib.h>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/library/store_internal.h"
#include "internal/library/test_util.h"

namespace cw::library {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace cw::library::testing;

class LibraryFile : public TempDirTest {};

std::string metaJSON(const std::string& extra = "") {
  return R"({"id":"","name":"Boom","icon":"icon.png","threshold":0.7)" + extra + "}";
}

TEST_F(LibraryFile, MissingFileIsCreatedWithOnlyTheManifest) {
  std::string file = path("sub/data/library.cwz");
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->Manifest().Name, "未命名音效库");
  EXPECT_EQ((*st)->Len(), 0);
  EXPECT_TRUE((*st)->Warnings().empty());
  EXPECT_EQ((*st)->Path(), file);
  auto entries = readArchive(file);
  ASSERT_THAT(names(entries), ElementsAre("manifest.json"));
  EXPECT_EQ(entries[0].method, 8);
  // Two-space indentation, field order, no trailing newline.
  const std::string& mf = entries[0].data;
  EXPECT_EQ(mf.substr(0, 18), "{\n  \"schema\": 1,\n ");
  EXPECT_NE(mf.back(), '\n');
  auto doc = json::Parse(mf);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->Members()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("schema", "name", "createdAt", "feature", "items"));
  EXPECT_EQ(doc->Find("feature")->Find("kind")->AsString(), "mel-goertzel-v1");
  EXPECT_TRUE(doc->Find("items")->IsArray());
  // Nothing else is left in the directory.
  EXPECT_THAT(listDir(path("sub/data")), ElementsAre("library.cwz"));
}

TEST_F(LibraryFile, SavedLibraryReopensIdentically) {
  std::string file = path("library.cwz");
  auto st = Open(file);
  ASSERT_TRUE(st);
  Item it;
  it.Name = "Boom";
  it.Threshold = 0.72;
  it.CooldownMs = 400;
  it.Tags = {"a", "b"};
  it.Note = "note <&>";
  it.DisplayHints = {{"3X2", " A ", ""}, {"1×1", "B", ""}, {"2x2", "C", ""}};
  Sample s1;
  s1.LenS = 0.5;
  s1.Origin.FileName = "boom.mp3";
  s1.Origin.Container = "mp3";
  s1.Origin.SampleRate = 44100;
  s1.Origin.Channels = 2;
  s1.Origin.Resampled = true;
  s1.StoredRate = 48000;
  s1.StoredChans = 1;
  s1.StoredBits = 16;
  s1.Frames = 3;
  Sample s2 = s1;
  s2.Origin = {};
  it.Samples = {s1, s2};
  std::string icon = solidPNG(128, 128, 10, 20, 30);
  ASSERT_TRUE((*st)->AddItem(&it, icon, {wavBytes({1, 2, 3}), wavBytes({4, 5, 6})}));
  std::string pic0 = solidPNG(128, 128, 200, 0, 0), pic2 = solidPNG(128, 128, 0, 0, 200);
  ASSERT_TRUE((*st)->SetHintIcons(it.ID, {pic0, "", pic2}));
  ASSERT_TRUE((*st)->Save());

  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Warnings().empty()) << ::testing::PrintToString(warningTexts(**again));
  auto got = (*again)->Get(it.ID);
  ASSERT_TRUE(got);
  auto want = (*st)->Get(it.ID);
  EXPECT_EQ(got->Name, "Boom");
  EXPECT_EQ(got->Threshold, 0.72);
  EXPECT_EQ(got->CooldownMs, 400);
  EXPECT_EQ(got->Profile, "default");
  EXPECT_EQ(got->Tags, want->Tags);
  EXPECT_EQ(got->Note, "note <&>");
  EXPECT_EQ(got->CreatedAt, want->CreatedAt);
  EXPECT_EQ(got->UpdatedAt, want->UpdatedAt);
  ASSERT_EQ(got->DisplayHints.size(), 3u);
  EXPECT_EQ(got->DisplayHints[0].Grid, "3x2");
  EXPECT_EQ(got->DisplayHints[0].Name, "A");
  EXPECT_EQ(got->DisplayHints[0].Icon, "hints/00.png");
  EXPECT_EQ(got->DisplayHints[1].Icon, "");
  EXPECT_EQ(got->DisplayHints[2].Icon, "hints/02.png");
  EXPECT_EQ(got->HintIcon(0), pic0);
  EXPECT_EQ(got->HintIcon(1), "");
  EXPECT_EQ(got->HintIcon(2), pic2);
  EXPECT_EQ(got->IconPNG(), icon);
  ASSERT_EQ(got->Samples.size(), 2u);
  EXPECT_EQ(got->Samples[0].File, "samples/0001.wav");
  EXPECT_EQ(got->Samples[1].File, "samples/0002.wav");
  EXPECT_EQ(got->Samples[0].Origin.FileName, "boom.mp3");
  EXPECT_TRUE(got->Samples[0].Origin.Resampled);
  EXPECT_EQ(got->Samples[0].AddedAt, want->Samples[0].AddedAt);
  EXPECT_EQ(got->SampleWAV(0), wavBytes({1, 2, 3}));
  EXPECT_EQ(got->SampleWAV(1), wavBytes({4, 5, 6}));
  EXPECT_EQ((*again)->Order(), std::vector<std::string>{it.ID});

  // Entry order of the layout, and the same names on a second save.
  const std::string p = "items/" + it.ID + "/";
  auto first = names(readArchive(file));
  EXPECT_THAT(first, ElementsAre("manifest.json", p + "meta.json", p + "icon.png", p + "hints/00.png",
                                 p + "hints/02.png", p + "samples/0001.wav", p + "samples/0002.wav"));
  ASSERT_TRUE((*again)->Save());
  EXPECT_EQ(names(readArchive(file)), first);

  // The meta document: omitted empty fields, times in UTC.
  auto entries = readArchive(file);
  auto meta = json::Parse(entries[1].data);
  ASSERT_TRUE(meta);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta->Members()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "icon", "threshold", "cooldownMs", "profile", "tags", "note",
                                "displayHints", "samples", "createdAt", "updatedAt"));
  EXPECT_THAT(meta->Find("createdAt")->AsString(), ::testing::EndsWith("Z"));
  EXPECT_THAT(entries[1].data, HasSubstr("\\u003c\\u0026\\u003e"));
  const auto& origin2 = meta->Find("samples")->Items()[1].Find("origin")->Members();
  std::vector<std::string> okeys;
  for (const auto& [k, v] : origin2) okeys.push_back(k);
  EXPECT_THAT(okeys, ElementsAre("container", "sampleRate", "channels", "durationS", "resampled", "downmixed"));
}

TEST_F(LibraryFile, ArchiveOpensWithPythonAndUnzip) {
  std::string file = path("library.cwz");
  auto st = Open(file);
  ASSERT_TRUE(st);
  Item it;
  it.Name = "x";
  it.Samples.resize(1);
  ASSERT_TRUE((*st)->AddItem(&it, "", {wavBytes(std::vector<int16_t>(1000, 7))}));
  ASSERT_TRUE((*st)->Save());
  EXPECT_EQ(run("unzip -tq '" + file + "' >/dev/null"), 0);
  std::string script = path("check.py");
  std::ofstream(script) << "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "for i in z.infolist():\n"
                           "    assert i.compress_type == zipfile.ZIP_DEFLATED, i\n"
                           "    assert i.create_system == 3, i\n"
                           "    assert i.external_attr == 0x81A40000, hex(i.external_attr)\n"
                           "    assert not i.is_dir()\n"
                           "print(len(z.infolist()))\n";
  EXPECT_EQ(run("python3 '" + script + "' '" + file + "' >/dev/null"), 0);
}

TEST_F(LibraryFile, ArchiveWrittenByAnotherProgramOpens) {
  // Data descriptors (unseekable output), stored and deflated entries,
  // directory entries and extended timestamps, as other ZIP writers make them.
  std::string file = path("foreign.cwz");
  std::string script = path("make.py");
  std::ofstream(script) << R"PY(import sys, zipfile, struct
wav = b'RIFF' + struct.pack('<I', 36 + 4) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 48000, 96000, 2, 16) + b'data' + struct.pack('<I', 4) + b'\x01\x00\x02\x00'
out = open(sys.argv[1], 'wb')
class Unseekable:
    def write(self, b): return out.write(b)
    def flush(self): out.flush()
z = zipfile.ZipFile(Unseekable(), 'w')
def add(name, data, method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
    zi.compress_type = method
    zi.extra = struct.pack('<HHBI', 0x5455, 5, 1, 1715000000)
    z.writestr(zi, data)
add('manifest.json', '{"schema":1,"name":"外部","items":["bbbbbbbb","aaaaaaaa"]}')
add('items/', b'')
add('items/aaaaaaaa/meta.json', '{"id":"aaaaaaaa","name":"A","samples":[{"file":"samples/0001.wav"}],"createdAt":"2024-05-06T07:08:10.5+08:00"}')
add('items/aaaaaaaa/icon.png', b'\x89PNG fake', zipfile.ZIP_STORED)
add('items/aaaaaaaa/samples/0001.wav', wav, zipfile.ZIP_STORED)
add('items/bbbbbbbb/meta.json', '{"name":"B"}')
add('items/bbbbbbbb/icon.png', b'\x89PNG fake')
z.close()
out.close()
)PY";
  ASSERT_EQ(run("python3 '" + script + "' '" + file + "'"), 0);
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE((*st)->Warnings().empty()) << ::testing::PrintToString(warningTexts(**st));
  EXPECT_EQ((*st)->Manifest().Name, "外部");
  EXPECT_EQ((*st)->Order(), (std::vector<std::string>{"bbbbbbbb", "aaaaaaaa"}));
  auto a = (*st)->Get("aaaaaaaa");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SampleWAV(0).size(), 48u);
  EXPECT_EQ(a->IconPNG(), "\x89PNG fake");
  EXPECT_EQ(FormatRFC3339Nano(a->CreatedAt), "2024-05-05T23:08:10.5Z");
  EXPECT_EQ((*st)->Get("bbbbbbbb")->ID, "bbbbbbbb");
}

TEST_F(LibraryFile, RepairsAndWarningsInOrder) {
  std::string file = path("damaged.cwz");
  std::string wav1 = wavBytes({1}), wav2 = wavBytes({2}), wav3 = wavBytes({3});
  writeArchive(file, {
      // No manifest. Item c: no meta (skipped). Item a: records 0001 and 0003,
      // files 0001 and 0002, no icon. Item b: backslash names, a hint picture
      // found by position and one past the last hint.
      {"items/cccccccc/icon.png", "x"},
      {"items/aaaaaaaa/meta.json",
       metaJSON(R"(,"samples":[{"file":"samples/0001.wav"},{"file":"samples/0003.wav"}])")},
      {"items/aaaaaaaa/samples/0002.WAV", wav2},
      {"items/aaaaaaaa/samples/0001.wav", wav1},
      {"items\\bbbbbbbb\\meta.json",
       metaJSON(R"(,"displayHints":[{"grid":"1x1","name":"A","icon":"hints/x.PNG"},{"grid":"2x2","name":"B"}])")},
      {"items\\bbbbbbbb\\icon.png", "icon"},
      {"items\\bbbbbbbb\\hints\\x.PNG", "picX"},
      {"items\\bbbbbbbb\\hints\\01.png", "pic1"},
      {"items/bbbbbbbb/hints/01.png", "pic1b"},
      {"items/bbbbbbbb/hints/05.png", "pic5"},
      {"items/bbbbbbbb/samples/0001.wav", wav3},
      // Prefixes are case-sensitive: these are not read, only kept.
      {"Items/dddddddd/meta.json", metaJSON()},
      {"items/bbbbbbbb/Samples/0009.wav", wav3},
      {"items/bbbbbbbb/HINTS/00.png", "nope"},
  });
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st),
              ElementsAre("库里缺少 manifest.json，已按条目目录重建",
                          "归档里的条目 \"Items/dddddddd/meta.json\" 不在库的布局里，未读取，已原样保留",
                          "aaaaaaaa: 缺少 icon.png，已用占位图代替",
                          "aaaaaaaa: 样本文件缺失: samples/0003.wav",
                          "aaaaaaaa: 发现未被 meta.json 引用的样本，已恢复: samples/0002.WAV",
                          "bbbbbbbb: 发现未被 meta.json 引用的样本，已恢复: samples/0001.wav",
                          "bbbbbbbb: 归档里的条目 \"items/bbbbbbbb/Samples/0009.wav\" 不在库的布局里，未读取，已原样保留",
                          "bbbbbbbb: 归档里的条目 \"items/bbbbbbbb/HINTS/00.png\" 不在库的布局里，未读取，已原样保留",
                          "cccccccc: 缺少 meta.json，条目已跳过",
                          "bbbbbbbb: 归档里有 2 个条目名为 \"items/bbbbbbbb/hints/01.png\"，只读取了其中一个，其余的已原样保留",
                          "manifest 列出 2 个条目，归档里发现 3 个条目目录"));
  EXPECT_EQ((*st)->Manifest().Name, "");
  EXPECT_EQ((*st)->Order(), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  auto a = (*st)->Get("aaaaaaaa");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "aaaaaaaa");
  EXPECT_EQ(a->IconPNG(), PlaceholderIcon());
  ASSERT_EQ(a->Samples.size(), 2u);
  EXPECT_EQ(a->Samples[0].File, "samples/0001.wav");
  EXPECT_EQ(a->SampleWAV(0), wav1);
  EXPECT_EQ(a->Samples[1].Source, "recovered");
  EXPECT_EQ(a->Samples[1].StoredRate, 48000);
  EXPECT_EQ(a->SampleWAV(1), wav2);
  auto b = (*st)->Get("bbbbbbbb");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->IconPNG(), "icon");
  ASSERT_EQ(b->DisplayHints.size(), 2u);
  EXPECT_EQ(b->DisplayHints[0].Icon, "hints/x.PNG");
  EXPECT_EQ(b->HintIcon(0), "picX");
  EXPECT_EQ(b->DisplayHints[1].Icon, "hints/01.png");
  EXPECT_EQ(b->HintIcon(1), "pic1b");  // the later of two equal names
  ASSERT_EQ(b->Samples.size(), 1u);

  // The next save renames the samples by position.
  ASSERT_TRUE((*st)->Save());
  auto again = Open(file);
  ASSERT_TRUE(again);
  auto a2 = (*again)->Get("aaaaaaaa");
  ASSERT_EQ(a2->Samples.size(), 2u);
  EXPECT_EQ(a2->Samples[1].File, "samples/0002.wav");
  EXPECT_EQ(a2->SampleWAV(1), wav2);
}

TEST_F(LibraryFile, SkippedDirectoriesSurviveSavesUntilDeleted) {
  std::string file = path("skip.cwz");
  writeArchive(file, {
      {"manifest.json", R"({"name":"L","items":["aaaaaaaa","bbbbbbbb","bbbbbbbb","zzzzzzzz"]})"},
      {"items/aaaaaaaa/meta.json", "{not json"},
      {"items/aaaaaaaa/icon.png", "icon-a"},
      {"items/aaaaaaaa/samples/0001.wav", wavBytes({9})},
      {"items/aaaaaaaa/notes.txt", "kept too"},
      {"items/bbbbbbbb/meta.json", metaJSON()},
      {"items/bbbbbbbb/icon.png", "icon-b"},
  });
  auto st = Open(file);
  ASSERT_TRUE(st);
  auto w = warningTexts(**st);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], ::testing::StartsWith("aaaaaaaa: meta.json 解析失败: "));
  EXPECT_EQ(w[1], "manifest 列出 1 个条目，归档里发现 2 个条目目录");
  // A manifest listing an id twice or an id without a directory.
  EXPECT_EQ((*st)->Order(), std::vector<std::string>{"bbbbbbbb"});
  EXPECT_EQ((*st)->Manifest().Items, std::vector<std::string>{"bbbbbbbb"});

  // Saved twice: the unloadable directory is carried along unchanged.
  ASSERT_TRUE((*st)->Save());
  ASSERT_TRUE((*Open(file))->Save());
  auto entries = readArchive(file);
  std::map<std::string, std::string> byName;
  for (const auto& e : entries) byName[e.name] = e.data;
  EXPECT_EQ(byName["items/aaaaaaaa/meta.json"], "{not json");
  EXPECT_EQ(byName["items/aaaaaaaa/icon.png"], "icon-a");
  EXPECT_EQ(byName["items/aaaaaaaa/notes.txt"], "kept too");
  EXPECT_EQ(byName["items/aaaaaaaa/samples/0001.wav"], wavBytes({9}));
  EXPECT_EQ(run("unzip -tq '" + file + "' >/dev/null"), 0);

  // A new item never takes the id by chance; deleting the id drops it.
  auto again = Open(file);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Delete("aaaaaaaa"));
  EXPECT_TRUE(Is((*again)->Delete("aaaaaaaa").error(), ErrItemNotFound()));
  ASSERT_TRUE((*again)->Save());
  for (const auto& n : names(readArchive(file))) EXPECT_THAT(n, ::testing::Not(HasSubstr("aaaaaaaa")));
}

TEST_F(LibraryFile, NewItemWithASkippedIdReplacesTheDirectory) {
  std::string file = path("skip2.cwz");
  writeArchive(file, {{"items/aaaaaaaa/icon.png", "old"}});
  auto st = Open(file);
  ASSERT_TRUE(st);
  Item it;
  it.ID = "aaaaaaaa";
  it.Name = "fresh";
  ASSERT_TRUE((*st)->AddItem(&it, "new", {}));
  ASSERT_TRUE((*st)->Save());
  auto entries = readArchive(file);
  int icons = 0;
  for (const auto& e : entries)
    if (e.name == "items/aaaaaaaa/icon.png") {
      icons++;
      EXPECT_EQ(e.data, "new");
    }
  EXPECT_EQ(icons, 1);
}

TEST_F(LibraryFile, OpenErrors) {
  EXPECT_EQ(Open("  \t").error().Text(), "库文件路径为空");

  std::string notZip = path("plain.cwz");
  std::ofstream(notZip) << "this is not a zip file";
  auto bad = Open(notZip);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), notZip + " 不是有效的 ZIP/CWZ 库文件: 文件末尾的中央目录缺失（文件可能不完整）");

  std::string badManifest = path("badmf.cwz");
  writeArchive(badManifest, {{"manifest.json", "{oops"}, {"items/aaaaaaaa/meta.json", metaJSON()}});
  auto mf = Open(badManifest);
  ASSERT_FALSE(mf);
  EXPECT_THAT(mf.error().Text(), ::testing::StartsWith("解析 manifest.json: "));

  // Relative paths are made absolute.
  std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  auto rel = Open("rel.cwz");
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->Path(), path("rel.cwz"));
  // The path is cleaned: a trailing separator still names the file.
  auto slash = Open(path("sub/./x/../slash.cwz/"));
  ASSERT_TRUE(slash) << slash.error().Text();
  EXPECT_EQ((*slash)->Path(), path("sub/slash.cwz"));
  EXPECT_TRUE(fs::is_regular_file(path("sub/slash.cwz")));
}

TEST_F(LibraryFile, OversizedEntryIsRefusedWithoutInflatingIt) {
  std::string file = path("bomb.zip");
  writeArchive(file, {{"big", std::string(5000, 'z')}, {"small", "ok"}});
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat sb {};
  ::fstat(fd, &sb);
  auto zr = ZipReader::Open(fd, sb.st_size);
  ASSERT_TRUE(zr);
  auto big = (*zr)->Read((*zr)->Entries()[0], 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "读取 big: 解压后超过上限 4096 字节");
  EXPECT_EQ(*(*zr)->Read((*zr)->Entries()[1], 4096), "ok");
  ::close(fd);
}

TEST_F(LibraryFile, ContentOtherThanItsRecordsDeclareIsRefused) {
  // Each entry is inflated in one call into a buffer of its declared size;
  // content that does not fill it exactly, a stream that does not fill its
  // declared compressed size exactly (the bytes after it used to be taken,
  // and copied on by a save), or another CRC, is no entry.
  const std::string content(3000, 'x');
  const size_t stream = deflated(content).size();
  struct {
    const char* what;
    std::function<void(RawRecord&)> lie;
    std::string error;  // none: read as declared
  } cases[] = {
      {"as declared", [](RawRecord&) {}, ""},
      {"declared longer", [](RawRecord& r) { r.size += 1; }, "unexpected EOF"},
      {"declared shorter", [](RawRecord& r) { r.size -= 1; }, "zip: checksum error"},
      {"another CRC", [](RawRecord& r) { r.crc ^= 1; }, "zip: checksum error"},
      {"corrupt stream", [](RawRecord& r) { r.stored = std::string(40, '\xff'); }, "flate: corrupt input"},
      {"bytes after the stream", [](RawRecord& r) { r.stored += "junk"; },
       Sprintf("zip: 数据在第 %d 字节处结束，条目声明了 %d 字节", stream, stream + 4)},
      {"stored, cut short", [&](RawRecord& r) { r.method = 0, r.stored = content.substr(0, 2999); }, "unexpected EOF"},
      {"stored, a byte more", [&](RawRecord& r) { r.method = 0, r.stored = content + "y"; },
       "zip: 数据在第 3000 字节处结束，条目声明了 3001 字节"},
      {"stored", [&](RawRecord& r) { r.method = 0, r.stored = content; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord r = record("e", content);
    c.lie(r);
    const std::string file = path("lie.zip");
    writeRawArchive(file, {r});
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto zr = ZipReader::Open(fd, int64_t(fs::file_size(file)));
    ASSERT_TRUE(zr);
    auto b = (*zr)->Read((*zr)->Entries()[0], 1 << 20);
    ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(*b, content);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Text(), "读取 e: " + c.error);
    }
  }
}

// A sink that keeps what it is given, by entry.
struct keepingSink final : SampleSink {
  std::vector<std::string> wavs;
  std::vector<int> calls;
  size_t workers = 0;
  std::mutex mu;
  void Entries(size_t count, size_t w) override {
    wavs.assign(count, "");
    calls.assign(count, 0);
    workers = w;
  }
  void Sample(size_t entry, size_t worker, std::string_view wav) override {
    EXPECT_LT(worker, workers);
    std::lock_guard lock(mu);
    wavs[entry] = std::string(wav);
    calls[entry]++;
  }
};

// Open, ReadOrder, ReadDocuments, and ReadSamples on several threads in
// both orders, agree on the items, their samples and their order.
void expectReadsAgree(const std::string& file) {
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  auto order = ReadOrder(file);
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_EQ(*order, (*st)->Order());
  auto docs = ReadDocuments(file);
  ASSERT_TRUE(docs) << docs.error().Text();
  EXPECT_EQ(docs->Path, (*st)->Path());
  ASSERT_EQ(docs->Items.size(), (*st)->Order().size());
  for (size_t i = 0; i < docs->Items.size(); i++) {
    const auto& li = docs->Items[i];
    ASSERT_EQ(li.Dir, (*st)->Order()[i]);
    EXPECT_EQ(li.Item.Name, (*st)->Get(li.Dir)->Name);
    EXPECT_EQ(li.Item.Threshold, (*st)->Get(li.Dir)->Threshold);
  }
  for (int threads : {1, 4})
    for (bool lastFirst : {false, true}) {
      SCOPED_TRACE(Sprintf("%d threads%s", threads, lastFirst ? ", last first" : ""));
      keepingSink sink;
      auto listing = ReadSamples(file, sink, {threads, lastFirst});
      ASSERT_TRUE(listing) << listing.error().Text();
      EXPECT_EQ(listing->Path, (*st)->Path());
      EXPECT_EQ(listing->Manifest.Name, (*st)->Manifest().Name);
      for (int n : sink.calls) EXPECT_LE(n, 1) << "a sample was inflated twice";
      std::vector<std::string> dirs;
      for (const auto& li : listing->Items) {
        dirs.push_back(li.Dir);
        auto it = (*st)->Get(li.Dir);
        ASSERT_TRUE(it);
        EXPECT_EQ(li.Item.Name, it->Name);
        ASSERT_EQ(li.Item.Samples.size(), it->Samples.size());
        ASSERT_EQ(li.SampleEntry.size(), it->Samples.size());
        for (size_t i = 0; i < it->Samples.size(); i++) {
          EXPECT_EQ(li.Item.Samples[i].File, it->Samples[i].File);
          EXPECT_EQ(sink.wavs[li.SampleEntry[i]], it->SampleWAV(int64_t(i)).str());
        }
        EXPECT_TRUE(li.Item.sampleWAV.empty() && li.Item.iconPNG.empty());
        // Every sample record dropped for want of its bytes is listed.
        size_t missing = 0;
        for (const auto& w : (*st)->Warnings())
          if (w.Item == li.Dir && HasPrefix(w.Message, "样本文件缺失")) missing++;
        size_t listed = 0;
        for (const auto& d : li.Dropped) listed += d.Reason.empty() || HasPrefix(d.Reason, "读取") ? 1 : 0;
        EXPECT_GE(listed, missing);
      }
      EXPECT_EQ(dirs, (*st)->Order());
    }
}

TEST_F(LibraryFile, EntriesReadInParallelEndAsInOnePassInOrder) {
  // The budget of a file of n bytes is 1032 n inflated bytes. The first
  // sample declares most of it; when it fails, the second (which the plan
  // from the declared sizes had to refuse) is read after all, as a read in
  // order reads it.
  const std::string mf = R"({"items":["a"]})";
  const std::string meta = R"({"name":"A","samples":[{"file":"samples/0001.wav"},{"file":"samples/0002.wav"}]})";
  const std::string second(300000, '\0');
  auto archiveWith = [&](const RawRecord& first) {
    std::vector<RawRecord> recs = {record("manifest.json", mf), record("items/a/meta.json", meta), first,
                                   record("items/a/samples/0002.wav", second, Z_BEST_COMPRESSION)};
    // Size the first so that about 100 KB of the budget is left after it.
    for (int round = 0; round < 3; round++) {
      writeRawArchive(path("settle.cwz"), recs);
      const int64_t budget = kMaxInflateRatio * int64_t(fs::file_size(path("settle.cwz")));
      recs[2].size = uint32_t(budget - int64_t(mf.size() + meta.size()) - 100000);
    }
    writeRawArchive(path("settle.cwz"), recs);
    return recs[2].size;
  };

  RawRecord broken = record("items/a/samples/0001.wav", "x");
  broken.stored = std::string(16, '\xff');
  archiveWith(broken);
  auto st = Open(path("settle.cwz"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st), ElementsAre("a: 读取 items/a/samples/0001.wav: flate: corrupt input",
                                              "a: 缺少 icon.png，已用占位图代替", "a: 样本文件缺失: samples/0001.wav"));
  EXPECT_EQ((*st)->Get("a")->SampleWAV(0).str(), second);
  expectReadsAgree(path("settle.cwz"));

  // When the first is read, a second declaring more than is left is
  // refused with what was left (an honest entry never gets there: no
  // stream expands beyond the ratio).
  const std::string first(200000, 'z');
  std::vector<RawRecord> recs = {record("manifest.json", mf), record("items/a/meta.json", meta),
                                 record("items/a/samples/0001.wav", first, Z_BEST_COMPRESSION),
                                 record("items/a/samples/0002.wav", "y")};
  recs[3].size = uint32_t(kMaxInflateRatio * 4096);
  writeRawArchive(path("settle.cwz"), recs);
  const int64_t left = kMaxInflateRatio * int64_t(fs::file_size(path("settle.cwz"))) -
                       int64_t(mf.size() + meta.size() + first.size());
  ASSERT_LT(left, int64_t(recs[3].size));
  auto over = Open(path("settle.cwz"));
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_THAT(warningTexts(**over),
              ElementsAre(Sprintf("a: 读取 items/a/samples/0002.wav: 解压后超过上限 %d 字节", left),
                          "a: 缺少 icon.png，已用占位图代替", "a: 样本文件缺失: samples/0002.wav"));
  EXPECT_EQ((*over)->Get("a")->SampleWAV(0).str(), first);
  expectReadsAgree(path("settle.cwz"));
}

TEST_F(LibraryFile, ReadingForSamplesAgreesWithOpen) {
  // A library with recovered and missing samples, hint pictures and an
  // item without meta.json, and the damaged archives kept as regression
  // inputs.
  const std::string wav1 = wavBytes({1, 2, 3}), wav2 = wavBytes({4, 5}), wav3 = wavBytes({6});
  writeArchive(path("repairs.cwz"),
               {{"manifest.json", R"({"items":["b","a"]})"},
                {"items/a/meta.json", metaJSON(R"(,"samples":[{"file":"samples/0001.wav"},{"file":"samples/0009.wav"}])")},
                {"items/a/samples/0001.wav", wav1},
                {"items/a/samples/0002.wav", wav2},
                {"items/b/meta.json", metaJSON(R"(,"displayHints":[{"grid":"2x2","name":"h"}])")},
                {"items/b/hints/00.png", solidPNG(4, 4, 1, 2, 3)},
                {"items/b/samples/0001.wav", wav3},
                {"items/c/icon.png", "x"}});
  expectReadsAgree(path("repairs.cwz"));
  for (const char* f : {"zip/library-blowup-wav-overlap-8x64MB.cwz", "library/library-roundtrip-encrypted-flag-dropped.cwz",
                        "library/library-roundtrip-nul-in-item-dir.cwz"}) {
    SCOPED_TRACE(f);
    const std::string file = path(fs::path(f).filename().string());
    fs::copy_file(std::string(CW_TESTDATA_DIR) + "/" + f, file);
    expectReadsAgree(file);
  }
  // A sample whose stored bytes are damaged is dropped, and said why.
  auto recs = std::vector<RawRecord>{record("manifest.json", "{}"),
                                     record("items/a/meta.json", R"({"name":"A","samples":[{"file":"samples/0001.wav"}]})"),
                                     record("items/a/samples/0001.wav", wav1), record("items/a/samples/0002.wav", wav2)};
  recs[2].stored[recs[2].stored.size() / 2] ^= 0x55;
  recs[3].crc ^= 1;
  writeRawArchive(path("damaged.cwz"), recs);
  keepingSink sink;
  auto listing = ReadSamples(path("damaged.cwz"), sink);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->Items.size(), 1u);
  EXPECT_TRUE(listing->Items[0].Item.Samples.empty());
  ASSERT_EQ(listing->Items[0].Dropped.size(), 2u);
  EXPECT_EQ(listing->Items[0].Dropped[0].File, "samples/0001.wav");
  EXPECT_THAT(listing->Items[0].Dropped[0].Reason, ::testing::StartsWith("读取 items/a/samples/0001.wav: "));
  EXPECT_EQ(listing->Items[0].Dropped[1].File, "samples/0002.wav");
  EXPECT_EQ(listing->Items[0].Dropped[1].Reason, "读取 items/a/samples/0002.wav: zip: checksum error");
  expectReadsAgree(path("damaged.cwz"));

  // A missing file: ReadSamples creates it as Open does; ReadOrder and
  // ReadDocuments do not.
  EXPECT_FALSE(ReadOrder(path("none.cwz")));
  EXPECT_FALSE(ReadDocuments(path("none.cwz")));
  EXPECT_FALSE(fs::exists(path("none.cwz")));
  auto made = ReadSamples(path("none.cwz"), sink);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Items.empty());
  EXPECT_TRUE(fs::exists(path("none.cwz")));
}

// An archive with one stored entry that every central directory record
// names (records that share their stored bytes).
void writeOverlapping(const std::string& file, const std::vector<std::string>& names, const std::string& data) {
  auto le = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  std::string body = "PK\x03\x04";
  le(body, 20, 2), le(body, 0, 2), le(body, 0, 2), le(body, 0, 4), le(body, crc, 4);
  le(body, data.size(), 4), le(body, data.size(), 4), le(body, names[0].size(), 2), le(body, 0, 2);
  body += names[0] + data;
  std::string cd;
  for (const auto& n : names) {
    cd += "PK\x01\x02";
    le(cd, 20, 2), le(cd, 20, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, crc, 4);
    le(cd, data.size(), 4), le(cd, data.size(), 4), le(cd, n.size(), 2), le(cd, 0, 2), le(cd, 0, 2);
    le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4);
    cd += n;
  }
  std::string end = "PK\x05\x06";
  le(end, 0, 4), le(end, names.size(), 2), le(end, names.size(), 2), le(end, cd.size(), 4);
  le(end, body.size(), 4), le(end, 0, 2);
  std::ofstream(file, std::ios::binary) << body << cd << end;
}

// Open, save and open again: the same items in the same order; of the
// directories skipped, those with entries that could be kept as stored.
void expectSameAfterSave(const std::string& file, const std::vector<std::string>& skippedAfter) {
  auto first = Open(file);
  ASSERT_TRUE(first) << first.error().Text();
  auto skipped = [](const Store& st) {
    std::vector<std::string> ids;
    for (const auto& w : st.Warnings())
      if (w.Message == "缺少 meta.json，条目已跳过" || HasPrefix(w.Message, "meta.json 解析失败")) ids.push_back(w.Item);
    return ids;
  };
  ASSERT_TRUE((*first)->Save());
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Order(), (*first)->Order());
  EXPECT_EQ(skipped(**again), skippedAfter);
  for (const auto& id : (*first)->Order()) {
    auto a = (*first)->Get(id), b = (*again)->Get(id);
    ASSERT_TRUE(a && b) << id;
    EXPECT_EQ(b->Name, a->Name);
    EXPECT_EQ(b->IconPNG(), a->IconPNG());
    ASSERT_EQ(b->Samples.size(), a->Samples.size());
    for (size_t i = 0; i < a->Samples.size(); i++) EXPECT_EQ(b->SampleWAV(int64_t(i)), a->SampleWAV(int64_t(i)));
  }
}

TEST_F(LibraryFile, TimeBeyondTheClockMakesTheManifestUnreadable) {
  // 9999-12-31 used to wrap around to 1816-03-30 and be saved so.
  auto st = Open(testdataCopy("library/library-ub-rfc3339-year9999.cwz", path("lib.cwz")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "解析 manifest.json: parsing time \"9999-12-31T23:59:59Z\": out of range");
}

TEST_F(LibraryFile, RecordsSharingStoredBytesAreNotReadAndKeptSharing) {
  // Eight sample records naming one Deflate stream of 64 MiB of zeros
  // (66 KB on disk) used to cost 1.1 GB. None of them is read (which one is
  // the entry cannot be told), and a save keeps them sharing their bytes.
  std::string blowup = testdataCopy("zip/library-blowup-wav-overlap-8x64MB.cwz", path("blowup.cwz"));
  const auto size = fs::file_size(blowup);
  auto st = Open(blowup);
  ASSERT_TRUE(st) << st.error().Text();
  auto x = (*st)->Get("x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Samples.empty());
  auto w = warningTexts(**st);
  for (int k = 0; k < 8; k++)
    EXPECT_THAT(w, Contains(Sprintf("x: 打开 items/x/samples/%06d.wav: zip: entry overlaps another entry", k)));
  for (int save = 0; save < 2; save++) {
    ASSERT_TRUE((*st)->Save());
    EXPECT_LT(fs::file_size(blowup), size + 4096);
    auto again = Open(blowup);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->Get("x")->Samples.empty());
    st = std::move(again);
  }

  // A directory without meta.json is kept as stored: each record used to
  // be read again, unbounded (1000 records of 1 MB took 1 GB), and a copy
  // of each would multiply the bytes.
  std::string raw = path("raw.cwz");
  std::vector<std::string> records;
  for (int k = 0; k < 300; k++) records.push_back(Sprintf("items/x/blob%06d", k));
  std::string blob(4096, '\0');
  for (size_t i = 0; i < blob.size(); i++) blob[i] = char(i * 7);
  writeOverlapping(raw, records, blob);
  const auto rawSize = fs::file_size(raw);
  auto r = Open(raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(warningTexts(**r), Contains("x: 缺少 meta.json，条目已跳过"));
  ASSERT_TRUE((*r)->Save());
  EXPECT_LT(fs::file_size(raw), rawSize + 4096);
  int fd = ::open(raw.c_str(), O_RDONLY);
  auto zr = ZipReader::Open(fd, int64_t(fs::file_size(raw)));
  ASSERT_TRUE(zr);
  std::vector<std::string> kept;
  for (const auto& e : (*zr)->Entries()) {
    kept.push_back(e.name);
    if (e.name != "manifest.json") {
      EXPECT_EQ(e.localHeader, (*zr)->Entries().back().localHeader) << e.name;
    }
  }
  ::close(fd);
  records.insert(records.begin(), "manifest.json");
  EXPECT_EQ(kept, records);
}

TEST_F(LibraryFile, NamesWithControlCharactersAreNotTakenAndKeptAsStored) {
  // "items/a\0b/meta.json" used to load as item "a\0b" and vanish at the
  // next save, its name cut at the NUL; later such entries were dropped.
  std::string nul = testdataCopy("library/library-roundtrip-nul-in-item-dir.cwz", path("nul.cwz"));
  auto st = Open(nul);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st),
              ElementsAre("归档里的文件名 \"items/a\\x00b/meta.json\" 含控制字符，未读取，已原样保留"));
  EXPECT_EQ((*st)->Len(), 0);
  expectSameAfterSave(nul, {});
  EXPECT_THAT(names(readArchive(nul)), Contains(std::string("items/a\0b/meta.json", 19)));

  // In a directory, loaded or kept as stored, too: written back with its
  // whole name, the records in the order of the old file, after the items'.
  std::string file = path("ctl.cwz");
  writeArchive(file, {{"items/aaaaaaaa/icon.png", "x"}, {"items/aaaaaaaa/note\x01.txt", "y"},
                      {"items/bbbbbbbb/meta.json", metaJSON()}, {"items/bbbbbbbb/\x7f", "z"}});
  auto c = Open(file);
  ASSERT_TRUE(c);
  EXPECT_THAT(warningTexts(**c), ElementsAre("库里缺少 manifest.json，已按条目目录重建",
                                             "归档里的文件名 \"items/aaaaaaaa/note\\x01.txt\" 含控制字符，未读取，已原样保留",
                                             "归档里的文件名 \"items/bbbbbbbb/\\x7f\" 含控制字符，未读取，已原样保留",
                                             "aaaaaaaa: 缺少 meta.json，条目已跳过",
                                             "bbbbbbbb: 缺少 icon.png，已用占位图代替",
                                             "manifest 列出 1 个条目，归档里发现 2 个条目目录"));
  ASSERT_TRUE((*c)->Save());
  EXPECT_THAT(names(readArchive(file)),
              ElementsAre("manifest.json", "items/bbbbbbbb/meta.json", "items/bbbbbbbb/icon.png",
                          "items/aaaaaaaa/icon.png", "items/aaaaaaaa/note\x01.txt", "items/bbbbbbbb/\x7f"));
}

TEST_F(LibraryFile, KeptEntriesAreWrittenBackAsStored) {
  // A directory whose meta.json is encrypted is kept as stored; written
  // back without its flags, the entry used to load as plain after the
  // save (one item became six).
  std::string file = testdataCopy("library/library-roundtrip-encrypted-flag-dropped.cwz", path("enc.cwz"));
  const std::string before = path("before.cwz");
  fs::copy_file(file, before);
  // The two directories whose entries cannot even be opened are kept too.
  expectSameAfterSave(file, {"8f7b1a0f", "d6cf0d91", "d8e1253b", "f94e9fe8"});
  auto st = Open(file);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Len(), 1);
  EXPECT_THAT(warningTexts(**st), ::testing::Contains("d8e1253b: 打开 items/d8e1253b/meta.json: zip: encrypted entry"));
  // Flags, time, attributes and extra fields of every kept entry as they were.
  std::string script = path("same.py");
  std::ofstream(script) << "import sys, zipfile\n"
                           "dirs = ('items/d8e1253b/', 'items/8f7b1a0f/', 'items/d6cf0d91/', 'items/f94e9fe8/')\n"
                           "olds = zipfile.ZipFile(sys.argv[1]).infolist()\n"
                           "old = {i.filename: i for i in olds}\n"
                           "kept = 0\n"
                           "for i in zipfile.ZipFile(sys.argv[2]).infolist():\n"
                           "    if i.filename.startswith(dirs):\n"
                           "        o = old[i.filename]\n"
                           "        got = (i.flag_bits, i.date_time, i.external_attr, i.extra, i.CRC, i.compress_size)\n"
                           "        assert got == (o.flag_bits, o.date_time, o.external_attr, o.extra, o.CRC, o.compress_size), i\n"
                           "        kept += 1\n"
                           "assert kept == 8, kept\n";
  EXPECT_EQ(run("python3 '" + script + "' '" + before + "' '" + file + "'"), 0);
}

TEST_F(LibraryFile, FailedSaveLeavesOldFileAndNoTemporary) {
  std::string file = path("lib.cwz");
  auto st = Open(file);
  ASSERT_TRUE(st);
  Item it;
  it.Name = "x";
  it.Samples.resize(1);
  ASSERT_TRUE((*st)->AddItem(&it, "", {wavBytes({1})}));
  ASSERT_TRUE((*st)->Save());
  std::string before = readArchive(file)[1].data;
  auto sizeBefore = fs::file_size(file);

  // A sample without bytes fails the save midway.
  ASSERT_TRUE((*st)->Update(it.ID, [](Item& i) -> Status {
    i.Name = "renamed";
    i.sampleWAV[0].clear();
    return {};
  }));
  auto s = (*st)->Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "条目 " + it.ID + " 的样本 samples/0001.wav 数据缺失");
  EXPECT_EQ(fs::file_size(file), sizeBefore);
  EXPECT_EQ(readArchive(file)[1].data, before);
  EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));

  // A directory in the file's place is not the file: the save is refused
  // before the rename could fail on it.
  ASSERT_TRUE((*st)->Update(it.ID, [](Item& i) -> Status {
    i.sampleWAV[0] = wavBytes({2});
    return {};
  }));
  fs::rename(file, path("aside.cwz"));
  fs::create_directories(path("lib.cwz/blocker"));
  auto r = (*st)->Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLibraryReplaced())) << r.error().Text();
  EXPECT_THAT(listDir(dir_), ElementsAre("aside.cwz", "lib.cwz"));
  EXPECT_TRUE(fs::is_directory(path("lib.cwz/blocker")));

  // Each step of the atomic replacement fails with its own text.
  fs::remove_all(path("lib.cwz"));
  fs::rename(path("aside.cwz"), file);
  ASSERT_TRUE((*st)->Save());
  before = readArchive(file)[1].data;
  const std::string tmp = dir_ + "/\\.library-[0-9]+\\.cwz\\.tmp";
  const std::string want[] = {
      "创建临时文件: open " + tmp + ": permission denied",
      "关闭 ZIP: write: no space left on device",
      "同步临时文件: sync " + tmp + ": input/output error",
      "关闭临时文件: close " + tmp + ": input/output error",
      "替换库文件 " + file + ": rename\\(" + tmp + " -> " + file + "\\): no space left on device",
  };
  for (size_t i = 0; i < std::size(cw::testing::kStepFaults); i++) {
    SCOPED_TRACE(cw::testing::FaultName(cw::testing::kStepFaults[i]));
    auto f = cw::testing::WithFault(cw::testing::kStepFaults[i], dir_,
                                    [&](FileCalls& calls) { return StoreAccess::Save(**st, calls); });
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().Text(), ::testing::MatchesRegex(want[i]));
    EXPECT_EQ(readArchive(file)[1].data, before);
    EXPECT_THAT(listDir(dir_), ElementsAre("lib.cwz"));
  }

  // The directory cannot be created.
  fs::remove_all(path("lib.cwz"));
  std::ofstream(path("afile")) << "x";
  auto other = New(path("afile/sub/lib.cwz"), "n");
  auto d = other->Save();
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), ::testing::StartsWith("创建目录 " + path("afile/sub") + ": "));
}

TEST_F(LibraryFile, DefaultPathAndNew) {
  auto p = DefaultPath();
  ASSERT_TRUE(p);
  EXPECT_THAT(*p, ::testing::EndsWith("/data/library.cwz"));
  EXPECT_TRUE(fs::path(*p).is_absolute());
  // The executable's directory (the build tree) is writable, so it wins.
  EXPECT_EQ(fs::path(*p).parent_path().parent_path(), fs::path(ExecutablePath()).parent_path());
  // No probe file is left behind.
  for (const auto& n : listDir(fs::path(ExecutablePath()).parent_path().string()))
    EXPECT_THAT(n, ::testing::Not(::testing::StartsWith(".cwzprobe-")));

  auto st = New("rel/x.cwz", "  ");
  EXPECT_EQ(st->Path(), "rel/x.cwz");
  EXPECT_EQ(st->Manifest().Name, "未命名音效库");
  EXPECT_EQ(st->Manifest().Schema, 1);
  EXPECT_EQ(New("x", " 名字 ")->Manifest().Name, " 名字 ");

  // A store made with a bare file name saves into the working directory.
  std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  auto bare = New("bare.cwz", "");
  auto saved = bare->Save();
  fs::current_path(cwd);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_THAT(listDir(dir_), ElementsAre("bare.cwz"));
}

// The file's bytes with the end record's two entry counts set to n.
std::string withEntryCount(std::string zip, uint16_t n) {
  const size_t end = zip.rfind("PK\x05\x06");
  EXPECT_NE(end, std::string::npos);
  for (size_t at : {end + 8, end + 10}) zip[at] = char(n & 0xFF), zip[at + 1] = char(n >> 8);
  return zip;
}

TEST_F(LibraryFile, TheCentralDirectoryIsTakenWholeWhateverItsEndRecordCounts) {
  // The end record of this library counts 9 entries; its central directory
  // holds 14. Only the first 9 used to be read: an item vanished without a
  // warning, another lost its sample, and the next save dropped them for
  // good.
  const std::string file = testdataCopy("zip/library-entry-count-short.cwz", path("short.cwz"));
  const std::string mended = path("mended.cwz");
  ASSERT_TRUE(WriteFile(mended, withEntryCount(*ReadFile(file), 14)));
  auto whole = Open(mended);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_TRUE((*whole)->Warnings().empty());
  ASSERT_EQ((*whole)->Len(), 4);

  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st), ElementsAre("ZIP 结尾记录记有 9 个条目，中央目录里有 14 个，已按中央目录全部读取"));
  auto sameItems = [&](const Store& a) {
    ASSERT_EQ(a.Order(), (*whole)->Order());
    for (const auto& id : a.Order()) {
      auto x = a.Get(id), y = (*whole)->Get(id);
      EXPECT_EQ(x->Name, y->Name);
      EXPECT_EQ(x->IconPNG(), y->IconPNG());
      ASSERT_EQ(x->Samples.size(), y->Samples.size()) << id;
      for (size_t i = 0; i < x->Samples.size(); i++) EXPECT_EQ(x->SampleWAV(int64_t(i)), y->SampleWAV(int64_t(i)));
    }
  };
  sameItems(**st);
  expectReadsAgree(file);
  // Python's zipfile, which goes by the directory's size, lists the same.
  std::string script = path("names.py");
  std::ofstream(script) << "import sys, zipfile\n"
                           "print('\\n'.join(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()))\n";
  EXPECT_EQ(run("python3 '" + script + "' '" + file + "' > '" + path("names.txt") + "'"), 0);
  std::vector<std::string> listed;
  for (const auto& e : readArchive(mended)) listed.push_back(e.name);
  EXPECT_EQ(*ReadFile(path("names.txt")), Join(listed, "\n") + "\n");

  // A save keeps every entry, and counts them right.
  ASSERT_TRUE((*st)->Save());
  EXPECT_EQ(names(readArchive(file)), listed);
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Warnings().empty());
  sameItems(**again);

  // An end record that counts more entries than the directory holds is no
  // archive to read: a save would drop those it counts and cannot find.
  ASSERT_TRUE(WriteFile(path("long.cwz"), withEntryCount(*ReadFile(mended), 15)));
  auto refused = Open(path("long.cwz"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            path("long.cwz") + " 不是有效的 ZIP/CWZ 库文件: 中央目录里只有 14 个条目，结尾记录记有 15 个");
}

TEST_F(LibraryFile, AStreamThatEndsBeforeItsDeclaredSizeIsRefusedAndNotCopiedOn) {
  // The last sample's declared compressed size runs past its stream's end
  // over the central directory and the end record. It used to be read, and
  // a save copied the old directory and end record into the sample's data.
  const std::string file = testdataCopy("zip/library-stream-junk-over-directory.cwz", path("junk.cwz"));
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st), ElementsAre("8615c539: 读取 items/8615c539/samples/0001.wav: unexpected EOF",
                                              "8615c539: 样本文件缺失: samples/0001.wav"));
  ASSERT_EQ((*st)->Len(), 4);
  EXPECT_TRUE((*st)->Get("8615c539")->Samples.empty());
  // A save keeps the entry as it is stored, up to the directory, and its
  // record as it is: the file holds one end record, and the same damage.
  ASSERT_TRUE((*st)->Save());
  const std::string bytes = *ReadFile(file);
  EXPECT_EQ(bytes.find("PK\x05\x06"), bytes.rfind("PK\x05\x06"));
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(warningTexts(**again), warningTexts(**st));
  EXPECT_EQ((*again)->Len(), 4);
}

TEST_F(LibraryFile, ASampleOfNoBytesIsReportedAndKept) {
  // Both headers of the only sample say 0 bytes. It opened without a word,
  // and every later save failed ("数据缺失").
  const std::string file = testdataCopy("library/library-empty-sample-only.cwz", path("empty.cwz"));
  const std::string before = path("before.cwz");
  fs::copy_file(file, before);
  auto st = Open(file);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(warningTexts(**st), ElementsAre("库里缺少 manifest.json，已按条目目录重建", "a1: 缺少 icon.png，已用占位图代替",
                                              "a1: 样本文件为空: samples/0001.wav"));
  EXPECT_TRUE((*st)->Get("a1")->Samples.empty());
  Item other;
  other.Name = "other";
  other.Samples.resize(1);
  ASSERT_TRUE((*st)->AddItem(&other, "", {wavBytes({1, 2})}));
  auto saved = (*st)->Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  // The entry as it was: name, flags, time, attributes, CRC and sizes.
  std::string script = path("same.py");
  std::ofstream(script) << "import sys, zipfile\n"
                           "name = 'items/a1/samples/0001.wav'\n"
                           "o, n = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])\n"
                           "a, b = o.getinfo(name), n.getinfo(name)\n"
                           "keys = ('flag_bits', 'date_time', 'external_attr', 'create_system', 'CRC', 'file_size',"
                           " 'compress_size', 'compress_type')\n"
                           "assert all(getattr(a, k) == getattr(b, k) for k in keys), (a, b)\n"
                           "assert len(n.namelist()) == 7, n.namelist()\n";
  EXPECT_EQ(run("python3 '" + script + "' '" + before + "' '" + file + "'"), 0);
  auto again = Open(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(warningTexts(**again), ElementsAre("a1: 样本文件为空: samples/0001.wav"));
  EXPECT_EQ((*again)->Len(), 2);
  // The index build is told of it among the samples the file cannot give,
  // as one without bytes.
  keepingSink sink;
  auto listing = ReadSamples(file, sink);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->Items[0].Dir, "a1");
  EXPECT_TRUE(listing->Items[0].Item.Samples.empty());
  ASSERT_EQ(listing->Items[0].Dropped.size(), 1u);
  EXPECT_EQ(listing->Items[0].Dropped[0].File, "samples/0001.wav");
  EXPECT_EQ(listing->Items[0].Dropped[0].Reason, "");
  expectReadsAgree(file);
}

}  // namespace
}  // namespace cw::library
