// OpenURL on Linux: xdg-open with the target as its one argument, started
// without a shell in a session of its own, so that the browser or file
// manager it starts outlives the program and its signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/tray/tray.h"

extern char** environ;

namespace cw::tray {

namespace {

using namespace std::chrono_literals;

// xdg-open ends at once when it cannot open the target; when it hands the
// target to a program that stays in front, it ends with that program.
constexpr auto kEarlyExit = 1s;

}  // namespace

Status OpenURL(std::string_view target) {
  if (target.empty()) return Fail("空路径");
  auto failed = [&](std::string_view why) { return Fail(Sprintf("xdg-open(%s) 失败: %s", target, why)); };
  if (target.find('\0') != std::string_view::npos) return failed("路径含有 NUL 字符");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit freeAttr([&] { posix_spawnattr_destroy(&attr); });
  // Its own session, no signal blocked or ignored that the program blocks
  // or ignores (the serve host waits for signals, the server ignores SIGPIPE).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit freeActions([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::string arg0 = "xdg-open", arg1(target);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ); err != 0)
    return failed(std::strerror(err));

  // The child is reaped by a task of its own, which may wait as long as the
  // program it started stays open.
  auto status = std::make_shared<Channel<int>>(1);
  try {
    std::thread([pid, status] {
      int ws = 0;
      while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      status->TrySend(ws);
    }).detach();
  } catch (const std::system_error&) {
    return {};  // started; only its result is unknown
  }
  int ws = 0;
  if (status->RecvFor(kEarlyExit, ws) != Channel<int>::RecvStatus::Value) return {};
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return {};
  if (WIFEXITED(ws)) return failed(Sprintf("退出状态 %d", WEXITSTATUS(ws)));
  return failed(Sprintf("被信号 %d 结束", WTERMSIG(ws)));
}

}  // namespace cw::tray
