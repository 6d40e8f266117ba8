// The library maintenance commands run as the built program: index help
// and sub-words, the rebuild report and the index it leaves, seeding twice,
// the merge with its report, default picture folder and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/base/testing.h"
#include "internal/app/params.h"
#include "internal/app/session.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/base/strings.h"
#include "internal/index/index.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/draw/codec.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunProgram;

// Builds a 48 kHz mono 16-bit PCM file in memory: a 44-byte header, then the samples. The helper
// appends the low n bytes of a value, least significant first, which is the byte order RIFF uses.
std::string wav16(const std::vector<int16_t>& s) {
  auto le = [](std::string& o, uint32_t v, int n) {
    for (int i = 0; i < n; i++) o.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string o = "RIFF";
  // The RIFF size counts only what follows this field: 36 more header bytes and two per sample.
  // For 1000 samples it is 2036, in a file of 2044 bytes.
  le(o, uint32_t(36 + s.size() * 2), 4);
  o += "WAVEfmt ";
  // In order: chunk size 16, format 1 (PCM), one channel, 48000 samples per second, 96000 bytes
  // per second (48000 x 2), 2 bytes per sample frame, 16 bits per sample.
  le(o, 16, 4), le(o, 1, 2), le(o, 1, 2), le(o, 48000, 4), le(o, 96000, 4), le(o, 2, 2), le(o, 16, 2);
  o += "data";
  le(o, uint32_t(s.size() * 2), 4);
  // A negative sample goes out as its two's-complement bits, so -1 becomes 65535, the bytes FF FF.
  for (int16_t v : s) le(o, uint16_t(v), 2);
  return o;
}

// A tone of n samples with a decaying envelope, loud enough to be a template.
std::string toneWAV(double hz, size_t n) {
  std::vector<int16_t> s(n);
  // The envelope falls from 1 to about 1/e over the clip, so the amplitude goes from 12000 to
  // roughly 4400 and stays well inside the int16 range. 24000 samples last half a second.
  for (size_t i = 0; i < n; i++)
    s[i] = int16_t(12000 * std::exp(-double(i) / double(n)) * std::sin(2 * M_PI * hz * double(i) / 48000));
  return wav16(s);
}

using scopedEnv = cw::testing::ScopedEnv;

// A file that cannot be opened gives an empty string, not an error, so a comparison of two reads
// means something only if the file was there.
std::string readBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own temporary folder. A test typically writes a library through the library
// API, runs the program on it, then checks the exit status, the printed text and the library
// reopened from disk.
class Maintenance : public ::testing::Test {
 protected:
  // Only the path is set here. The file does not exist until makeLibrary or a command writes it,
  // which the seeding test relies on.
  void SetUp() override {
    lib_ = dir_ + "/lib.cwz";
  }

  struct itemDef {
    std::string name;
    std::vector<std::string> wavs;
    std::vector<library::DisplayHint> hints;
  };
  // Adds the items in the given order and saves once at the end. A failed ASSERT leaves only this
  // helper, so the calling test runs on with the library unsaved.
  void makeLibrary(const std::vector<itemDef>& items) {
    auto st = library::New(lib_, "测试库");
    for (const auto& s : items) {
      library::Item it;
      it.Name = s.name;
      it.DisplayHints = s.hints;
      // The item goes in with one empty sample entry per recording, while the audio itself is
      // passed to AddItem separately. No recordings means an item without samples.
      it.Samples.resize(s.wavs.size());
      auto added = st->AddItem(&it, "", s.wavs);
      ASSERT_TRUE(added) << added.error().Text();
    }
    ASSERT_TRUE(st->Save());
  }
  // Opens the file afresh, so it sees what the program saved and not what a test still holds in
  // memory. The items are copied out in library order because the store ends with this call; a
  // failed open is recorded and gives an empty list.
  std::vector<library::Item> items() {
    auto st = library::Open(lib_);
    EXPECT_TRUE(st);
    std::vector<library::Item> out;
    if (st)
      for (const auto& id : (*st)->Order()) out.push_back(*(*st)->Get(id));
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& it : items()) out.push_back(it.Name);
    return out;
  }
  ::cw::testing::TempDir tmp_{"cw-maint"};
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads the folder's path.
  const std::string dir_ = tmp_.Path();
  std::string lib_;
};

TEST_F(Maintenance, IndexWordsAndHelp) {
  const std::string helpStart = "cobblewisp index - 指纹索引维护\n\n用法:\n";
  const std::string helpEnd = "  指纹包含 config.json 的 noise 段：改过高通/强度后必须重建索引。";
  for (const std::string word : {"-h", "help", "--help"}) {
    auto r = RunProgram({"index", word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_TRUE(r.out.starts_with(helpStart) && r.out.ends_with(helpEnd)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Taken from a good run and reused below, since a wrong call prints the same help after its
  // error, on stderr and with status 1.
  std::string help = RunProgram({"index", "--help"}).out;

  auto none = RunProgram({"idx"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cobblewisp: index 需要一个子命令，目前只有 rebuild\n\n" + help + "\n");
  // The capital and the tab are not folded or trimmed away to make the valid word, and the message
  // shows the tab as a visible \t.
  auto odd = RunProgram({"index", "Rebuild\t"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "cobblewisp: index: 未知子命令 \"Rebuild\\t\"\n\n" + help + "\n");
  EXPECT_EQ(odd.out, "");
}

TEST_F(Maintenance, RebuildOfAMissingLibraryFailsBeforePrinting) {
  auto r = RunProgram({"index", "rebuild", "--library", dir_ + "/none.cwz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cobblewisp: 音效库文件不存在: " + dir_ +
                       "/none.cwz\n（先用 `cobblewisp serve` 建库，或用 --library 指定路径）\n");
  // A failed rebuild must not leave an empty library behind at the mistyped path.
  EXPECT_FALSE(fs::exists(dir_ + "/none.cwz"));
}

TEST_F(Maintenance, RebuildReportsAndLeavesAnIndexThatLoadOrBuildKeeps) {
  // The name column holds 28 characters, so this name is cut to 27 and the ellipsis takes the last
  // place.
  const std::string longName = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";  // 30
  // Four recordings in three items. The constant clip of 1000 samples does not even fill one frame
  // of 1024, so it is skipped and its item ends with no template: 3 samples counted, 1 skipped.
  makeLibrary({
      {"乙", {toneWAV(700, 24000), toneWAV(1500, 20000)}, {}},
      {longName, {toneWAV(3000, 30000)}, {}},
      {"甲-空", {wav16(std::vector<int16_t>(1000, 5))}, {}},
  });
  const std::string cfg = dir_ + "/config.json";  // absent: the default noise section
  // The sub folder does not exist yet, so the command has to create it before it can save.
  const std::string out = dir_ + "/sub/idx.bin";
  // The stray word at the end must be accepted without changing the result.
  auto r = RunProgram({"index", "rebuild", "--library", lib_, "--out", out, "--config", cfg, "ignored"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("[index] 音效库     : " + lib_ + "\n[index] 输出索引   : " + out + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[index] 特征算法   : mel-goertzel-v2 v3（2048 维 = 64 Mel 带 x 32 帧）\n"));
  EXPECT_THAT(r.out, HasSubstr("[index] 帧参数     : 48000 Hz / 帧长 1024 / 跳步 256 (5.333 ms) / Hann / 去直流\n"));
  EXPECT_THAT(r.out, HasSubstr("[index] 环境音过滤 : subtract / 高通 120 Hz / 强度 1.5 / 自适应门限 true\n"));
  EXPECT_THAT(r.out, HasSubstr("[index] 条目数     : 3\n[index] 样本数     : 3（跳过 1）\n"));
  // One byte per dimension: 3 templates x 2048 = 6144 bytes, which is 6.0 KiB.
  EXPECT_THAT(r.out, HasSubstr("[index] 量化字节   : 6144 字节 (6.0 KiB)\n"));
  // Times differ from run to run, so only their form is checked.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[index\\] 耗时       : [0-9.]+(ms|s)\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[index\\] 平均耗时   : [0-9]+\\.[0-9][0-9] ms/样本\n"));
  // By name in byte order; the long name cut; the empty item marked.
  const std::string cut = CutRunes(longName, 27) + "…";
  // The items were added in another order (乙 first), so this also proves the sorting: 一 is U+4E00,
  // 乙 U+4E59 and 甲 U+7532, and UTF-8 bytes sort the same way.
  EXPECT_THAT(r.out, HasSubstr("\n[index] 每个条目的样本数:\n"
                               "        " + PadRight(cut, 28) + " 样本 1\n"
                               "        " + PadRight("乙", 28) + " 样本 2\n"
                               "        " + PadRight("甲-空", 28) + " 样本 0  <- 没有可用样本，不会被匹配到\n"));
  EXPECT_THAT(r.out, HasSubstr("\n[index] 跳过的样本 / 警告（1 条）:\n"));
  EXPECT_THAT(r.out, HasSubstr(" / samples/0001.wav: 样本太短"));
  EXPECT_TRUE(r.out.ends_with("\n[index] 提示: 用 `cobblewisp match --wav <file.wav>` 拿一段录音来认音效\n"));

  // A caller loading the index with the same settings takes the file as it is.
  auto loaded = app::LoadIndex(lib_, out, app::dspParamsFor(app::loadNoiseConfig(cfg)));
  // The parameters come from the same absent settings file as in the command. A difference between
  // the two sides would show up here as a needless rebuild.
  ASSERT_FALSE(loaded.Err) << loaded.Err->Text();
  EXPECT_FALSE(loaded.Rebuilt) << loaded.Reason;
  EXPECT_EQ(loaded.Index->Stats().Templates, 3);
}

// The only clip has 500 samples and is skipped. The run counts as failed, yet the empty index is
// written, and without --out it lands as index.bin beside the library.
TEST_F(Maintenance, RebuildWithoutTemplatesSavesAndFails) {
  makeLibrary({{"短", {wav16(std::vector<int16_t>(500, 1))}, {}}});
  auto r = RunProgram({"idx", "build", "--library", lib_, "--config", dir_ + "/none.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cobblewisp: 索引里一个模板都没有：请先往库里添加音频样本\n");
  EXPECT_THAT(r.out, HasSubstr("[index] 样本数     : 0（跳过 1）\n"));
  // With no sample indexed there is nothing to divide the time by, so the line is left out.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("平均耗时")));
  EXPECT_TRUE(fs::exists(dir_ + "/index.bin"));
}

TEST_F(Maintenance, SeedTwiceCreatesTheFileThenSkipsAll) {
  const std::string all = "同音·泥板/理想国、同音·雕塑组、同音·定位组、同音·右侧C类、同音·大框杂项";
  const std::string last = "[seed] 请用管理端或 F8 为同音类补真实 wav；有样本后再 `cobblewisp index rebuild`。\n";
  // The spaces around the path must be trimmed: the report and the file created both use the plain
  // path.
  auto first = RunProgram({"seed-ruvadidar", "--library", " " + lib_ + " "});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "[seed] 音效库: " + lib_ +
                           "\n[seed] 新增 5 条（仅元数据，无样本）:\n  + 同音·泥板/理想国\n  + 同音·雕塑组\n"
                           "  + 同音·定位组\n  + 同音·右侧C类\n  + 同音·大框杂项\n" + last);
  EXPECT_EQ(names(), (std::vector<std::string>{"同音·泥板/理想国", "同音·雕塑组", "同音·定位组", "同音·右侧C类",
                                               "同音·大框杂项"}));

  // Classes are recognised by name, so a repeated run adds nothing and lists all five as skipped.
  auto second = RunProgram({"seed-ruvadidar", "--library", lib_});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "[seed] 音效库: " + lib_ + "\n[seed] 没有新增条目（同名同音类已存在）\n[seed] 跳过已存在 5 条: " +
                            all + "\n" + last);
  EXPECT_EQ(items().size(), 5u);
}

// Of the four items, the two 天命泥板 ones are merged into a shared class and deleted, 金狮子-拖动 is
// renamed, and 别的 stays as it is.
TEST_F(Maintenance, MergeReportsAndTakesPicturesFromTheDefaultFolder) {
  makeLibrary({
      {"天命泥板-拖动", {toneWAV(500, 12000), toneWAV(600, 12000)}, {}},
      {"金狮子-拖动", {toneWAV(900, 12000)}, {}},
      {"天命泥板-放下", {toneWAV(800, 12000)}, {}},
      {"别的", {}, {}},
  });
  // The pictures folder comes from the user's directory settings.
  const std::string home = dir_ + "/home", xdg = dir_ + "/xdg";
  fs::create_directories(home + "/图片/大金");
  fs::create_directories(xdg);
  // The program has to expand $HOME itself, using the HOME value set below for the run.
  std::ofstream(xdg + "/user-dirs.dirs") << "# written by a test\nXDG_PICTURES_DIR=\"$HOME/图片\"\n";
  draw::Image red(20, 10);
  // Pixels are four bytes, so setting the first and the last of each gives an opaque red picture.
  for (size_t i = 0; i < red.pix.size(); i += 4) red.pix[i] = 255, red.pix[i + 3] = 255;
  auto png = draw::EncodePNG(red);
  ASSERT_TRUE(png);
  // The file carries the item's name after the merge, not the one it has now. The temporary stream
  // closes at the end of the statement, so the picture is complete before the program runs.
  std::ofstream(home + "/图片/大金/金狮雕像.png", std::ios::binary) << *png;

  scopedEnv homeEnv("HOME", home), xdgEnv("XDG_CONFIG_HOME", xdg);
  auto r = RunProgram({"merge-ruvadidar", "--library", lib_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[merge] 音效库: " + lib_ + "\n[merge] 图标目录: " + home +
                       "/图片/大金\n[merge] 合并样本 同音·泥板/理想国 ← +2\n"
                       "[merge] 重命名唯一类: 金狮子-拖动 → 金狮雕像\n"
                       "[merge] 已删除 2 条: 天命泥板-拖动、天命泥板-放下\n"
                       "[merge] 格子图标 1 张，类图标 1 张\n"
                       "[merge] 请运行 `cobblewisp index rebuild` 使新样本进入指纹索引。\n");
  // The library stores the picture scaled to fit, not the file's own bytes, so the expected value
  // goes through the same scaling.
  auto fitted = library::ScaleIconFit(*png);
  ASSERT_TRUE(fitted);
  // Without this flag the loop would pass even if the renamed item were missing.
  bool sawLion = false;
  for (const auto& it : items()) {
    EXPECT_FALSE(it.Name.find("天命泥板") != std::string::npos) << it.Name;
    if (it.Name == "同音·泥板/理想国") {
      ASSERT_EQ(it.Samples.size(), 2u);
      EXPECT_EQ(it.Samples[0].Source, "merged:天命泥板-拖动");
    }
    if (it.Name == "金狮雕像") {
      sawLion = true;
      EXPECT_EQ(it.HintIcon(0), *fitted);
      EXPECT_EQ(it.IconPNG(), *fitted);
      EXPECT_EQ(it.Samples.size(), 1u);
    }
  }
  EXPECT_TRUE(sawLion);
  // Two of the four original items remain, and the merge brings in five shared classes.
  EXPECT_EQ(items().size(), 2u + 5u);

  // Only the hint pictures, from an explicit folder.
  auto refresh = RunProgram({"merge-ruvadidar", "--library", lib_, "--icons", home + "/图片/大金", "--icons-only"});
  ASSERT_EQ(refresh.status, 0) << refresh.err;
  EXPECT_EQ(refresh.out, "[merge] 只刷新格子图: " + lib_ + "（1 张）\n");
}

// Reads the default from the help text, so no library is needed. The home folder is never created:
// the default is worked out without looking for it.
TEST_F(Maintenance, DefaultPictureFolderFollowsTheUserDirectorySettings) {
  const std::string home = dir_ + "/h", xdg = dir_ + "/x";
  fs::create_directories(xdg);
  struct Case {
    const char* file;  // user-dirs.dirs contents, nullptr for none
    std::string want;
  };
  // In turn: no settings file, an absolute path with a space and a trailing slash, a $HOME path
  // followed by another key, and a relative path, which is refused in favour of Pictures under the
  // home folder.
  const Case cases[] = {
      {nullptr, home + "/Pictures/大金"},
      {"XDG_PICTURES_DIR=\"/srv/my pics/\"\n", "/srv/my pics/大金"},
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", home + "/Bilder/大金"},
      {"XDG_PICTURES_DIR=relative\n", home + "/Pictures/大金"},
  };
  scopedEnv homeEnv("HOME", home), xdgEnv("XDG_CONFIG_HOME", xdg);
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a case without one really runs without one.
    fs::remove(xdg + "/user-dirs.dirs");
    if (c.file) std::ofstream(xdg + "/user-dirs.dirs") << c.file;
    // The option list shows the default.
    auto r = RunProgram({"merge-ruvadidar", "-h"});
    EXPECT_THAT(r.err, HasSubstr("(default \"" + c.want + "\")")) << (c.file ? c.file : "none");
  }
}

TEST_F(Maintenance, MergeFailuresLeaveTheLibraryFileAsItWas) {
  makeLibrary({{"y", {}, {}}, {"古董茶壶-放下", {}, {}}});
  const std::string before = readBytes(lib_);
  fs::create_directories(dir_ + "/pics");
  // Named after the item y, so the merge picks it up and fails on decoding it.
  std::ofstream(dir_ + "/pics/y.png") << "not a picture";

  auto bad = RunProgram({"merge-ruvadidar", "--library", lib_, "--icons", dir_ + "/pics"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "cobblewisp: 无法解析图标文件（仅支持 PNG / JPEG）: image: unknown format\n");
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(readBytes(lib_), before);

  // A blank folder name is not the same as an empty one: it is taken as a folder to read, and
  // reading it fails.
  auto blank = RunProgram({"merge-ruvadidar", "--library", lib_, "--icons", " ", "--icons-only"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_THAT(blank.err, ::testing::StartsWith("cobblewisp: 读取图片目录: "));
  EXPECT_EQ(readBytes(lib_), before);

  // An empty folder value merges without pictures; a missing file is created.
  const std::string fresh = dir_ + "/new/lib.cwz";
  auto ok = RunProgram({"merge-ruvadidar", "--library", fresh, "--icons="});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("[merge] 图标目录: \n[merge] 格子图标 0 张，类图标 0 张\n"));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace cw::cmd
