// The capture command's report of one recording.
#pragma once

#include "internal/base/format.h"
#include "internal/capture/capture.h"

namespace cw::cmd {

// The one-shot recording's report on standard output.
void reportCapture(const capture::Recording& r, Duration wall);

}  // namespace cw::cmd
