// Subcommand dispatch: picks the command from the first argument, runs it and
// turns its result into the exit status (0, 1 for a failed command, 2 for a
// word that names no command, kExitPortTaken for a strict port that cannot
// be bound). Only dispatch prints a command's failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"

namespace cw::cmd {

int dispatch(const std::vector<std::string>& args);

// What a command's failure is printed after, on standard error.
inline constexpr std::string_view kErrorLabel = "cobblewisp: ";

// Raised once by whoever asks the serve host to end; never reset.
Signal& serveExit();

}  // namespace cw::cmd
