/*
 * Runs the settings record through its whole life: saving to and loading from temporary
 * directories, laying JSON patches over it, validating, normalising, and resolving loose names for
 * anchors and noise methods. The larger tests are tables in which a row holds an input and either
 * a function that edits a starting record into the expected one or the expected error text. Rows
 * work on their own copy of the starting record, so one row cannot influence the next. File tests
 * compare the old file and the directory listing after a save, which is how leftovers and partial
 * writes show up. Messages are compared as literal text, so rewording one, or changing the order
 * of checks, means changing the tables too.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/config/config_internal.h"

namespace cw::config {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Folds a failed read into the empty string so contents can be compared in one expression. A
// missing file and an empty one look the same here, so callers first assert the save that produced
// the file.
std::string readAll(const std::string& path) { return ReadFile(path).value_or(""); }

TEST(ConfigSave, DefaultsGiveTheDocumentByteForByte) {
  TempDir dir;
  ASSERT_TRUE(Default().Save(dir.File("config.json")));
  // The stored document pins key order, layout and number format as well as the values, so a
  // changed default or a new key also needs that document changed.
  EXPECT_EQ(readAll(dir.File("config.json")), readAll(CW_TESTDATA_DIR "/config/default.json"));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"config.json"});  // no temporary file left
}

// Each field gets a value different from its default. Load starts from the defaults, so a key lost
// in writing or reading would come back as the default and break the comparison.
TEST(ConfigSave, EveryValueSurvivesARoundTrip) {
  Config c = Default();
  // Quotes, a backslash, angle brackets, an ampersand and non-ASCII text make the name depend on
  // correct JSON escaping in both directions.
  c.Capture = {"扬声器 <Realtek> & \"HDMI\"\\2", false};
  // Aggregate initialisation follows declaration order, so a field inserted into the struct shifts
  // the values after it. Many values sit on their limits, such as size 1024, 12 cards and margin
  // 4096; a fade-out of 0 is valid because the other two times are positive.
  c.Overlay = {false, 2, -1000000, 1000000, "top-center", 1024, 0.1 + 0.2, 60000, 10000, 0, 12,
               false, false, true, 4096};
  c.Hotkeys = {"Ctrl+Alt+Shift+Win+NUMPAD5", "none"};
  c.Recall = {false, 30, "/var/tmp/候选 dir", 5000};
  // None of these numbers may be 0: loading turns an exact 0 into that key's default, and the
  // record would not come back equal.
  c.Noise = {"highpass", 4000, 0.5, -40, false, 30, -100};
  c.Profile = std::string(64, 'p');
  // Load normalises what it reads, so a loose spelling in the fixture would return changed and
  // look like a fault in the round trip.
  ASSERT_EQ(c.Normalize(), c) << "the fixture must already be canonical";

  TempDir dir;
  ASSERT_TRUE(c.Save(dir.File("config.json")));
  auto back = Load(dir.File("config.json"));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  // The sum is 0.30000000000000004 as a double, not 0.3, so a writer that kept only 15 significant
  // digits would store 0.3 and fail here.
  EXPECT_EQ(back->Overlay.Opacity, 0.1 + 0.2);  // shortest float form reads back exactly
}

TEST(ConfigSave, CreatesMissingDirectoriesAndReplacesTheOldFile) {
  TempDir dir;
  std::string path = dir.File("a/b/config.json");
  Config c = Default();
  ASSERT_TRUE(c.Save(path));
  c.Overlay.Size = 200;
  ASSERT_TRUE(c.Save(path));
  auto back = Load(path);
  ASSERT_TRUE(back);
  // Load also succeeds on a missing file, so the value 200, which is not the default 96, is what
  // proves that the second save reached the disk.
  EXPECT_EQ(back->Overlay.Size, 200);
  EXPECT_EQ(readAll(path).back(), '\n');
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a"});
}

TEST(ConfigSave, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.File("config.json");
  ASSERT_TRUE(Default().Save(path));
  const std::string before = readAll(path);

  Config bad = Default();
  // One past the limit of 30. Save validates before it writes, so the file from the first save
  // must still match.
  bad.Recall.Seconds = 31;
  auto st = bad.Save(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "recall.seconds 最多 30（秒），当前 31");
  EXPECT_EQ(readAll(path), before);

  // A path of nothing but blanks counts as empty, for saving as well as for loading.
  EXPECT_EQ(Default().Save("  \t").error().Text(), "配置文件路径为空");

  // The parent "directory" is a regular file.
  st = Default().Save(path + "/sub/config.json");
  ASSERT_FALSE(st);
  // A search with rfind from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the message is the system's own reason and is left open.
  EXPECT_EQ(st.error().Text().rfind("创建配置目录 " + path + "/sub 失败: ", 0), 0u) << st.error().Text();

  // The target is a directory: the final move fails.
  fs::create_directory(dir.File("taken"));
  st = Default().Save(dir.File("taken"));
  ASSERT_FALSE(st);
  // The move is the last step, so the new content has already been written to a temporary file
  // when it fails; the listing at the end of the test shows that this file was removed.
  EXPECT_EQ(st.error().Text().rfind("替换配置文件 " + dir.File("taken") + " 失败: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(fs::is_empty(dir.File("taken")));

  // A NUL in the path is refused before anything is created.
  std::string withNul = dir.File("x") + std::string(1, '\0') + "/config.json";
  // The one-character string puts a real NUL inside the path, where a plain literal would have
  // ended.
  st = Default().Save(withNul);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("替换配置文件 ", 0), 0u) << st.error().Text();
  EXPECT_EQ(readAll(path), before);
  // If the path had been cut at its NUL, creating the parent directory would have left an entry
  // named x in this list.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"config.json", "taken"}));
}

// Each step of the atomic replacement fails with its own text; the old
// file stays and no temporary file is left.
TEST(ConfigSave, EachFailingStepHasItsOwnText) {
  TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(Default().Save(path));
  const std::string before = readAll(path);
  // The digits in the temporary name vary from save to save, so the name is a pattern. The matcher
  // must cover the whole message, and the directory path is inserted as part of the regular
  // expression.
  const std::string tmp = dir.Path() + "/\\.config-[0-9]+\\.json\\.tmp";
  // Row i belongs to entry i of kStepFaults: create, write, sync, close, rename. A step added to
  // that list needs its text here at the same position.
  const std::string want[] = {
      "创建临时配置文件失败: open " + tmp + ": permission denied",
      "写入临时配置文件失败: write: no space left on device",
      "同步临时配置文件失败: sync " + tmp + ": input/output error",
      "关闭临时配置文件失败: close " + tmp + ": input/output error",
      "替换配置文件 " + path + " 失败: rename\\(" + tmp + " -> " + path + "\\): no space left on device",
  };
  Config c = Default();
  // The new content must differ from the old file, otherwise the byte comparison could not tell a
  // kept file from a replaced one.
  c.Profile = "changed";
  for (size_t i = 0; i < std::size(testing::kStepFaults); i++) {
    SCOPED_TRACE(testing::FaultName(testing::kStepFaults[i]));
    // saveWith takes the file calls as a parameter, which Config::Save does not, so the failing
    // step can be injected without touching the real file system's behaviour.
    auto st = testing::WithFault(testing::kStepFaults[i], dir.Path(),
                                 [&](FileCalls& calls) { return saveWith(c, path, calls); });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::MatchesRegex(want[i]));
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"config.json"});
  }
}

TEST(ConfigSave, ConcurrentSavesLeaveOneWholeFile) {
  TempDir dir;
  const std::string path = dir.File("config.json");
  // The two records differ in length by more than 400 bytes, so a file mixed from both, or a short
  // one with the tail of a long one, would not load as either.
  Config a = Default(), b = Default();
  a.Profile = "a";
  b.Profile = std::string(64, 'b');
  b.Capture.Device = std::string(400, 'd');
  // A failed ASSERT returns only from this lambda, which ends that thread's loop and still marks
  // the test as failed.
  auto saveMany = [&path](const Config& c) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(c.Save(path));
  };
  // Each thread only reads its own record; the path is what they compete for. Passing by reference
  // is valid because both threads are joined before the records go out of scope.
  std::thread ta(saveMany, std::cref(a)), tb(saveMany, std::cref(b));
  ta.join();
  tb.join();
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Text();
  // Which save comes last is left to the scheduler, so either record is right as long as it is
  // whole.
  EXPECT_TRUE(*back == a || *back == b);
  // After 80 saves from two threads the target must be alone in the directory.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  // The parent directory is missing as well, and that too counts as a missing file, not as an
  // error.
  auto c = Load(dir.File("sub/config.json"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, Default());
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ConfigLoad, PathErrors) {
  EXPECT_EQ(Load(" ").error().Text(), "配置文件路径为空");
  TempDir dir;
  auto c = Load(dir.Path());  // a directory cannot be read as a file
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("读取配置文件 " + dir.Path() + " 失败: ", 0), 0u) << c.error().Text();
  // Cut at the NUL, the path would name the file a, which does not exist, and Load would return
  // the defaults as a success. Demanding an error rules that out.
  c = Load(dir.File("a") + std::string(1, '\0') + "b");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("读取配置文件 ", 0), 0u);
}

struct LoadCase {
  const char* name;
  const char* json;
  std::function<void(Config&)> expect;  // applied to the defaults; null: must fail
  // Stands before the path in the check: the message must begin with this text, then the path,
  // then a space. The two texts used tell a failure in reading the JSON from a failure in
  // validating the values.
  const char* errorAfterPath = nullptr; // the text after "<kind> <path> ...": checked as a prefix
};

TEST(ConfigLoad, ReadsOverTheDefaultsAndNormalises) {
  // A row with an empty function expects exactly the defaults. Note the difference between names:
  // an unknown noise method falls back to the default method, while an unknown anchor is refused.
  // A wrong type is refused too, but 5 for an integer is fine where 96.5 is not.
  const LoadCase cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"one key", R"({"overlay":{"size":128}})", [](Config& c) { c.Overlay.Size = 128; }},
      {"keys in any case", R"({"Overlay":{"SIZE":100,"MaxSimultaneous":5},"PROFILE":"p"})",
       [](Config& c) {
         c.Overlay.Size = 100;
         c.Overlay.MaxSimultaneous = 5;
         c.Profile = "p";
       }},
      {"unknown keys ignored", R"({"colour":"red","overlay":{"colour":1,"size":64},"noise":{"x":[1]}})",
       [](Config& c) { c.Overlay.Size = 64; }},
      {"null keeps the default", R"({"overlay":null,"recall":{"seconds":null,"maxFiles":7}})",
       [](Config& c) { c.Recall.MaxFiles = 7; }},
      {"anchor with spaces", R"({"overlay":{"anchor":"Bottom Right"}})", [](Config&) {}},
      {"anchor alias", R"({"overlay":{"anchor":"Centre_Top"}})",
       [](Config& c) { c.Overlay.Anchor = "top-center"; }},
      {"blank anchor", R"({"overlay":{"anchor":"   "}})", [](Config&) {}},
      {"hotkey canonical", R"({"hotkeys":{"toggleOverlay":"ctrl + alt + f9"}})",
       [](Config& c) { c.Hotkeys.ToggleOverlay = "Ctrl+Alt+F9"; }},
      {"hotkey disabled forms", R"({"hotkeys":{"toggleOverlay":"无","recallLabel":""}})",
       [](Config& c) {
         // Both the word 无 and the empty text end up as none once the file has been normalised;
         // Validate on its own would refuse the empty text.
         c.Hotkeys.ToggleOverlay = "none";
         c.Hotkeys.RecallLabel = "none";
       }},
      {"blank profile and dir", R"({"profile":" ","recall":{"dir":"\t"}})", [](Config&) {}},
      {"noise words and zeros", R"({"noise":{"method":" HP ","highPassHz":0,"gateMarginDb":-0.0,"strength":2}})",
       [](Config& c) {
         // Only two fields change. The 0 for highPassHz becomes its default 120, and -0.0 compares
         // equal to 0, so gateMarginDb becomes its default 4.
         c.Noise.Method = "highpass";
         c.Noise.Strength = 2;
       }},
      {"unknown method", R"({"noise":{"method":"wiener"}})", [](Config&) {}},
      {"integral number for an integer", R"({"recall":{"seconds":5}})", [](Config& c) { c.Recall.Seconds = 5; }},
      {"fraction for an integer", R"({"overlay":{"size":96.5}})", nullptr, "解析配置文件 "},
      {"text for a number", R"({"noise":{"strength":"2"}})", nullptr, "解析配置文件 "},
      {"number for a text", R"({"profile":5})", nullptr, "解析配置文件 "},
      {"section of the wrong kind", R"({"overlay":[]})", nullptr, "解析配置文件 "},
      {"not an object", R"([1])", nullptr, "解析配置文件 "},
      {"empty file", "", nullptr, "解析配置文件 "},
      {"broken JSON", R"({"overlay":)", nullptr, "解析配置文件 "},
      {"invalid anchor", R"({"overlay":{"anchor":"upper-left"}})", nullptr, "配置文件 "},
      {"strength out of range", R"({"noise":{"strength":7}})", nullptr, "配置文件 "},
      {"recall checked while disabled", R"({"recall":{"enabled":false,"seconds":0}})", nullptr, "配置文件 "},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = dir.File("config.json");
    // The rows share one path, so each must overwrite the file before it loads.
    ASSERT_TRUE(WriteFile(path, tc.json));
    auto got = Load(path);
    if (tc.expect) {
      ASSERT_TRUE(got) << got.error().Text();
      Config want = Default();
      tc.expect(want);
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text().rfind(std::string(tc.errorAfterPath) + path + " ", 0), 0u) << got.error().Text();
    }
  }
}

// A patch is read like the file over the record it is given; only the texts
// it carries of the fields typed on the settings page are trimmed.
TEST(ConfigApplyPatch, ReadsLikeTheFileAndTrimsOnlyTheTypedTextsItCarries) {
  Config start = Default();
  start.Profile = " mine ";  // loose values as a hand-written file may hold them
  start.Hotkeys.RecallLabel = " F8 ";
  struct Case {
    const char* name;
    const char* patch;
    std::function<void(Config&)> expect;  // applied to start; null: must fail
    const char* error = nullptr;
  } cases[] = {
      {"empty patch", "{}", [](Config&) {}},
      {"keys in any case, null and absent keys keep",
       R"({"OVERLAY":{"Size":128,"x":null},"capture":{"device":" Speakers "},"noise":null})",
       [](Config& c) {
         // The null for x and the null for the whole noise section leave those fields as they were
         // in the starting record.
         c.Overlay.Size = 128;
         c.Capture.Device = " Speakers ";  // a device name is taken as sent
       }},
      {"typed texts trimmed where sent",
       R"({"profile":"  p  ","hotkeys":{"toggleOverlay":"  "},"recall":{"dir":" d "},)"
       R"("noise":{"method":" HP "},"overlay":{"anchor":" Top_Left "}})",
       [](Config& c) {
         // Trimming is not normalising: " HP " becomes HP and not highpass. The blank hotkey is
         // trimmed to nothing first and then turned into none.
         c.Profile = "p";
         c.Hotkeys.ToggleOverlay = "none";
         c.Recall.Dir = "d";
         c.Noise.Method = "HP";
         c.Overlay.Anchor = " Top_Left ";  // normalising comes later
       }},
      {"repeated sections add up, the last value wins",
       R"({"overlay":{"size":100},"overlay":{"margin":5},"Overlay":{"size":120},"hotkeys":{"recallLabel":" X "}})",
       [](Config& c) {
         // Sections are read one after another onto the same record. Size goes from 100 to 120
         // through a key in another letter case, and the margin of 5 set in between survives.
         c.Overlay.Size = 120;
         c.Overlay.Margin = 5;
         c.Hotkeys.RecallLabel = "X";
       }},
      {"text for an integer", R"({"overlay":{"size":"big"}})", nullptr,
       "json: cannot unmarshal string into field overlay.size of type int64"},
      {"number for a hotkey", R"({"hotkeys":{"toggleOverlay":5}})", nullptr,
       "json: cannot unmarshal number into field hotkeys.toggleOverlay of type string"},
      {"section of the wrong kind", R"({"capture":{"device":"a"},"recall":[]})", nullptr,
       "json: cannot unmarshal array into field recall of type object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto doc = json::Parse(tc.patch);
    ASSERT_TRUE(doc);
    json::Decoder d(*doc);
    // A fresh copy for each row, because a patch that fails halfway may already have changed some
    // fields.
    Config got = start;
    auto st = ApplyPatch(got, d);
    if (tc.expect) {
      ASSERT_TRUE(st) << st.error().Text();
      Config want = start;
      tc.expect(want);
      // Comparing the JSON form shows keys and values on a mismatch. WriteJSON writes the record
      // as it stands, so the loose texts in the starting record take part in the comparison.
      auto text = [](const Config& c) {
        json::Writer w;
        c.WriteJSON(w);
        return w.Text();
      };
      EXPECT_EQ(text(got), text(want));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
    }
  }
}

TEST(ConfigLoad, MessagesWrapTheCause) {
  TempDir dir;
  std::string path = dir.File("config.json");
  // Here the whole message is fixed, including how numbers are printed: 5000000 appears as 5e+06.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"overlay":{"anchor":"upper-left"}})",
       "配置文件 " + path +
           " 不合法: overlay.anchor 取值非法: \"upper-left\"（可选值: top-left, top-center, top-right, "
           "middle-left, center, middle-right, bottom-left, bottom-center, bottom-right）"},
      {R"({"noise":{"strength":7}})", "配置文件 " + path + " 不合法: noise.strength 应在 0.5–6，当前 7"},
      {R"({"noise":{"highPassHz":5000000}})", "配置文件 " + path + " 不合法: noise.highPassHz 应在 0–4000，当前 5e+06"},
      {R"({"recall":{"enabled":false,"seconds":0}})", "配置文件 " + path + " 不合法: recall.seconds 至少为 1，当前 0"},
  };
  for (const auto& [json, want] : cases) {
    ASSERT_TRUE(WriteFile(path, json));
    auto got = Load(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
  }
  ASSERT_TRUE(WriteFile(path, R"({"overlay":{"size":96.5}})"));
  auto got = Load(path);
  ASSERT_FALSE(got);
  // Stops the test before the cause is dereferenced. The expected text is built from the cause
  // itself, so the wording of the JSON reader is not pinned here.
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Text(), "解析配置文件 " + path + " 失败（不是合法 JSON）: " + got.error().Cause()->Text());
}

struct ValidateCase {
  // Applied to a fresh default record, which it must make invalid.
  std::function<void(Config&)> mutate;
  std::string want;
};

TEST(ConfigValidate, OneMutationPerMessage) {
  const std::string anchors =
      "top-left, top-center, top-right, middle-left, center, middle-right, bottom-left, bottom-center, bottom-right";
  // Many rows sit just outside a limit, such as 15 and 1025 for a size of 16 to 1024. The anchor
  // with two spaces fails because just one separator is accepted between words. The recall
  // directory with a NUL is built with an explicit length of 6, or the string would end after
  // data.
  const ValidateCase cases[] = {
      {[](Config& c) { c.Overlay.Anchor = "top"; }, "overlay.anchor 取值非法: \"top\"（可选值: " + anchors + "）"},
      {[](Config& c) { c.Overlay.Anchor = "top  left"; }, "overlay.anchor 取值非法: \"top  left\"（可选值: " + anchors + "）"},
      {[](Config& c) { c.Overlay.Size = 0; }, "overlay.size 必须大于 0，当前 0"},
      {[](Config& c) { c.Overlay.Size = 15; }, "overlay.size 太小（15），至少 16 个像素"},
      {[](Config& c) { c.Overlay.Size = 1025; }, "overlay.size 太大（1025），最多 1024 个像素"},
      {[](Config& c) { c.Overlay.Opacity = std::nan(""); }, "overlay.opacity 必须是有限数字，当前 NaN"},
      {[](Config& c) { c.Overlay.Opacity = -HUGE_VAL; }, "overlay.opacity 必须是有限数字，当前 -Inf"},
      {[](Config& c) { c.Overlay.Opacity = 0; }, "overlay.opacity 必须在 0（不含）到 1 之间，当前 0"},
      {[](Config& c) { c.Overlay.Opacity = 1.5; }, "overlay.opacity 必须在 0（不含）到 1 之间，当前 1.5"},
      {[](Config& c) { c.Overlay.MaxSimultaneous = 0; }, "overlay.maxSimultaneous 至少为 1，当前 0"},
      {[](Config& c) { c.Overlay.MaxSimultaneous = 13; }, "overlay.maxSimultaneous 最多 12，当前 13"},
      {[](Config& c) { c.Overlay.DurationMs = -1; }, "overlay.durationMs 不能为负，当前 -1"},
      {[](Config& c) { c.Overlay.DurationMs = 60001; }, "overlay.durationMs 最多 60000 毫秒，当前 60001"},
      {[](Config& c) { c.Overlay.FadeInMs = -2; }, "overlay.fadeInMs 不能为负，当前 -2"},
      {[](Config& c) { c.Overlay.FadeOutMs = -3; }, "overlay.fadeOutMs 不能为负，当前 -3"},
      {[](Config& c) { c.Overlay.FadeInMs = 10001; }, "overlay.fadeInMs 最多 10000 毫秒，当前 10001"},
      {[](Config& c) { c.Overlay.FadeOutMs = 10002; }, "overlay.fadeOutMs 最多 10000 毫秒，当前 10002"},
      {[](Config& c) { c.Overlay.DurationMs = c.Overlay.FadeInMs = c.Overlay.FadeOutMs = 0; },
       "overlay.durationMs + fadeInMs + fadeOutMs 不能全为 0（那样事件会立刻消失）"},
      {[](Config& c) { c.Overlay.Monitor = -1; }, "overlay.monitor 不能为负，当前 -1"},
      {[](Config& c) { c.Overlay.Margin = -1; }, "overlay.margin 不能为负，当前 -1"},
      {[](Config& c) { c.Overlay.Margin = 4097; }, "overlay.margin 最多 4096 像素，当前 4097"},
      {[](Config& c) {
         // X is one past the limit of 1000000 in magnitude, and Y is reported as well although 7
         // is in range. The row after this one takes the smallest int64_t, whose magnitude
         // 9223372036854775808 does not fit that type, so the magnitude cannot be formed by plain
         // negation.
         c.Overlay.X = -1000001;
         c.Overlay.Y = -7;
       },
       "overlay.x/y 超出合理范围（|x|=1000001, |y|=7）"},
      {[](Config& c) { c.Overlay.Y = INT64_MIN; }, "overlay.x/y 超出合理范围（|x|=0, |y|=9223372036854775808）"},
      {[](Config& c) { c.Capture.Device = std::string(513, 'd'); }, "capture.device 名称过长（最多 512 个字符）"},
      {[](Config& c) { c.Profile = "  "; }, "profile 不能为空"},
      {[](Config& c) { c.Profile = std::string(65, 'p'); }, "profile 过长（最多 64 个字符）"},
      {[](Config& c) { c.Hotkeys.ToggleOverlay = ""; }, "hotkeys.toggleOverlay 不能为空（想禁用请写 none）"},
      {[](Config& c) { c.Hotkeys.ToggleOverlay = " "; }, "hotkeys.toggleOverlay 非法: 热键为空"},
      {[](Config& c) { c.Hotkeys.ToggleOverlay = "hyper+x"; },
       "hotkeys.toggleOverlay 非法: 无法识别的修饰键 \"hyper\"（支持 Ctrl / Alt / Shift / Win）"},
      {[](Config& c) { c.Hotkeys.RecallLabel = ""; }, "hotkeys.recallLabel 不能为空（想禁用请写 none）"},
      {[](Config& c) { c.Hotkeys.RecallLabel = "F25"; },
       "hotkeys.recallLabel 非法: 无法识别的按键 \"F25\"（支持 F1..F24、A..Z、0..9 与常用键名）"},
      {[](Config& c) { c.Recall.Seconds = 0; }, "recall.seconds 至少为 1，当前 0"},
      {[](Config& c) { c.Recall.Seconds = 31; }, "recall.seconds 最多 30（秒），当前 31"},
      {[](Config& c) { c.Recall.MaxFiles = 0; }, "recall.maxFiles 至少为 1，当前 0"},
      {[](Config& c) { c.Recall.MaxFiles = 5001; }, "recall.maxFiles 最多 5000，当前 5001"},
      {[](Config& c) { c.Recall.Dir = " \t"; }, "recall.dir 不能为空（候选项保存目录）"},
      {[](Config& c) { c.Recall.Dir = std::string(513, 'x'); }, "recall.dir 过长（最多 512 个字符）"},
      {[](Config& c) { c.Recall.Dir = std::string("data\0x", 6); }, "recall.dir 含非法字符"},
      {[](Config& c) { c.Noise.HighPassHz = -1; }, "noise.highPassHz 应在 0–4000，当前 -1"},
      {[](Config& c) { c.Noise.HighPassHz = 4000.5; }, "noise.highPassHz 应在 0–4000，当前 4000.5"},
      {[](Config& c) { c.Noise.Strength = 0.25; }, "noise.strength 应在 0.5–6，当前 0.25"},
      {[](Config& c) { c.Noise.GainFloorDB = -0.5; }, "noise.gainFloorDb 应在 -40–-1，当前 -0.5"},
      {[](Config& c) { c.Noise.GainFloorDB = -41; }, "noise.gainFloorDb 应在 -40–-1，当前 -41"},
      {[](Config& c) { c.Noise.GateMarginDB = 31; }, "noise.gateMarginDb 应在 0–30，当前 31"},
      {[](Config& c) { c.Noise.GateFloorDBFS = -10; }, "noise.gateFloorDbfs 应在 -100–-20，当前 -10"},
      {[](Config& c) { c.Noise.GateFloorDBFS = -0.0001; }, "noise.gateFloorDbfs 应在 -100–-20，当前 -0.0001"},
      {[](Config& c) { c.Noise.GateMarginDB = std::nan(""); }, "noise.gateMarginDb 应在 0–30，当前 NaN"},
      // First failure wins, in the fixed order.
      {[](Config& c) {
         // Both values are bad, and the overlay section is judged before the profile.
         c.Profile = "";
         c.Overlay.Margin = -1;
       },
       "overlay.margin 不能为负，当前 -1"},
      {[](Config& c) {
         // The signs of both fades are checked before their upper limits, so the -1 is reported
         // and not the 20000.
         c.Overlay.FadeInMs = 20000;
         c.Overlay.FadeOutMs = -1;
       },
       "overlay.fadeOutMs 不能为负，当前 -1"},
      {[](Config& c) {
         // With three sections broken at once, the hotkeys are reported ahead of recall and noise.
         c.Noise.Strength = 9;
         c.Recall.Dir = "";
         c.Hotkeys.RecallLabel = "";
       },
       "hotkeys.recallLabel 不能为空（想禁用请写 none）"},
  };
  // The rows rely on this: if the defaults were already invalid, a row could report a problem it
  // did not cause.
  ASSERT_TRUE(Default().Validate());
  for (const auto& tc : cases) {
    Config c = Default();
    tc.mutate(c);
    auto st = c.Validate();
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().Text(), tc.want);
  }
}

TEST(ConfigValidate, EdgesThatPass) {
  // Validate accepts these without normalising first. A noise strength of exactly 0 passes
  // although the range is 0.5 to 6, because 0 stands for the default; the margin 0.0001 gets no
  // such exemption and passes because it lies within 0 to 30.
  const std::function<void(Config&)> cases[] = {
      [](Config& c) { c.Overlay.Anchor = ""; },
      [](Config& c) { c.Overlay.Anchor = "Top Left"; },
      [](Config& c) {
        // The fade-in keeps its default of 60, so the three times together are not 0.
        c.Overlay.DurationMs = 0;
        c.Overlay.FadeOutMs = 0;
      },
      [](Config& c) { c.Overlay.Opacity = 1; },
      [](Config& c) { c.Overlay.X = -1000000; },
      [](Config& c) {
        // The character takes 3 bytes in UTF-8, so the name is 1536 bytes long and still within
        // the limit of 512 characters.
        for (int i = 0; i < 512; ++i) c.Capture.Device += "端";
      },
      [](Config& c) {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "档";  // counted in code points, not bytes
        c.Profile = s;
      },
      [](Config& c) { c.Noise = NoiseConfig{"", 0, 0, 0, false, 0, 0}; },  // zeros are the defaults
      [](Config& c) { c.Noise.GateMarginDB = 0.0001; },
      [](Config& c) { c.Hotkeys.RecallLabel = "NONE"; },
      [](Config& c) { c.Recall.Enabled = false; },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config c = Default();
    cases[i](c);
    auto st = c.Validate();
    // The operands after the assertion are evaluated only when it fails, so error() is not called
    // on a successful status.
    EXPECT_TRUE(st) << "case " << i << ": " << st.error().Text();
  }
}

TEST(ConfigNormalize, ReturnsACopyAndJudgesNothing) {
  Config c = Default();
  c.Overlay.Anchor = "RIGHT";
  c.Overlay.Size = -5;  // numbers are never clamped
  // The accepted separator and the order of the modifiers are both loose here; the canonical form
  // has plus signs and puts Ctrl before Alt.
  c.Hotkeys.ToggleOverlay = "alt-ctrl-f9";
  c.Hotkeys.RecallLabel = "hyper+x";  // stays for Validate to refuse
  c.Profile = "";
  c.Noise = {"OFF", 0, 3, 0, false, 0, -50};
  const Config before = c;

  Config n = c.Normalize();
  EXPECT_EQ(c, before);
  EXPECT_EQ(n.Overlay.Anchor, "middle-right");
  EXPECT_EQ(n.Overlay.Size, -5);
  EXPECT_EQ(n.Hotkeys.ToggleOverlay, "Ctrl+Alt+F9");
  EXPECT_EQ(n.Hotkeys.RecallLabel, "hyper+x");
  EXPECT_EQ(n.Profile, "default");
  // The zeros become 120, -8 and 4, while 3 and -50 stay. The false switch also stays: only
  // numbers have a value that stands for the default.
  EXPECT_EQ(n.Noise, (NoiseConfig{"off", 120, 3, -8, false, 4, -50}));
  // Normalising twice must change nothing more, otherwise a record could drift each time it is
  // saved and loaded.
  EXPECT_EQ(n.Normalize(), n);

  Config unknownAnchor = Default();
  unknownAnchor.Overlay.Anchor = "upper-left";
  // The unknown text is kept so that Validate can quote it in its message; replacing it with the
  // default would hide the mistake.
  EXPECT_EQ(unknownAnchor.Normalize().Overlay.Anchor, "upper-left");
}

TEST(ConfigNames, AnchorForms) {
  // The two words may come in either order, joined by a hyphen, an underscore, one space or
  // nothing. A single word works for left, right and middle, which leave no doubt about the other
  // axis.
  const std::pair<const char*, const char*> accepted[] = {
      {"top-left", "top-left"},         {"TopLeft", "top-left"},          {" left_top ", "top-left"},
      {"Top Left", "top-left"},         {"centre-top", "top-center"},     {"top_centre", "top-center"},
      {"RIGHT-TOP", "top-right"},       {"left", "middle-left"},          {"centre-left", "middle-left"},
      {"middle", "center"},             {"Middle Centre", "center"},      {"right", "middle-right"},
      {"middleright", "middle-right"},  {"left-bottom", "bottom-left"},   {"center-bottom", "bottom-center"},
      {"bottom_centre", "bottom-center"}, {"bottom right", "bottom-right"}, {"right_bottom", "bottom-right"},
  };
  for (const auto& [in, want] : accepted) {
    auto got = NormalizeAnchor(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A lone top or bottom is refused, as is a trailing separator. The empty text is no accepted
  // form either, although Validate and Load allow a blank anchor; that allowance is made outside
  // this function.
  for (const char* in : {"top", "bottom", "middle-top", "", "top  left", "top-left-", "upper-left"}) {
    EXPECT_FALSE(NormalizeAnchor(in)) << in;
  }
}

TEST(ConfigNames, NoiseMethodsAndPipeline) {
  const std::pair<const char*, const char*> accepted[] = {
      {"subtract", "subtract"}, {" SUB ", "subtract"}, {"Spectral", "subtract"}, {"noise", "subtract"},
      {"on", "subtract"},       {"TRUE", "subtract"},  {"1", "subtract"},        {"highpass", "highpass"},
      {"High-Pass", "highpass"}, {"high_pass", "highpass"}, {"hp", "highpass"},  {"off", "off"},
      {"None", "off"},          {"false", "off"},      {"0", "off"},
  };
  for (const auto& [in, want] : accepted) {
    auto got = NormalizeNoiseMethod(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A space inside the word is not accepted, unlike the hyphen and the underscore in the table
  // above.
  for (const char* in : {"", "wiener", "high pass", "2"}) EXPECT_FALSE(NormalizeNoiseMethod(in)) << in;

  // Zeros and out-of-range numbers are used on purpose: if Pipeline filled in defaults or clamped
  // as well as resolving the method, the comparison below would show it.
  NoiseConfig n{"HP", 0, 7, 5, false, -1, 0};
  auto [subtract, piped] = n.Pipeline();
  EXPECT_FALSE(subtract);
  EXPECT_EQ(piped, (NoiseConfig{"highpass", 0, 7, 5, false, -1, 0}));  // numbers pass unchanged
  n.Method = "wiener";
  // NormalizeNoiseMethod gives nothing for this text, but DSPMethod must always name a method to
  // run and so falls back to subtract, with the flag set to match.
  EXPECT_EQ(n.DSPMethod(), (std::pair<std::string, bool>{"subtract", true}));
  n.Method = "off";
  EXPECT_EQ(n.DSPMethod(), (std::pair<std::string, bool>{"off", false}));
}

}  // namespace
}  // namespace cw::config
