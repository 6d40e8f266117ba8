#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {

Status runRecall(const Args&) { return Fail(notBuilt("recall")); }

}  // namespace cw::cmd
