// The capture stream's note about skipped endpoints, as every capturing
// command prints it.
#include "internal/app/capture_open.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace cw::app {
namespace {

// A source with a stream note, and one without the capability.
class notedSource : public live::FrameSource, public live::StreamNoteReporter {
 public:
  notedSource(std::string note, std::vector<capture::EndpointFailure> skipped)
      : note_(std::move(note)), skipped_(std::move(skipped)) {}
  live::BlockQueue& Frames() override { return q_; }
  Status Start() override { return {}; }
  Status Stop() override { return {}; }
  std::pair<std::string, std::vector<capture::EndpointFailure>> StreamNote() const override {
    // Returns copies, so one source can be asked for its note repeatedly, as onlySkipped is below.
    return {note_, skipped_};
  }

 private:
  std::string note_;
  std::vector<capture::EndpointFailure> skipped_;
  live::BlockQueue q_{1};
};
// Without StreamNoteReporter as a base, the dynamic_cast in printSourceNote yields null and
// nothing is printed.
class plainSource : public live::FrameSource {
 public:
  live::BlockQueue& Frames() override { return q_; }
  Status Start() override { return {}; }
  Status Stop() override { return {}; }

 private:
  live::BlockQueue q_{1};
};

// Sees standard output only; a note sent to standard error would come back as an empty string.
std::string noteOutput(const std::string& prefix, const live::FrameSource* src, bool quiet) {
  ::testing::internal::CaptureStdout();
  printSourceNote(prefix, src, quiet);
  return ::testing::internal::GetCapturedStdout();
}

TEST(SourceNote, SkippedEndpointsAndTips) {
  capture::Device hdmi;
  hdmi.Index = 1;
  hdmi.Name = "HDMI";
  // An empty text with one skipped endpoint selects the built-in heading; index 1, name HDMI and
  // reason "gone" become "[1] HDMI：gone".
  notedSource onlySkipped("", {{hdmi, "gone"}});
  std::string want = "[live] 音频注意：以下端点打不开，已改用可用的那个：\n  - [1] HDMI：gone\n"
                     "[live] 提示：`cobblewisp devices --probe` 会逐个端点试开一次；\n";
  const auto& tips = capture::TroubleshootingTips();
  // The tips come from the same function the code calls, so this pins their prefix and their
  // numbering from 1, not their wording.
  for (size_t i = 0; i < tips.size(); ++i) want += Sprintf("[live]   %d. %s\n", i + 1, tips[i]);
  EXPECT_EQ(noteOutput("[live] ", &onlySkipped, false), want);

  // This text replaces the heading and brings its own line feed, so the hint after it starts a new
  // line with the prefix repeated.
  notedSource withText("端点 [0] A 拒绝了自己的混合格式，改用 X 打开成功。\n", {});
  EXPECT_TRUE(noteOutput("[recall] ", &withText, false)
                  .starts_with("[recall] 音频注意：端点 [0] A 拒绝了自己的混合格式，改用 X 打开成功。\n[recall] 提示："));

  notedSource nothing("", {});
  plainSource file;
  // Four silent cases follow: nothing to say, no note interface, a null source, and quiet set
  // although there is a note.
  EXPECT_EQ(noteOutput("[live] ", &nothing, false), "");
  EXPECT_EQ(noteOutput("[live] ", &file, false), "");
  EXPECT_EQ(noteOutput("[live] ", nullptr, false), "");
  EXPECT_EQ(noteOutput("[live] ", &onlySkipped, true), "");
}

}  // namespace
}  // namespace cw::app
