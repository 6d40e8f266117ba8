// One writer per library: a process that changes a library file (the serve
// host, seed-ruvadidar, merge-ruvadidar) holds the lock file beside it
// (<library>.lock) for as long as it runs. The library file itself is
// replaced by a rename at every save, so it cannot carry the lock; the lock
// file is never replaced. The lock is an open-file-description lock, which
// the system lets go of when the process ends in any way (kill -9
// included), and which a second holder in the same process meets too. The
// file (mode 0600: whoever may read it could hold it) records the holder's
// process id and command, and a server's page once it listens, for the
// message a second writer gets. Commands that only read the library take
// no lock.
//
// The lock covers the library's name (the file a final symbolic link leads
// to, library_path.h), not other hard links of the file: a save writes a
// new file under that name, and another hard link keeps the old content.
//
// A lock file can be taken away under its holder (deleted by hand, or
// replaced): the holder checks before every save (SaveCheck) that the
// lock file's name still names the file it holds locked, and otherwise
// takes the lock again where nobody else holds or held it since, or
// refuses the save.
//
// Threading: every operation may be called from any thread. Ownership:
// the lock is held while its object (moved about freely) or a save check
// made from it lives.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace cw::app {

// What the lock file of a held library records.
struct LibraryHolder {
  int Pid = 0;          // 0 when the record could not be read
  std::string Command;  // "serve", "seed-ruvadidar", ...
  std::string Page;     // a server's management page once it listens, else ""
  bool operator==(const LibraryHolder&) const = default;
};

// The fixed value of a library that another process holds (or held while
// this one's lock file was away); the error's text names the library, the
// other process and its page.
const Error& ErrLibraryBusy();

// The lock file of a library: "<library>.lock" beside the file the path
// leads to (symbolic links followed), so that every name of one library
// meets the same lock.
std::string LibraryLockPath(const std::string& libraryPath);

class LibraryLock {
 public:
  LibraryLock() = default;  // holds nothing
  LibraryLock(LibraryLock&&) = default;
  LibraryLock& operator=(LibraryLock&&) = default;

  // Takes the lock of the library at libraryPath (absolute, as
  // resolveLibraryPath settles it) for command, making the library's folder
  // when it is missing. Another holder fails it with ErrLibraryBusy; so
  // does a lock path that is a symbolic link, no regular file, a file with
  // more than one link or another user's file (none of them is written; the
  // message names that user), and a lock file that exists but cannot be
  // opened in a folder that can be written: each with a message naming the
  // file and what to do. A lock file this process makes (exclusively) is
  // its own, and so is one of the owner that the file system reports for a
  // file made now (one that gives every file one fixed owner tells no user
  // from another). Where no lock can be made
  // at all (a folder that cannot be written, a file system without locks)
  // the result holds nothing and says why in Warnings: the caller goes on
  // without it.
  static Result<LibraryLock> Take(const std::string& libraryPath, std::string_view command);

  bool Held() const;
  // What the writer is told as it takes the library: why no lock is held,
  // and that the library file has other hard links. Empty for neither.
  std::vector<std::string> Warnings() const;
  // Records the page of the server that holds the library, once it listens.
  Status SetPage(const std::string& url);

  // The check a store runs before every save (Store::SetSaveCheck). The
  // lock file's name still naming the file held: the save goes on. Else,
  // where nobody else holds that name's file and no other writer held it
  // since, the lock is taken again there (made anew when missing) and
  // say is told so; otherwise the save is refused: ErrLibraryBusy naming
  // the other process, or library::ErrSaveRefused with the lock file's
  // problem (another user's file among them). Holding nothing, it checks
  // nothing.
  std::function<Status()> SaveCheck(std::function<void(const std::string& note)> say) const;

  struct state;

 private:
  std::shared_ptr<state> st_;
};

// A user as the messages of the lock, and of a start that passes over
// another user's server, name one: the account's name, else "uid N".
using ::cw::UserName;

// Who holds the library at libraryPath now, without taking its lock;
// nullopt when nobody does (or there is no lock file to ask).
std::optional<LibraryHolder> LibraryHeldBy(const std::string& libraryPath);

}  // namespace cw::app
