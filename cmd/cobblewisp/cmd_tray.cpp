#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runTray(const Args&) { return Fail(notBuilt("tray")); }

}  // namespace cw::cmd
