#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runMatch(const Args&) { return Fail(notBuilt("match")); }

}  // namespace cw::cmd
