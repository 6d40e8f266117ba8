#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runDevices(const Args&) { return Fail(notBuilt("devices")); }

}  // namespace cw::cmd
