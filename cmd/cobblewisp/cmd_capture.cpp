#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runCapture(const Args&) { return Fail(notBuilt("capture")); }

}  // namespace cw::cmd
