#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runLive(const Args&) { return Fail(notBuilt("live")); }

}  // namespace cw::cmd
