/*
 * Supplies tests with environment probes, repeated real-time runs and file operations that fail on
 * purpose. The service and tool probes go through Shell and ShellOutput, so a command that fails
 * reads as an absent service or as zero streams. In FailingFileCalls, create notes the descriptor
 * of a new matching file in fds_, where Sync and Close later look it up to decide whether to fail.
 * WithFault chooses between such an object and a directory that is really made read-only. The
 * scoped types make their change in the constructor and undo it in the destructor.
 */
#include "internal/base/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/base/crypto.h"

extern char** environ;

namespace cw::testing {
namespace {

bool regularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The record of one test's repeats: a line in the test's output, which
// ctest's log keeps for every test, and two properties in the test's
// result (the XML report).
void recordRuns(int made, int spoiled, const std::string& reasons) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "(no test)";
  std::string line = "[clean-run] " + name + ": " + std::to_string(spoiled) + " of " + std::to_string(made) +
                     " runs spoiled";
  if (!reasons.empty()) line += " (" + reasons + ")";
  std::printf("%s\n", line.c_str());
  // Flushed at once, because stdout into a pipe or file is buffered in blocks and a later crash of
  // the test would lose the line.
  std::fflush(stdout);
  if (t) {
    ::testing::Test::RecordProperty("clean_run_runs", made);
    ::testing::Test::RecordProperty("clean_run_spoiled", spoiled);
  }
}

}  // namespace

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

bool PulseAvailable() {
  const char* server = std::getenv("PULSE_SERVER");
  // The variable is checked first: without it pactl would turn to its default server, which may be
  // the user's own.
  return server && *server && Shell("pactl info") == 0;
}

std::string TestSink() {
  const char* s = std::getenv("CW_TEST_SINK");
  return s && *s ? s : "speakers";
}

bool DisplayAvailable() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

bool HaveTool(std::string_view name) { return Shell("command -v '" + std::string(name) + "'") == 0; }

int PulseSinkInputs() {
  int n = 0;
  for (char c : ShellOutput("pactl list short sink-inputs 2>/dev/null"))
    if (c == '\n') n++;
  return n;
}

// Failures are looked for before the spoiled reason, so a run that has both ends the repeats as
// failed. HasFailure covers the whole test so far, so a failure from before the call also stops it
// after run 1. With runs = 3, a spoiled run 1 and a clean run 2, the record says "1 of 2 runs
// spoiled" and run 3 is not made.
bool UntilACleanRun(int runs, const std::function<void(int run, std::string* spoiled)>& body) {
  std::string reasons;
  int spoiledRuns = 0;
  for (int run = 1; run <= runs; run++) {
    std::string spoiled;
    body(run, &spoiled);
    if (::testing::Test::HasFailure()) {
      recordRuns(run, spoiledRuns, reasons);
      return false;
    }
    if (spoiled.empty()) {
      recordRuns(run, spoiledRuns, reasons);
      return true;
    }
    spoiledRuns++;
    std::fprintf(stderr, "[ repeat   ] run %d of %d is not judged: %s\n", run, runs, spoiled.c_str());
    reasons += (reasons.empty() ? "" : "; ") + std::string("run ") + std::to_string(run) + ": " + spoiled;
  }
  recordRuns(runs, spoiledRuns, reasons);
  if (kSanitized) {
    std::fprintf(stderr, "[ note     ] none of %d runs was clean (%s): the sanitizer build fell behind the audio on this "
                 "machine, so only what holds for any run was checked here\n", runs, reasons.c_str());
  } else {
    ADD_FAILURE() << "none of " << runs << " runs was clean, so none can be judged (" << reasons << ")";
  }
  return false;
}

pid_t ThreadID() { return ::gettid(); }

bool ThreadAsleep(pid_t tid) {
  // /proc/self/task/<tid>/stat: "tid (name) S ..."; the name may hold spaces.
  std::string stat;
  if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r")) {
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    stat.assign(buf, n);
    std::fclose(f);
  }
  // The last parenthesis is sought because the name may hold one itself: in "12 (a) b) S 1" the
  // state stands two characters after the final ")". For a thread that has ended, stat stays empty
  // and the answer is false.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'S' || state == 'D';
}

int Shell(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  // system gives a wait status, not an exit code. A shell ended by a signal yields -1, which
  // differs from every real exit code (0 to 255).
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void Counter::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
  // Waiters may want different counts, so waking just one could pick a thread whose count is not
  // reached and leave a ready one asleep.
  cv_.notify_all();
}

int Counter::Get() const {
  std::lock_guard lk(mu_);
  return n_;
}

bool Counter::WaitAtLeast(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return n_ >= n; });
}

TempDir::TempDir(std::string_view prefix) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 100; attempt++) {
    fs::path p = fs::temp_directory_path() / (std::string(prefix) + "-" + RandomHex(6));
    // mkdir tests and claims the name in one step, so a name already taken just leads to another
    // attempt. After 100 failures path_ stays empty, which the destructor takes as nothing to
    // remove.
    if (::mkdir(p.c_str(), 0755) == 0) {
      path_ = p.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may leave a read-only directory behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before increment descends into the directory, so that its contents can be
    // listed and then removed.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The chmod comes before setfsuid, since under the other identity the thread could no longer
// change the mode of root's directory. The destructor goes in reverse for the same reason and must
// run on the same thread.
ScopedReadOnlyDir::ScopedReadOnlyDir(std::string dir) : dir_(std::move(dir)) {
  ::chmod(dir_.c_str(), 0555);
  // setfsuid changes only the calling thread's file-system identity.
  if (::geteuid() == 0) oldFsuid_ = uid_t(::setfsuid(65534));
}

ScopedReadOnlyDir::~ScopedReadOnlyDir() {
  if (oldFsuid_) ::setfsuid(*oldFsuid_);
  ::chmod(dir_.c_str(), 0755);
}

bool FailingFileCalls::hits(int fd) const {
  std::lock_guard lk(mu_);
  return std::find(fds_.begin(), fds_.end(), fd) != fds_.end() && regularFile(fd);
}

int FailingFileCalls::Open(const char* path, int flags, unsigned mode) {
  // Files opened without O_CREAT are not entered in fds_, so the Sync and Close faults pass them
  // by.
  if (!(flags & O_CREAT)) return FileCalls::Open(path, flags, mode);
  return create(path, [&] { return FileCalls::Open(path, flags, mode); });
}

int FailingFileCalls::OpenUnnamed(const char* path, unsigned mode) {
  return create(path, [&] { return FileCalls::OpenUnnamed(path, mode); });
}

int FailingFileCalls::create(const char* path, const std::function<int()>& open) {
  // An empty only_ is not handled here, because WithFault then makes the directory itself
  // read-only.
  if (fault_ == Fault::ReadOnlyDir && !only_.empty() && hits(path)) {
    errno = EACCES;
    return -1;
  }
  int fd = open();
  if (fd < 0 || !hits(path)) return fd;
  {
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
  }
  if (fault_ == Fault::FullDisk) {
    // dup3 puts /dev/full under the descriptor number the caller receives, so its writes fail with
    // ENOSPC. If /dev/full cannot be opened, the descriptor keeps the real file and no fault
    // occurs.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
      ::dup3(full, fd, O_CLOEXEC);
      ::close(full);
    }
  }
  return fd;
}

int FailingFileCalls::Sync(int fd) {
  if (fault_ == Fault::Sync && hits(fd)) {
    errno = EIO;
    return -1;
  }
  if (fault_ == Fault::SyncDir) {
    struct stat sb {};
    char path[4096];
    // The path is read back from /proc because only the descriptor is given here. readlink adds no
    // terminating zero, hence the explicit length n.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (::fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode) && n > 0 && hits(std::string_view(path, size_t(n)))) {
      errno = EIO;
      return -1;
    }
  }
  return FileCalls::Sync(fd);
}

int FailingFileCalls::Close(int fd) {
  // Decided first, since hits needs the entry in fds_ and an open descriptor, and takes mu_
  // itself. The entry goes before the real close, because the kernel may give the number at once
  // to a file another thread opens.
  const bool fail = fault_ == Fault::Close && hits(fd);
  {
    std::lock_guard lk(mu_);
    std::erase(fds_, fd);
  }
  int rc = FileCalls::Close(fd);
  if (!fail) return rc;
  errno = EIO;
  return -1;
}

int FailingFileCalls::Rename(const char* from, const char* to) {
  // The source name is matched: with only_ as ".json.tmp", moving "a.json.tmp" to "a.json" fails
  // and leaves both names untouched.
  if (fault_ == Fault::Move && hits(from)) {
    errno = ENOSPC;
    return -1;
  }
  return FileCalls::Rename(from, to);
}

int FailingFileCalls::Link(const char* from, const char* to) {
  if (fault_ == Fault::Move && hits(from)) {
    errno = ENOSPC;
    return -1;
  }
  return FileCalls::Link(from, to);
}

int FailingFileCalls::RenameNoReplace(const char* from, const char* to) {
  if (fault_ == Fault::Move && hits(from)) {
    errno = ENOSPC;
    return -1;
  }
  return FileCalls::RenameNoReplace(from, to);
}

// Rename is not overridden, so a plain replacing move still works on this file system.
int NoLinkFileCalls::Link(const char*, const char*) {
  errno = EPERM;
  return -1;
}

int NoLinkFileCalls::OpenUnnamed(const char*, unsigned) {
  errno = EOPNOTSUPP;
  return -1;
}

int NoLinkFileCalls::RenameNoReplace(const char* from, const char* to) {
  if (noRenameFlags_) {
    errno = EINVAL;
    return -1;
  }
  return FileCalls::RenameNoReplace(from, to);
}

const char* FaultName(FailingFileCalls::Fault f) {
  // There is no default case, so that compiler warnings can point out a new fault without a name.
  switch (f) {
    case FailingFileCalls::Fault::ReadOnlyDir: return "read-only directory";
    case FailingFileCalls::Fault::FullDisk: return "full disk";
    case FailingFileCalls::Fault::Sync: return "failing fsync";
    case FailingFileCalls::Fault::Close: return "failing close";
    case FailingFileCalls::Fault::Move: return "failing move";
    case FailingFileCalls::Fault::SyncDir: return "failing directory fsync";
  }
  return "?";
}

Status WithFault(FailingFileCalls::Fault f, const std::string& dir, const std::function<Status(FileCalls&)>& save,
                 const std::string& only) {
  FailingFileCalls calls(f, only);
  // The read-only identity holds for the calling thread alone, so save must create its files on
  // that thread. It must not keep the reference to calls, which ends with this function.
  if (f != FailingFileCalls::Fault::ReadOnlyDir || !only.empty()) return save(calls);
  ScopedReadOnlyDir ro(dir);
  return save(FileCalls::System());
}

ScopedEnv::ScopedEnv(const char* name) : name_(name) {
  // The value is copied because a later setenv may change the text getenv points to. An unset
  // variable leaves old_ without a value, distinct from one set to "", and the destructor then
  // unsets it again.
  if (const char* v = std::getenv(name)) old_ = v;
}

// Delegating first saves the old value before the body changes it.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) {
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

Background::Background(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // On failure posix_spawnp returns an error number and may leave pid_ unspecified, hence the
  // reset. The first element of args must be the program name.
  if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

Background::~Background() {
  // The guard keeps -1 away from kill, where it would mean every process the caller may signal.
  // waitpid has no time limit, so the program must exit on SIGTERM.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace cw::testing
