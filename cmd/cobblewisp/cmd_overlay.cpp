#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runOverlay(const Args&) { return Fail(notBuilt("overlay")); }

}  // namespace cw::cmd
