#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runMergeRuvadidar(const Args&) { return Fail(notBuilt("merge-ruvadidar")); }

}  // namespace cw::cmd
