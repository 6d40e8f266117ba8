// The library's lock for the maintenance commands that write the library.
#include <cstdio>

#include "cmd/cobblewisp/commands.h"

namespace cw::cmd {
namespace {

void warn(std::string_view tag, const std::string& text) {
  const std::string line = std::string(tag) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<app::LibraryLock> holdLibrary(const std::string& library, std::string_view command, std::string_view tag) {
  auto lock = app::LibraryLock::Take(library, command);
  if (!lock) return Fail(lock.error());
  for (const auto& w : lock->Warnings()) warn(tag, w);
  return lock;
}

void checkSaves(const app::LibraryLock& lock, library::Store& store, std::string_view tag) {
  auto say = [tag = std::string(tag)](const std::string& note) { warn(tag, note); };
  store.SetSaveCheck(lock.SaveCheck(say));
  store.SetSaveNotes(say);
}

}  // namespace cw::cmd
