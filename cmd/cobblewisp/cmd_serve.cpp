#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runServe(const Args&) { return Fail(notBuilt("serve")); }

}  // namespace cw::cmd
