// Helpers for the tests of every module: the CI rule and the guards for the
// private services that scripts/test.sh starts, a temporary directory,
// waiting on a condition, a counter to wait on, scoped environment
// variables, programs run beside the test, and file calls that fail one
// step of an atomic write. Target cw_testing, linked into every test
// executable by cw_test and never into the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "internal/base/files.h"

namespace cw::testing {

// ---- services and tools ----

// True under CI (CI=true): a missing service or tool fails the test there
// instead of skipping it.
bool InCI();
// The test runner's PulseAudio daemon: PULSE_SERVER is set and the daemon
// answers. Never the user's own server.
bool PulseAvailable();
// The null sink the runner plays into (CW_TEST_SINK, else "speakers").
std::string TestSink();
// The runner's X display: DISPLAY is set (scripts/test.sh clears it when
// its Xvfb is not running).
bool DisplayAvailable();
// Whether a program is on PATH.
bool HaveTool(std::string_view name);

// Skips the test with `why` outside CI and fails it under CI. For test
// bodies and SetUp (both macros return from the calling function).
#define CW_SKIP_OR_FAIL(why)                  \
  do {                                        \
    if (::cw::testing::InCI()) {              \
      GTEST_FAIL() << (why);                  \
    } else {                                  \
      GTEST_SKIP() << (why);                  \
    }                                         \
  } while (0)
#define CW_REQUIRE_PULSE()                                                                       \
  do {                                                                                           \
    if (!::cw::testing::PulseAvailable())                                                        \
      CW_SKIP_OR_FAIL("no private sound server (run through scripts/test.sh)");                \
  } while (0)
#define CW_REQUIRE_DISPLAY()                                                                     \
  do {                                                                                           \
    if (!::cw::testing::DisplayAvailable())                                                      \
      CW_SKIP_OR_FAIL("no DISPLAY: run through scripts/test.sh for the test Xvfb");              \
  } while (0)
#define CW_REQUIRE_TOOL(name)                                                                    \
  do {                                                                                           \
    if (!::cw::testing::HaveTool(name)) CW_SKIP_OR_FAIL(std::string(name) + " is needed for this test"); \
  } while (0)

// The streams playing into the test daemon's sinks (paplay, pacat): a
// player has started once its stream is there.
int PulseSinkInputs();

// Whether this is the AddressSanitizer (ASan+UBSan) build, whose code runs
// several times slower: a check whose point is a speed or a latency stays
// in the other builds, and the rest of its test still runs here. GCC names
// the sanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Runs a shell command with its output thrown away; its exit status.
int Shell(const std::string& command);
// Runs a shell command; what it wrote to standard output.
std::string ShellOutput(const std::string& command);

// ---- waiting ----

// Waits until pred() holds, looking every 2 ms for at most `limit`; the
// last answer of pred(). Tests wait on conditions, never for fixed times.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Runs a real-time test makes at most to find a clean one (UntilACleanRun):
// fewer in the sanitizer build, where all of them may be spoiled.
inline constexpr int kCleanRuns = kSanitized ? 3 : 6;

// Repeats a run of a real-time path that a loaded machine can spoil (a
// live engine that fell behind drops blocks, and what it missed cannot be
// judged) until one is clean, at most `runs` times. body(run, &spoiled)
// makes run number `run` (from 1) and checks what holds for any run; it
// sets spoiled to the reason when the run cannot be judged further, and
// otherwise judges it in full. A failure ends the repeats. True once a
// clean run was judged. When none was clean the test fails, except in the
// sanitizer build: its engine, several times slower, may fall behind in
// every run on a loaded machine, so there a note says so, and what needs
// a clean run is judged by the other builds. However it ends, the test's
// output gets the line "[clean-run] Suite.Test: 2 of 3 runs spoiled (run 1:
// why; run 2: why)", which ctest's log keeps, and its result the properties
// clean_run_runs and clean_run_spoiled, so that a fault which only
// sometimes spoils a run shows in the record of the runs that passed.
bool UntilACleanRun(int runs, const std::function<void(int run, std::string* spoiled)>& body);

// The calling thread's id, for ThreadAsleep.
pid_t ThreadID();
// Whether a thread of this process sleeps in the kernel, as one blocked in
// a wait does (a reader waiting for data, a run waiting for its source):
// the condition a test waits on before it wakes that thread up.
bool ThreadAsleep(pid_t tid);

// A count that callbacks on other threads raise and the test waits on.
class Counter {
 public:
  void Add(int n = 1);
  int Get() const;
  // True once the count is at least n, waiting at most limit.
  bool WaitAtLeast(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// ---- files ----

// A new directory under the system's temporary directory, removed with
// everything in it when the object goes. Mode 0755, so that a test may
// drop its file-system privileges (ScopedReadOnlyDir) and still reach it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "cw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const;  // Path() + "/" + name
  std::vector<std::string> Entries() const;       // names directly inside, sorted

 private:
  std::string path_;
};

// A fixture with one temporary directory per test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Makes dir read-only for the calling thread during the scope: mode 0555,
// and, since modes do not stop root, an unprivileged file-system user id
// for the thread (setfsuid), so that creating a file there fails with
// "permission denied" as it does for a user. Reading stays possible where
// others may read.
class ScopedReadOnlyDir {
 public:
  explicit ScopedReadOnlyDir(std::string dir);
  ~ScopedReadOnlyDir();
  ScopedReadOnlyDir(const ScopedReadOnlyDir&) = delete;
  ScopedReadOnlyDir& operator=(const ScopedReadOnlyDir&) = delete;

 private:
  std::string dir_;
  std::optional<uid_t> oldFsuid_;
};

// File calls with one fault, as the kernel would give it, for the seams of
// the modules' atomic writes. With `only`, the fault hits only the files
// whose name contains it (".cand-*.json" as ".json.tmp"); a read-only
// directory is then played by refusing to create those files.
class FailingFileCalls : public FileCalls {
 public:
  enum class Fault {
    ReadOnlyDir,  // creating a file fails with "permission denied" (see WithFault)
    FullDisk,     // a new file's writes fail with "no space left on device" (/dev/full behind it)
    Sync,         // flushing a regular file fails with "input/output error"
    Close,        // closing a regular file closes it but reports "input/output error"
    Move,         // renaming or linking a file into place fails with "no space left on device"
    SyncDir,      // flushing a directory fails with "input/output error" (with `only`: a directory whose path
                  // contains it), as a disk fault can make it fail after a rename went through
  };
  explicit FailingFileCalls(Fault f, std::string only = "") : fault_(f), only_(std::move(only)) {}
  int Open(const char* path, int flags, unsigned mode) override;
  int OpenUnnamed(const char* path, unsigned mode) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Link(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;

 private:
  bool hits(std::string_view path) const { return only_.empty() || path.find(only_) != std::string_view::npos; }
  bool hits(int fd) const;
  // Opens a new file at path (named or not) through open, with the fault.
  int create(const char* path, const std::function<int()>& open);
  Fault fault_;
  std::string only_;
  mutable std::mutex mu_;
  std::vector<int> fds_;  // open descriptors of files the fault hits
};

// File calls of a file system without hard links (FAT, exFAT, some network
// mounts): link fails with EPERM, and there are no unnamed files. With noRenameFlags the file system also
// lacks renameat2's RENAME_NOREPLACE (EINVAL), as older ones do.
class NoLinkFileCalls : public FileCalls {
 public:
  explicit NoLinkFileCalls(bool noRenameFlags = false) : noRenameFlags_(noRenameFlags) {}
  int Link(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;
  int OpenUnnamed(const char* path, unsigned mode) override;

 private:
  bool noRenameFlags_;
};

// Every fault above that fails a write, in the order of the steps they
// break (create, write, sync, close, move), for the tables of the modules'
// save tests. (A failed directory flush comes after the move, which has
// committed the write.)
inline constexpr FailingFileCalls::Fault kStepFaults[] = {
    FailingFileCalls::Fault::ReadOnlyDir, FailingFileCalls::Fault::FullDisk, FailingFileCalls::Fault::Sync,
    FailingFileCalls::Fault::Close, FailingFileCalls::Fault::Move};
const char* FaultName(FailingFileCalls::Fault f);
// Runs save with the fault in place for the files it writes in dir (with
// `only`: for the files whose name contains it).
Status WithFault(FailingFileCalls::Fault f, const std::string& dir, const std::function<Status(FileCalls&)>& save,
                 const std::string& only = "");

// ---- environment and programs ----

// Sets (or, for an empty value, unsets) an environment variable for the
// scope, seen by programs started meanwhile; the old value comes back after.
// With only a name it merely restores the variable at the end of the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name);
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A program running in the background (looked up on PATH), terminated and
// reaped when the object goes away.
class Background {
 public:
  explicit Background(std::vector<std::string> args);
  Background(Background&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace cw::testing
