#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runIndex(const Args&) { return Fail(notBuilt("index")); }

}  // namespace cw::cmd
