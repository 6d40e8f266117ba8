// A command's report that cannot be written.
#include <gtest/gtest.h>

#include "cmd/cobblewisp/testutil.h"

namespace cw::cmd {
namespace {

using testing::RunProgram;

TEST(WriteOut, AReportThatCannotBeWrittenIsTheCommandsFailure) {
  // /dev/full refuses every write as a full disk does.
  auto r = RunProgram({"-c", std::string(CW_EXE) + " index help >/dev/full"}, {}, "/bin/sh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cobblewisp: write /dev/stdout: no space left on device\n");
}

}  // namespace
}  // namespace cw::cmd
