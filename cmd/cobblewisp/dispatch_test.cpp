#include <gtest/gtest.h>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/testutil.h"
#include "internal/base/strings.h"

namespace cw::cmd {
namespace {

using testing::RunProgram;

TEST(Dispatch, WordsAndStatuses) {
  const std::string unknownPrefix = "cobblewisp: unknown subcommand ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;  // expected start of standard error
  } cases[] = {
      {{"--ver"}, 2, unknownPrefix + "\"--ver\"\n\n" + usageText()},
      {{"Serve"}, 2, unknownPrefix + "\"Serve\"\n\n"},
      {{""}, 2, unknownPrefix + "\"\"\n\n"},
      {{"bogus", "--x"}, 2, unknownPrefix + "\"bogus\"\n\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, HelpAndVersionIgnoreFurtherArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "extra"}, {"-h"}, {"--help", "x"}}) {
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usageText());
    EXPECT_EQ(r.err, "");
  }
  for (std::string word : {"version", "ver", "-v", "--version"}) {
    auto r = RunProgram({word, "extra"});
    EXPECT_EQ(r.status, 0) << word;
    auto lines = Split(r.out, "\n");
    ASSERT_EQ(lines.size(), 7u) << r.out;  // six lines and the final break
    EXPECT_EQ(lines[0], "cobblewisp 0.7.3-p5");
    EXPECT_TRUE(lines[1].starts_with("  buildSalt : ")) << lines[1];
    EXPECT_EQ(lines[1].size(), 14u + 12u);
    EXPECT_TRUE(lines[2].starts_with("  buildTime : 20") && lines[2].ends_with("Z")) << lines[2];
    EXPECT_EQ(lines[4], "  platform  : linux/amd64");
    for (int i = 1; i < 6; i++) EXPECT_EQ(lines[i].substr(0, 14).substr(12), ": ") << lines[i];
  }
}

TEST(Dispatch, OptionsWithoutAWordGoToTheTraySupervisor) {
  // A failing command's text comes back as "cobblewisp: <error>" with status 1.
  for (std::vector<std::string> args : {std::vector<std::string>{"--definitely-unknown-option"}}) {
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cobblewisp: "), std::string::npos) << r.err;
  }
}

TEST(Usage, ListsEveryCommand) {
  const std::string& u = usageText();
  EXPECT_TRUE(u.starts_with("cobblewisp - game sound recognition assistant\n\nUsage:\n"));
  for (const char* word : {"devices", "capture", "serve", "tray", "index rebuild", "match", "live", "overlay",
                           "recall", "seed-ruvadidar", "merge-ruvadidar", "version"}) {
    EXPECT_NE(u.find(std::string("  cobblewisp ") + word), std::string::npos) << word;
  }
  for (const char* section : {"\nSubcommands:\n", "\nOptions for capture:\n", "\nOptions for serve:\n",
                              "\nEnvironment noise:\n"}) {
    EXPECT_NE(u.find(section), std::string::npos) << section;
  }
}

}  // namespace
}  // namespace cw::cmd
