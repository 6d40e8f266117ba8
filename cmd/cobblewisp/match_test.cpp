// The match command against a library of real recordings made with sox and
// espeak-ng: chirps, noise bursts, tones, a pluck and spoken words.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "cmd/cobblewisp/testutil.h"
#include "internal/audio/audio.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/index/index.h"
#include "internal/library/library.h"
#include "internal/live/identify.h"
#include "internal/wav/wav.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;

using ::cw::testing::HaveTool;
int sh(const std::string& cmd) { return ::cw::testing::Shell(cmd); }

// The id is fixed by hand so that tests can name the expected item. In the make command {} stands
// for the output path.
struct Effect {
  std::string id, name, file, make;
};

// The library's effects, each made by a real synthesiser.
const std::vector<Effect>& effects() {
  // Built once and returned by reference, so it stays valid for the whole run. The burst alone is
  // made as 44.1 kHz stereo, which sends it through both resampling and downmixing.
  static const std::vector<Effect> list = {
      {"e0000001", "上扫啁啾", "chirp.wav", "sox -n -r 48000 -c 1 -b 16 {} synth 0.6 sine 300-3000 gain -3"},
      {"e0000002", "粉噪爆裂", "burst.wav", "sox -n -r 44100 -c 2 -b 16 {} synth 0.4 pinknoise fade 0.01 0.4 0.1 gain -3"},
      {"e0000003", "方波颤音", "tone.wav", "sox -n -r 48000 -c 1 -b 16 {} synth 0.8 square 440 tremolo 8 gain -9"},
      {"e0000004", "拨弦", "pluck.wav", "sox -n -r 48000 -c 1 -b 16 {} synth 0.6 pluck C4 gain -3"},
      {"e0000005", "语音 hello", "hello.wav", "espeak-ng -w {} hello"},
      {"e0000006", "语音 attack", "attack.wav", "espeak-ng -w {} attack"},
  };
  return list;
}

// Replaces the first {} only. A command without one makes find return npos, and replace then
// throws std::out_of_range.
std::string fill(std::string cmd, const std::string& path) { return cmd.replace(cmd.find("{}"), 2, path); }

// One shared library of the effects, its recordings and extra test inputs.
class MatchCommand : public ::testing::Test {
 protected:
  // Runs once for the suite: makes the recordings, stores each as a one-sample item, adds inputs
  // the library does not hold, and builds the index. A missing tool is only noted here; SetUp acts
  // on it before every test.
  static void SetUpTestSuite() {
    if (!HaveTool("sox") || !HaveTool("espeak-ng")) {
      skipWhy = "sox and espeak-ng are needed for the recordings";
      return;
    }
    tmp = std::make_unique<::cw::testing::TempDir>("cw-match");
    dir = tmp->Path();
    auto store = library::New(dir + "/library.cwz", "实录音效");
    for (const auto& e : effects()) {
      const std::string path = dir + "/" + e.file;
      ASSERT_EQ(sh(fill(e.make, path)), 0) << e.make;
      auto bytes = ReadFile(path);
      ASSERT_TRUE(bytes);
      // The library gets the converted audio, while the tests later match the file as it was made,
      // so a match also covers the conversion of the input.
      auto conv = audio::Convert(*bytes, e.file);
      ASSERT_TRUE(conv) << conv.error().Text();
      library::Item it;
      it.ID = e.id;
      it.Name = e.name;
      it.Threshold = 0.75;
      it.Samples.resize(1);
      ASSERT_TRUE(store->AddItem(&it, "", {conv->WAV}));
    }
    ASSERT_TRUE(store->Save());
    // The -D option turns sox's dither off. With dither the file would hold faint noise instead of
    // zeros, and the -inf levels expected below would not appear.
    ASSERT_EQ(sh("sox -D -n -r 48000 -c 1 -b 16 " + dir + "/silence.wav trim 0 1.0"), 0);
    // Sounds the library does not hold: a falling sweep and a buzzing saw.
    ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + dir + "/unknown.wav synth 1 sine 5000-200 gain -3"), 0);
    ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + dir + "/unknown2.wav synth 1 sawtooth 1200 tremolo 20 gain -10"), 0);
    // A longer recording: quiet noise with the chirp 2 s in, for the position.
    ASSERT_EQ(sh("sox -n -r 48000 -c 1 -b 16 " + dir + "/bed.wav synth 2.0 whitenoise gain -60"), 0);
    // sox joins its inputs end to end: 2 s of noise, 0.6 s of chirp and 2 s of noise, so the chirp
    // spans 2000 to 2600 ms.
    ASSERT_EQ(sh("sox " + dir + "/bed.wav " + dir + "/chirp.wav " + dir + "/bed.wav " + dir + "/long.wav"), 0);
    // The shortest usable recording has 32 frames: 1024 + 31 x 256 = 8960 samples. One sample less
    // leaves 31 frames, so these two lengths sit on either side of the limit.
    std::vector<int16_t> s8959(8959, 1000), s8960(8960, 1000);
    // Scatters the values between -10000 and 9999, so the clip has real content once the constant
    // part is removed: sample 0 is -10000, sample 1 is -2081.
    for (size_t i = 0; i < s8960.size(); ++i) s8960[i] = int16_t((i * 7919) % 20000) - 10000;
    ASSERT_TRUE(wav::WriteInt16File(dir + "/short.wav", 48000, 1, s8959));
    ASSERT_TRUE(wav::WriteInt16File(dir + "/exact.wav", 48000, 1, s8960));
    // Build the index once, so that every test starts from a stored index.
    auto first = match({"--wav", dir + "/chirp.wav", "--quiet"});
    ASSERT_EQ(first.status, 0) << first.err;
  }
  // Removes the folder when the suite is done; the static pointer would otherwise hold it until
  // the program exits.
  static void TearDownTestSuite() { tmp.reset(); }
  void SetUp() override {
    if (!skipWhy.empty()) CW_SKIP_OR_FAIL(skipWhy);
  }

  // Runs the command on the shared library. Without an --index argument it uses index.bin in the
  // same folder, which is shared as well.
  static testing::RunResult match(std::vector<std::string> args) {
    std::vector<std::string> a{"match", "--library", dir + "/library.cwz"};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram(a);
  }
  // Runs with --json and returns the parsed document. A bad exit status or unreadable output is
  // recorded as a failure, and in the second case the caller gets a default value.
  static json::Value matchJSON(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--wav", dir + "/" + file, "--json"};
    a.insert(a.end(), extra.begin(), extra.end());
    auto r = match(a);
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = json::Parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : json::Value();
  }

  // Static because the suite's setup has no test object. What one test writes here stays for the
  // others, so tests needing other settings or another library use their own index file or
  // subfolder and leave the shared index.bin alone.
  static inline std::unique_ptr<::cw::testing::TempDir> tmp;
  static inline std::string dir;
  static inline std::string skipWhy;
};

// Matches each recording against the library made from it. The best score, its sample and its lead
// over the second item are checked, so a fingerprint that makes all sounds look alike fails too.
TEST_F(MatchCommand, EveryStoredEffectIsItsOwnBestItem) {
  for (const auto& e : effects()) {
    auto v = matchJSON(e.file, {"--all"});
    const json::Value* best = v.Find("best");
    ASSERT_TRUE(best && best->IsObject()) << e.file;
    EXPECT_EQ(best->Find("id")->AsString(), e.id) << e.file;
    // The bound is close to 1 but below it; an exact 1 is not demanded of a quantised index.
    EXPECT_GT(best->Find("score")->AsDouble(), 0.97) << e.file;
    EXPECT_EQ(best->Find("sample")->AsString(), "samples/0001.wav");
    const auto& top = v.Find("top")->Items();
    // With --all the list also holds items far below the threshold, one row for each effect.
    ASSERT_EQ(top.size(), effects().size());
    // The runner-up is clearly behind: the effects are told apart.
    EXPECT_LT(top[1].Find("score")->AsDouble(), best->Find("score")->AsDouble() - 0.05) << e.file;
    // Here and below, rfind with position 0 tests for a prefix: it yields 0 only if the text
    // starts with the given string.
    EXPECT_EQ(v.Find("verdict")->AsString().rfind("最像的是「" + e.name + "」，相似度 ", 0), 0u);
  }
}

// With no hit, best is null, but the verdict still names the closest item, so the user can see how
// far off it was.
TEST_F(MatchCommand, SilenceAndAnUnknownSoundGiveNoVerdict) {
  auto silent = matchJSON("silence.wav");
  EXPECT_TRUE(silent.Find("best")->IsNull());
  // JSON has no infinity, so the level of an all-zero recording is written as null; the text form
  // prints -inf instead.
  EXPECT_TRUE(silent.Find("input")->Find("rmsDbfs")->IsNull());
  EXPECT_TRUE(silent.Find("input")->Find("peakDbfs")->IsNull());
  EXPECT_EQ(silent.Find("verdict")->AsString().rfind("没有可靠命中：最高分是「", 0), 0u)
      << silent.Find("verdict")->AsString();

  for (const char* f : {"unknown.wav", "unknown2.wav"}) {
    auto unknown = matchJSON(f);
    EXPECT_TRUE(unknown.Find("best")->IsNull()) << f << ": " << unknown.Find("verdict")->AsString();
    EXPECT_NE(unknown.Find("verdict")->AsString().find("，低于门槛 0.75"), std::string::npos) << f;
  }

  // The all-zero recording in the text form shows -inf levels.
  auto text = match({"--wav", dir + "/silence.wav"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("[match] 电平       : RMS -inf dBFS，峰值 -inf dBFS\n"), std::string::npos) << text.out;
}

// Fixes the names and order of the keys for programs that read the output, then checks the values
// against each other and against the known input.
TEST_F(MatchCommand, JSONDocumentKeysInOrder) {
  auto v = matchJSON("long.wav", {"--top", "2"});
  auto keys = [](const json::Value& o) {
    std::vector<std::string> k;
    for (const auto& m : o.Members()) k.push_back(m.first);
    return k;
  };
  EXPECT_EQ(keys(v), (std::vector<std::string>{"input", "index", "search", "top", "best", "verdict"}));
  EXPECT_EQ(keys(*v.Find("input")), (std::vector<std::string>{"path", "sampleRate", "channels", "frames", "seconds",
                                                              "rmsDbfs", "peakDbfs", "resampled", "downmixed"}));
  auto ixKeys = keys(*v.Find("index"));
  std::vector<std::string> wantIx{"path", "rebuilt", "fingerprint", "algorithm", "dim", "items", "samples", "samplesBytes"};
  // This key appears only when the index was rebuilt, directly after rebuilt and thus at position
  // 2, so the expected list follows the document.
  if (v.Find("index")->Find("rebuildWhy")) wantIx.insert(wantIx.begin() + 2, "rebuildWhy");
  EXPECT_EQ(ixKeys, wantIx);
  EXPECT_EQ(keys(*v.Find("search")),
            (std::vector<std::string>{"frames", "windows", "windowMs", "hopMs", "elapsedMs", "minScore"}));
  const auto& top = v.Find("top")->Items();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(keys(top[0]), (std::vector<std::string>{"rank", "id", "name", "score", "atMs", "sample", "sampleIndex"}));
  EXPECT_EQ(top[1].Find("rank")->AsDouble(), 2);
  // The best entry must repeat the first row exactly. Raw compares the printed text, so a
  // difference in rounding would show as well.
  for (const char* k : {"rank", "id", "name", "score", "atMs", "sample", "sampleIndex"})
    EXPECT_EQ(v.Find("best")->Find(k)->Raw(), top[0].Find(k)->Raw()) << k;
  EXPECT_EQ(v.Find("index")->Find("algorithm")->AsString(), "mel-goertzel-v2");
  EXPECT_EQ(v.Find("index")->Find("dim")->AsDouble(), 2048);
  EXPECT_EQ(v.Find("index")->Find("items")->AsDouble(), double(effects().size()));
  // Each effect has one template of 2048 bytes, so six of them make 12288.
  EXPECT_EQ(v.Find("index")->Find("samplesBytes")->AsDouble(), 2048.0 * double(effects().size()));
  EXPECT_EQ(v.Find("index")->Find("path")->AsString(), dir + "/index.bin");
  // The chirp lies 2 s into the recording.
  EXPECT_EQ(top[0].Find("id")->AsString(), "e0000001");
  double at = top[0].Find("atMs")->AsDouble();
  // The reported position must fall within the chirp, which runs from 2000 to 2600 ms.
  EXPECT_GT(at, 2000);
  EXPECT_LT(at, 2600);
  EXPECT_EQ(v.Find("input")->Find("resampled")->AsBool(), false);
  EXPECT_EQ(v.Find("input")->Find("downmixed")->AsBool(), false);
  const auto& search = *v.Find("search");
  // A window covers 32 frames and moves one frame at a time, so 100 frames would give 69
  // positions. The exact.wav case below is the smallest: 32 frames, one window.
  EXPECT_EQ(search.Find("windows")->AsDouble(), search.Find("frames")->AsDouble() - 31);
  EXPECT_EQ(search.Find("minScore")->AsDouble(), 0.75);

  auto burst = matchJSON("burst.wav");  // 44.1 kHz stereo as made
  EXPECT_EQ(burst.Find("input")->Find("resampled")->AsBool(), true);
  EXPECT_EQ(burst.Find("input")->Find("downmixed")->AsBool(), true);
  // The rate reported is that of the file, not the 48000 Hz it is converted to.
  EXPECT_EQ(burst.Find("input")->Find("sampleRate")->AsDouble(), 44100);
}

// Checks the text form line by line: input format, window, index size, table and verdict. Times
// and scores vary, so only the text around them is fixed.
TEST_F(MatchCommand, TableRowsAndVerdicts) {
  auto r = match({"--wav", dir + "/tone.wav", "--top", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[match] 录音       : " + dir + "/tone.wav\n"), std::string::npos);
  EXPECT_NE(r.out.find("[match] 原始格式   : WAV / 48000 Hz / 1 声道 / PCM\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[match] 滑窗       : 窗长 186.7 ms（32 帧），步进 5.333 ms（256 采样）\n"), std::string::npos);
  // The index saved by the suite's setup fits these settings, so it must be reused here, not
  // rebuilt.
  EXPECT_NE(r.out.find("（直接复用）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[match] 索引规模   : 6 个条目 / 6 个模板 / 2048 维 / 量化 12288 字节 (12.0 KiB)\n"),
            std::string::npos);
  // The gaps in the header are exact, so a change in column width fails here. The rows are checked
  // only by their parts.
  const std::string head = "        名次" + std::string(3, ' ') + "分数" + std::string(5, ' ') + "音效名称" +
                           std::string(23, ' ') + "出现位置" + std::string(13, ' ') + "命中的样本\n";
  EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        1    "), std::string::npos);
  EXPECT_NE(r.out.find("方波颤音"), std::string::npos);
  EXPECT_NE(r.out.find("samples/0001.wav（第 1 个样本）\n"), std::string::npos);
  // Six items less the two shown leave four.
  EXPECT_NE(r.out.find("        …还有 4 个条目（加 --all 显示全部）\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n结论: 最像的是「方波颤音」，相似度 "), std::string::npos);

  // Zero, a negative number and a number beyond the item count all show the full list, so the line
  // about remaining items must be absent.
  for (const char* n : {"0", "-3", "1000"}) {
    auto all = match({"--wav", dir + "/tone.wav", "--top", n});
    EXPECT_EQ(all.out.find("…还有"), std::string::npos) << n;
  }

  // 1.5 is more than the tone scores even against its own sample, so the verdict turns negative.
  // It is printed with two decimals, as 1.50.
  auto quiet = match({"--wav", dir + "/tone.wav", "--quiet", "--min-score", "1.5"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.rfind("\n结论: 没有可靠命中：最高分是「方波颤音」", 0), 0u) << quiet.out;
  EXPECT_NE(quiet.out.find("，低于门槛 1.50\n"), std::string::npos) << quiet.out;
  // Quiet output is one empty line and the verdict, hence exactly two line breaks.
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 2);

  // A best score equal to --min-score gives the positive verdict.
  auto v = matchJSON("tone.wav");
  // Takes the score as printed, so the option carries the same digits and the limit is hit
  // exactly. A strict comparison in the program would fail here.
  const std::string exact = v.Find("best")->Find("score")->Raw();
  auto eq = matchJSON("tone.wav", {"--min-score", exact});
  EXPECT_TRUE(eq.Find("best")->IsObject()) << exact;
}

TEST_F(MatchCommand, RecordingLengthAndErrors) {
  auto exact = matchJSON("exact.wav");
  EXPECT_EQ(exact.Find("search")->Find("frames")->AsDouble(), 32);
  EXPECT_EQ(exact.Find("search")->Find("windows")->AsDouble(), 1);

  // Even with --json the error goes to stderr as plain text. The 0.187 s in it is 8960 / 48000.
  auto shortRec = match({"--wav", dir + "/short.wav", "--json"});
  EXPECT_EQ(shortRec.status, 1);
  EXPECT_EQ(shortRec.err, "cobblewisp: 录音太短：只有 31 帧（需要至少 32 帧 = 0.187 秒）\n");

  auto noWav = match({});
  EXPECT_EQ(noWav.status, 1);
  EXPECT_EQ(noWav.err.rfind("cobblewisp: --wav 是必填项\n\ncobblewisp match - 拿一段录音去认音效\n", 0), 0u) << noWav.err;
  EXPECT_NE(noWav.err.find("每个条目取其最高分。索引不存在或特征参数变了会自动重建并提示。\n"), std::string::npos);

  // Asking this command for help gives status 1 and the option list on stderr, unlike the index
  // command, which prints its help to stdout with status 0.
  auto help = RunProgram({"match", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.err.find("Usage of match:"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("recording to identify (wav or mp3)"), std::string::npos);

  auto missing = match({"--wav", dir + "/nope.wav"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("cobblewisp: 读取录音失败: ", 0), 0u) << missing.err;

  // The second name of the command must take the same options and give the same verdict.
  auto alias = RunProgram({"identify", "--library", dir + "/library.cwz", "--wav", dir + "/hello.wav", "--quiet"});
  EXPECT_EQ(alias.status, 0) << alias.err;
  EXPECT_NE(alias.out.find("语音 hello"), std::string::npos);
}

// A settings file at another path with other noise settings: with --config
// the index is rebuilt for it, without it the built-in parameters rule.
TEST_F(MatchCommand, ConfigSelectsTheParametersTheIndexMustHave) {
  // The file lies beside the library, yet the second run below, without --config, must not pick it
  // up.
  const std::string cfg = dir + "/config.json";
  ASSERT_TRUE(WriteFile(cfg, R"({"noise": {"method": "highpass"}})"));
  const std::string ix = dir + "/other-index.bin";
  auto first = match({"--wav", dir + "/tone.wav", "--index", ix, "--config", cfg, "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Reuses the index just built for the high-pass settings. The built-in parameters give another
  // fingerprint, so the run rebuilds it and says why.
  auto again = match({"--wav", dir + "/tone.wav", "--index", ix});
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("（已自动重建：索引的特征指纹与当前参数不一致）"), std::string::npos) << again.out;
}

// The console ranks as the management server's match does, on the index's
// own parameters: a settings file whose noise numbers differ from the
// stored index's only beyond the thousandths the fingerprint keeps reuses
// that index, and every score equals Identify's over the same samples.
TEST_F(MatchCommand, ScoresAreIdentifysOnTheIndexesOwnParameters) {
  const std::string built = dir + "/noise-built.json", near = dir + "/noise-near.json";
  ASSERT_TRUE(WriteFile(built, R"({"noise": {"method": "subtract", "highPassHz": 120.5, "overSubtract": 1.7}})"));
  // 120.5004 differs from 120.5 by 0.0004 and is still 120.500 in thousandths, so both files lead
  // to the same fingerprint.
  ASSERT_TRUE(WriteFile(near, R"({"noise": {"method": "subtract", "highPassHz": 120.5004, "overSubtract": 1.7}})"));
  const std::string ix = dir + "/near-index.bin";
  auto first = match({"--wav", dir + "/long.wav", "--index", ix, "--config", built, "--quiet"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json::Value v = matchJSON("long.wav", {"--index", ix, "--config", near, "--all"});
  ASSERT_FALSE(v.Find("index")->Find("rebuilt")->AsBool()) << "the stored index serves both settings";

  // The reference result is computed in this process from the saved index, which carries the
  // parameters of the first settings file. Scores computed with the second file's numbers could
  // differ slightly.
  auto loaded = index::Load(ix);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto conv = audio::ConvertMono32(ReadFile(dir + "/long.wav").value(), "long.wav");
  ASSERT_TRUE(conv);
  // The 0 goes with --all above: both lists must have the same length before they are compared row
  // by row.
  auto want = live::Identify(*loaded, conv->Samples, 0);
  ASSERT_TRUE(want) << want.error().Text();
  const auto& top = v.Find("top")->Items();
  ASSERT_EQ(top.size(), want->Top.size());
  EXPECT_EQ(v.Find("search")->Find("windows")->AsDouble(), double(want->Windows));
  for (size_t i = 0; i < top.size(); i++) {
    EXPECT_EQ(top[i].Find("id")->AsString(), want->Top[i].ID) << i;
    // Compared without tolerance, so the program must do the same arithmetic and print enough
    // digits for the number to be read back unchanged.
    EXPECT_EQ(top[i].Find("score")->AsDouble(), want->Top[i].Score) << want->Top[i].ID;
    EXPECT_EQ(top[i].Find("atMs")->AsDouble(), want->Top[i].AtMs) << want->Top[i].ID;
  }
}

// One item whose threshold lies outside [0, 1] and whose cooldown is
// negative: the index is still built and saved, and the item still matches.
TEST_F(MatchCommand, AnOddItemThresholdNeitherStopsTheIndexNorTheMatch) {
  const std::string sub = dir + "/odd";
  fs::create_directories(sub);
  auto store = library::New(sub + "/library.cwz", "怪阈值");
  auto conv = audio::Convert(ReadFile(dir + "/tone.wav").value(), "tone.wav");
  ASSERT_TRUE(conv);
  library::Item it;
  it.ID = "e0000003";
  it.Name = "方波颤音";
  // The same recording scores below 1.5, as the --min-score check above shows. A best entry here
  // therefore means that the command does not apply the item's own threshold.
  it.Threshold = 1.5;
  it.CooldownMs = -5;
  it.Samples.resize(1);
  ASSERT_TRUE(store->AddItem(&it, "", {conv->WAV}));
  ASSERT_TRUE(store->Save());
  auto r = RunProgram({"match", "--library", sub + "/library.cwz", "--wav", dir + "/tone.wav", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The odd values must not even cause a warning.
  EXPECT_EQ(r.err, "");
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_TRUE(v->Find("best")->IsObject()) << r.out;
  EXPECT_EQ(v->Find("best")->Find("id")->AsString(), "e0000003");
  EXPECT_TRUE(fs::exists(sub + "/index.bin"));
}

// A mistyped --library neither creates a library nor reuses the index.bin
// of the library that lives in that directory.
TEST_F(MatchCommand, AMissingLibraryIsReportedAndNotCreated) {
  const std::string typo = dir + "/libary.cwz";
  // Makes sure that the index is really there. Otherwise the run could fail for want of an index
  // and prove nothing about the library check.
  ASSERT_TRUE(fs::exists(dir + "/index.bin"));
  auto t = RunProgram({"match", "--library", typo, "--wav", dir + "/tone.wav"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "cobblewisp: 音效库文件不存在: " + typo + "\n（先用 `cobblewisp serve` 建库，或用 --library 指定路径）\n");
  EXPECT_EQ(t.out, "");
  EXPECT_FALSE(fs::exists(typo));
}

// Two libraries in one directory share its index.bin: each match ranks its
// own library's items, rebuilding the index the other left there.
TEST_F(MatchCommand, TwoLibrariesInOneDirectoryEachRankTheirOwnItems) {
  const std::string sub = dir + "/pair";
  fs::create_directories(sub);
  auto conv = audio::Convert(ReadFile(dir + "/pluck.wav").value(), "pluck.wav");
  ASSERT_TRUE(conv);
  auto other = library::New(sub + "/other.cwz", "另一个库");
  library::Item it;
  // Both libraries hold the same pluck, so only the id tells which library's items were ranked.
  it.ID = "f0000001";
  it.Name = "别人的拨弦";
  it.Samples.resize(1);
  ASSERT_TRUE(other->AddItem(&it, "", {conv->WAV}));
  ASSERT_TRUE(other->Save());
  fs::copy_file(dir + "/library.cwz", sub + "/library.cwz");
  // The order matters: the second and third runs both find an index left by the other library, and
  // the return to the first shows that the exchange works in both directions.
  for (const auto& [lib, id] : {std::pair{"library.cwz", "e0000004"}, std::pair{"other.cwz", "f0000001"},
                                std::pair{"library.cwz", "e0000004"}}) {
    auto r = RunProgram({"match", "--library", sub + "/" + lib, "--wav", dir + "/pluck.wav", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("best")->Find("id")->AsString(), id) << lib;
    EXPECT_EQ(v->Find("index")->Find("path")->AsString(), sub + "/index.bin");
  }
}

// A rebuilt index that cannot be saved still serves the run, with a warning.
TEST_F(MatchCommand, AnIndexThatCannotBeSavedStillServes) {
  // A folder cannot be created below a regular file, whatever the user's rights, so saving fails
  // even when the tests run as root.
  const std::string ix = dir + "/tone.wav/index.bin";  // under a file
  auto r = match({"--wav", dir + "/tone.wav", "--index", ix, "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning goes to stderr and the status stays 0, so the verdict on stdout can still be used.
  EXPECT_TRUE(r.err.starts_with("[match] 警告: 保存索引失败: 创建目录 " + dir + "/tone.wav: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("（本次照常使用重建好的索引，下次还会重建）\n")) << r.err;
  EXPECT_NE(r.out.find("结论: 最像的是「方波颤音」"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cw::cmd
