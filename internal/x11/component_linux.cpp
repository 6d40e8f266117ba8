/*
 * Supplies the calling thread's kernel id, narrowed to int, through gettid.
 */
#include "internal/x11/component.h"

#include <sys/types.h>
#include <unistd.h>

namespace cw::x11 {

int CurrentThreadID() { return int(gettid()); }

}  // namespace cw::x11
