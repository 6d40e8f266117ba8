#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runSeedRuvadidar(const Args&) { return Fail(notBuilt("seed-ruvadidar")); }

}  // namespace cw::cmd
