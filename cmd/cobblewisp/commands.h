// Entry points of the subcommands and the helpers they share. Each entry
// point takes the arguments after the command word and returns an error or
// none; only main prints a command's failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/library_lock.h"
#include "internal/base/error.h"
#include "internal/library/library.h"

namespace cw::cmd {

using Args = std::vector<std::string>;

Status runTray(const Args& args);
Status runServe(const Args& args);
Status runOverlay(const Args& args);
Status runRecall(const Args& args);
Status runDevices(const Args& args);
Status runCapture(const Args& args);
Status runIndex(const Args& args);
Status runMatch(const Args& args);
Status runLive(const Args& args);
Status runSeedRuvadidar(const Args& args);
Status runMergeRuvadidar(const Args& args);

void printVersion();
const std::string& usageText();
extern const char* const kVersion;  // "0.7.3-p5"

// The running executable's full path, or "" when it cannot be had.
std::string exePath();

// Writes a command's report to standard output and flushes it: a write that
// fails ("write /dev/stdout: no space left on device") is the command's failure.
Status writeOut(std::string_view s);

// The lock of the library a maintenance command writes, held while the
// result lives: another writer's message (or the lock file's problem) as
// the failure; its warnings (no lock can be made, the library file has
// other names) on standard error after tag ("[seed] "), and the command
// goes on.
Result<app::LibraryLock> holdLibrary(const std::string& library, std::string_view command, std::string_view tag);
// Makes every save of store check first that lock still holds the library
// (a note about a lock taken again, and what a save that went through
// tells, on standard error after tag).
void checkSaves(const app::LibraryLock& lock, library::Store& store, std::string_view tag);

// The exit status of serve when --strict-port is given and the port cannot
// be bound (the supervisor then gives its child a later port), and the
// fixed value of that failure, which main turns into it.
inline constexpr int kExitPortTaken = 3;
const Error& ErrPortTaken();

}  // namespace cw::cmd
