#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/cobblewisp/child_process.h"
#include "internal/base/chan.h"
#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

extern char** environ;

namespace cw::cmd {

struct childProcess::state {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // seen ended; from then on the pid may be reaped
  Status result;
  int exitStatus = -1;
  bool errEnded = false;  // the child's standard error reached its end
  // Apart from mu, since writing to our standard error may block.
  std::mutex outMu;
  bool holding = false;  // under outMu: its standard error is kept back in held
  std::string held;
  std::string lastLine;   // the last line it wrote there that was not blank
  std::string partial;    // what it wrote after its last line break
};

namespace {

// A started program and the reading end of the pipe that is its standard error.
struct spawned {
  pid_t pid = -1;
  UniqueFd errRead;
};

struct spawnRequest {
  std::string exe;
  std::vector<std::string> args;
  Channel<Result<spawned>> reply{1};
};

// In the child, before the program runs: the stand-in for a job object that
// kills its members with the supervisor. The parent-death signal is set
// first and the parent checked after it, so that a parent that died in
// between is not missed. Only async-signal-safe calls.
bool adoptChild(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

// Forks and runs the request's program. bound: the child dies with the
// calling thread, which therefore must live as long as the process.
Result<spawned> forkExec(const spawnRequest& r, bool bound) {
  std::vector<std::string> store{r.exe};
  store.insert(store.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto failed = [&](int err) { return Fail(Sprintf("fork/exec %s: %s", r.exe, std::strerror(err))); };

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  // The child's standard error; close-on-exec here, so that no other program
  // this process starts holds it open.
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd stderrRead(outPipe[0]), stderrWrite(outPipe[1]);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return failed(errno);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int err = 0;
    if (bound && !adoptChild(parent)) err = ESRCH;
    // A process group of its own: a terminal's Ctrl+C reaches only the
    // supervisor, whose stop then sends the one interrupt the child handles
    // (a second one would end it at once, mid-shutdown).
    if (!err && ::setpgid(0, 0) != 0) err = errno;
    if (!err && devNull.Get() >= 0 && ::dup2(devNull.Get(), 0) < 0) err = errno;
    if (!err && ::dup2(stderrWrite.Get(), 2) < 0) err = errno;
    if (!err) {
      ::execve(argv[0], argv.data(), environ);
      err = errno;
    }
    (void)!::write(errWrite.Get(), &err, sizeof err);
    ::_exit(127);
  }
  errWrite.Reset();
  stderrWrite.Reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(errRead.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return spawned{pid, std::move(stderrRead)};  // the pipe closed with the exec: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failed(err);
}

// The one long-lived forking thread, made at the first start and left
// running until the process ends. Null when it cannot be made: children are
// then forked unbound (they survive a supervisor that is killed, but the
// supervisor's own stop still ends them).
Channel<std::shared_ptr<spawnRequest>>* forker() {
  static Channel<std::shared_ptr<spawnRequest>>* q = [] {
    auto* ch = new Channel<std::shared_ptr<spawnRequest>>(8);  // never freed: the thread outlives main
    try {
      std::thread([ch] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the program's other threads
        while (auto r = ch->Recv()) (*r)->reply.TrySend(forkExec(**r, true));
      }).detach();
    } catch (const std::system_error&) {
      delete ch;
      return static_cast<Channel<std::shared_ptr<spawnRequest>>*>(nullptr);
    }
    return ch;
  }();
  return q;
}

Status statusText(int ws) {
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return {};
    return Fail(Sprintf("exit status %d", WEXITSTATUS(ws)));
  }
  if (WIFSIGNALED(ws)) {
    const char* d = ::sigdescr_np(WTERMSIG(ws));
    std::string name = d ? d : Sprintf("signal %d", WTERMSIG(ws));
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail("signal: " + name);
  }
  return Fail(Sprintf("wait status %d", ws));
}

constexpr size_t kLineCap = 4096;  // bytes of one line kept; the rest is only passed on
constexpr size_t kHeldCap = 64 << 10;  // bytes kept back at most; then they pass

// Writes to our standard error; a reader that has gone drops the rest.
void writeErr(const char* p, size_t n) {
  for (size_t off = 0; off < n;) {
    const ssize_t w = ::write(STDERR_FILENO, p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += size_t(w);
  }
}

std::string_view trimLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Passes the child's standard error on to ours as it comes and keeps its
// last line that is not blank. A standard error of ours whose reader has
// gone fails the writes (the supervisor ignores SIGPIPE); the lines are
// still kept.
void teeErrors(std::shared_ptr<childProcess::state> st, UniqueFd fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      // Written under the lock, so that PassErrors never puts kept lines
      // after later ones.
      std::lock_guard out(st->outMu);
      if (st->holding && st->held.size() + size_t(n) > kHeldCap) {
        writeErr(st->held.data(), st->held.size());
        st->held.clear();
        st->holding = false;
      }
      if (st->holding) st->held.append(buf, size_t(n));
      else writeErr(buf, size_t(n));
    }
    std::lock_guard lk(st->mu);
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        if (st->partial.size() < kLineCap) st->partial += buf[i];
        continue;
      }
      if (std::string_view line = trimLine(st->partial); !TrimSpace(line).empty()) st->lastLine = line;
      st->partial.clear();
    }
  }
  std::lock_guard lk(st->mu);
  if (std::string_view line = trimLine(st->partial); !TrimSpace(line).empty()) st->lastLine = line;
  st->partial.clear();
  st->errEnded = true;
  st->cv.notify_all();
}

}  // namespace

Result<childProcess> startChild(const std::string& exe, const std::vector<std::string>& args, bool holdErrors) {
  auto req = std::make_shared<spawnRequest>();
  req->exe = exe;
  req->args = args;
  Result<spawned> sp = Fail("fork/exec " + exe + ": no forking thread");
  if (auto* q = forker(); q && q->Send(req)) {
    auto got = req->reply.Recv();
    if (got) sp = std::move(*got);
  } else {
    sp = forkExec(*req, false);
  }
  if (!sp) return Fail(sp.error());

  auto st = std::make_shared<childProcess::state>();
  st->pid = sp->pid;
  st->holding = holdErrors;  // before its reader runs
  try {
    std::thread(teeErrors, st, std::move(sp->errRead)).detach();
    std::thread([st] {
      // Seen ended without reaping, so that Signal never reaches a reused pid.
      siginfo_t info{};
      while (::waitid(P_PID, id_t(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(st->mu);
      int ws = 0;
      while (::waitpid(st->pid, &ws, 0) < 0 && errno == EINTR) {
      }
      st->result = statusText(ws);
      if (WIFEXITED(ws)) st->exitStatus = WEXITSTATUS(ws);
      st->ended = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Without its reader the child's standard error would fill up and stall
    // it; without its waiter it would never be seen ending.
    ::kill(st->pid, SIGKILL);
    while (::waitpid(st->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Sprintf("fork/exec %s: %s", exe, e.what()));
  }
  return childProcess(st);
}

pid_t childProcess::Pid() const { return st_ ? st_->pid : -1; }

void childProcess::Signal(int sig) const {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (!st_->ended) ::kill(st_->pid, sig);
}

Status childProcess::Wait() const {
  if (!st_) return Fail("no child process");
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->ended; });
  return st_->result;
}

int childProcess::ExitStatus() const {
  if (!st_) return -1;
  std::lock_guard lk(st_->mu);
  return st_->ended ? st_->exitStatus : -1;
}

void childProcess::PassErrors(bool show) const {
  if (!st_) return;
  std::lock_guard out(st_->outMu);
  if (show) writeErr(st_->held.data(), st_->held.size());
  st_->held.clear();
  st_->holding = false;
}

bool childProcess::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!st_) return true;
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->ended; });
}

std::string childProcess::LastErrorLine(std::chrono::nanoseconds timeout) const {
  if (!st_) return "";
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->errEnded; });
  if (std::string_view line = trimLine(st_->partial); !TrimSpace(line).empty()) return std::string(line);
  return st_->lastLine;
}

}  // namespace cw::cmd
