// The overlay self-check: the document's keys and its encoding failure,
// the report on standard output and in its file, a file error, and the
// task that reports once after its delay or not at all; and the overlay
// modes' refusals, which come before any card.
#include "cmd/cobblewisp/overlay_selfcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include "cmd/cobblewisp/overlay_modes.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/library/library.h"

namespace cw::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses EXPECT because a function that returns a value cannot hold an ASSERT; on a parse failure
// the test goes on with an empty value.
json::Value parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
// Keeps the order in which the members are iterated, so comparing the result checks the key order
// as well as the set.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, _] : v.Members()) k.push_back(key);
  return k;
}

// Leaves the dump path empty and the rectangle dump absent. Its values are fixed, so two calls
// encode to the same text, which the task test relies on.
overlaySelfCheck sampleDoc() {
  overlaySelfCheck doc;
  doc.Version = "0.7.3-p5";
  doc.Library = "/lib/library.cwz";
  doc.Device = "demo";
  doc.Source = "demo（库内条目循环展示）";
  doc.Hits = 3;
  doc.Seconds = 0.5;
  doc.Overlay.HWND = 0x400001;
  doc.Overlay.HWNDHex = "0x400001";
  doc.ConfigPath = "/etc/config.json";
  return doc;
}

class OverlaySelfCheck : public cw::testing::TempDirTest {
 protected:
  std::string path(const std::string& name) const { return dir.File(name); }
};

TEST_F(OverlaySelfCheck, KeysInOrderWithTheOptionalOnesLeftOut) {
  overlaySelfCheck doc = sampleDoc();
  const std::string text = doc.Encode();
  EXPECT_TRUE(text.starts_with("{\n  \"ok\": true,\n  \"version\": \"0.7.3-p5\",\n")) << text;
  auto v = parsed(text);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"ok", "version", "library", "device", "source", "hits", "seconds",
                                                 "overlay", "configPath"}));
  EXPECT_EQ(v.Find("overlay")->Find("hwndHex")->AsString(), "0x400001");
  EXPECT_EQ(v.Find("seconds")->AsDouble(), 0.5);

  // The leading space must survive: only an empty path drops the key, and the path is written
  // untrimmed.
  doc.DumpPath = " spaced.json";
  // A default-constructed dump is enough, since the key depends on the optional being set and not
  // on its contents.
  doc.RectDump = overlay::RectDump{};
  v = parsed(doc.Encode());
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"ok", "version", "library", "device", "source", "hits", "seconds",
                                                 "overlay", "configPath", "dumpPath", "rectDump"}));
  EXPECT_EQ(v.Find("dumpPath")->AsString(), " spaced.json");
}

TEST_F(OverlaySelfCheck, AnUnencodableDocumentBecomesAnErrorObject) {
  overlaySelfCheck doc = sampleDoc();
  // JSON has no form for NaN, so this one field makes the whole encoding fail; the exact
  // comparison below shows that none of the fields written before it remain.
  doc.Seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(doc.Encode(), "{\"ok\":false,\"error\":\"json: unsupported value: NaN\"}");
}

TEST_F(OverlaySelfCheck, PrintsAndStoresTheReport) {
  const overlaySelfCheck doc = sampleDoc();
  ::testing::internal::CaptureStdout();
  // Neither "missing" nor "missing/dir" has been made, so the file can only appear if the writer
  // creates both levels.
  writeSelfCheck(path("missing/dir/state.json"), doc);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "--- overlay selfcheck ---\n" + doc.Encode() + "\n");
  EXPECT_EQ(ReadFile(path("missing/dir/state.json")).value(), doc.Encode() + "\n");
}

TEST_F(OverlaySelfCheck, AFileErrorIsOnlyReported) {
  // A regular file stands where the next path needs a directory, so the write fails whatever
  // rights the test runs with.
  ASSERT_TRUE(WriteFile(path("plain"), "x"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  writeSelfCheck(path("plain/state.json"), sampleDoc());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("--- overlay selfcheck ---\n{")) << out;
  EXPECT_TRUE(err.starts_with("[overlay] 写自检文件失败: ")) << err;
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
}

TEST_F(OverlaySelfCheck, BlankDumpPathPrintsOnly) {
  ::testing::internal::CaptureStdout();
  writeSelfCheck("  ", sampleDoc());
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
  // The path is relative, so a writer that took two spaces as a name would leave such a file in
  // the working directory.
  EXPECT_FALSE(fs::exists("  "));
}

// One report after the delay and then the end of the run; neither when
// the task goes first.
TEST_F(OverlaySelfCheck, TaskReportsOnceAfterItsDelayOrNotAtAll) {
  // Atomic because the callbacks run on the task's thread while the test reads the counters from
  // its own.
  std::atomic<int> built{0}, ended{0};
  auto build = [&] {
    built++;
    return sampleDoc();
  };
  auto done = [&] {
    EXPECT_EQ(built.load(), 1);  // after the report
    ended++;
  };
  {
    // Ended before its delay: no report.
    selfCheckTask early(60'000, build, "", done);
  }
  // The destructor has already woken the 60 s wait and joined the thread, so these zeros are final
  // and the test does not sit out the delay.
  EXPECT_EQ(built.load(), 0);
  EXPECT_EQ(ended.load(), 0);

  ::testing::internal::CaptureStdout();
  {
    selfCheckTask task(20, build, "", done);
    // Waits while the task is still in scope; leaving the block at once could end it before its 20
    // ms were up, and nothing would be reported.
    EXPECT_TRUE(cw::testing::WaitFor([&] { return ended.load() > 0; }));
  }
  // Read only after the block has joined the thread, so no output can still be on its way.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(out, "--- overlay selfcheck ---\n" + sampleDoc().Encode() + "\n");
}

// Adds nothing to the fixture; it only groups the mode tests under their own name while keeping
// path().
class OverlayModes : public OverlaySelfCheck {};

TEST_F(OverlayModes, RefusalsComeBeforeAnyCard) {
  auto empty = library::New(path("empty.cwz"), "空库");
  auto one = library::New(path("one.cwz"), "一个");
  library::Item it;
  it.ID = "e1";
  it.Name = "一个";
  ASSERT_TRUE(one->AddItem(&it, "", {}));
  overlay::Overlay none;  // any card would fail with "悬浮窗未创建"
  config::Config settings = config::Default();

  auto hold = runOverlayHold(*one, none, " e1", 20, path("one.cwz"));
  ASSERT_FALSE(hold);
  // Two spaces follow the colon: one from the message format, one from the id, which is looked up
  // and reported untrimmed.
  EXPECT_EQ(hold.error().Text(), "条目不存在:  e1");  // the id as given
  // The 500 ms self-check never starts, because the empty library is refused before the task is
  // created.
  auto demo = runOverlayDemo(*empty, none, 500, "", "cfg", path("empty.cwz"), settings);
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().Text(), "库里没有条目，--demo 没有东西可以展示");
  // A card that cannot be shown ends the mode with that error.
  ::testing::internal::CaptureStdout();
  auto failed = runOverlayDemo(*one, none, 0, "", "cfg", path("one.cwz"), settings);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "悬浮窗未创建");
  // The heading comes before the first card: 1 item times 1.5 s gives 1.5 s. No line for the item
  // follows, as that is printed only after its card was shown.
  EXPECT_EQ(out, "[overlay] --demo：依次展示 1 个条目，每个 1.5 秒，共 1.5 秒\n");
  // Asks for 20 s but returns at the first failed card, so the test does not wait.
  auto held = runOverlayHold(*one, none, "e1", 20, path("one.cwz"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(), "悬浮窗未创建");
}

}  // namespace
}  // namespace cw::cmd
