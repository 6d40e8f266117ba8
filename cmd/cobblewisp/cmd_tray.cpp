// The tray supervisor (tray, and a start without arguments): the program's
// icon in the notification area and one supervised serve child with the
// overlay, or a server already answering on the base port.
#include <filesystem>
#include <memory>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/signals.h"
#include "cmd/cobblewisp/tray_desk.h"
#include "cmd/cobblewisp/tray_supervisor.h"
#include "internal/base/chan.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/path.h"
#include "internal/tray/program_icon.h"
#include "internal/tray/tray.h"

namespace cw::cmd {

namespace {

// A start that ends before the icon is there goes to standard error (as
// every command's failure does) and to a notification of its own, with how
// to try again: whoever double-clicked the program has no terminal to
// read, and no icon to click. settings: the settings file that failed, to
// be mended first; "" when the failure is none of its.
Error startFailure(Error e, const std::string& settings = "") {
  const std::string again = settings.empty()
                                ? std::string("再次运行 cobblewisp 即可重试。")
                                : Sprintf("改正配置文件 %s 后，再次运行 cobblewisp 即可重试。", settings);
  notifyWithoutIcon("CobbleWisp 启动失败", e.Text() + "\n" + again);
  return e;
}

}  // namespace

Status runTray(const Args& args) {
  // A standard error or output whose reader has gone fails the write
  // instead of ending the supervisor, and its child with it.
  ignoreBrokenPipe();
  FlagSet fs("tray");
  int* port = fs.Int("port", 8765, "management UI port");
  std::string* library = fs.String("library", "", "library file path");
  std::string* cfgFlag = fs.String("config", "", "settings file path");
  bool* noOpen = fs.Bool("no-open", false, "do not open the browser");
  bool* noServe = fs.Bool("no-serve", false, "only show the tray icon");
  CW_TRY(fs.Parse(args));
  if (*port < 1 || *port > 65535) return Fail(Sprintf("--port 无效: %d（应在 1-65535 之间）", *port));

  std::string cfgPath(TrimSpace(*cfgFlag));
  // The settings (and the data beside them) are in the working directory
  // because the executable's cannot be written: the success balloon says so.
  bool dataInWorkingDir = false;
  if (cfgPath.empty()) {
    auto info = config::ResolvePath();
    if (!info) return Fail(startFailure(info.error()));
    cfgPath = info->Path;
    dataInWorkingDir = info->Source == "cwd";
  }
  auto loaded = config::Load(cfgPath);
  if (!loaded) return Fail(startFailure(loaded.error(), cfgPath));
  const config::Config cfg = loaded->Normalize();

  const std::string exe = exePath();
  if (exe.empty()) return Fail(startFailure(Error("无法确定自身可执行文件路径")));
  serverChild child(exe, *port, cfgPath, std::string(TrimSpace(*library)));

  tray::Options to;
  to.Tooltip = std::string(kTrayTooltip);
  to.ICO = std::string(tray::ProgramIcon());
  auto made = tray::New(std::move(to));
  if (!made) return Fail(startFailure(Errorf("创建系统托盘图标失败: %w", made.error())));
  tray::Tray t = *made;
  ScopeExit closeIcon([&] { closeTray(t); });

  auto ended = std::make_shared<Signal>();
  std::error_code ec;
  const std::string dataDir = std::filesystem::absolute(cfgPath, ec).parent_path().string();
  const trayDesk desk = desktop(t);
  // The end of a child that had answered is told; the icon stays, and
  // opening the panel starts a new child.
  child.onStopped([desk](const std::string& reason) { announceStopped(desk, reason); });
  auto menu = std::make_shared<supervisorMenu>(child, cfg.Hotkeys.ToggleOverlay, cfg.Recall.Dir, dataDir, desk,
                                               [child, t, ended]() mutable {
                                                 child.stop();
                                                 closeTray(t);
                                                 ended->Raise();
                                               },
                                               dataInWorkingDir);
  t.OnActivate([menu] { menu->activate(); });
  t.OnAction([menu](tray::Action a) { menu->action(a); });
  // The display went away (the session ended): the end of the supervisor,
  // as with the quit command.
  t.OnLost([desk, ended](const Error& why) {
    desk.warn("[tray] " + why.Text() + "，停止 serve 并退出\n");
    ended->Raise();
  });

  {
    // Caught from here on: the wait for the child to answer ends with them too.
    signalCapture signals([ended] { ended->Raise(); });
    if (*noServe) {
      announceIconOnly(desk);
    } else if (auto p = menu->bringUp(ended.get(), true); !p) {
      // A program that cannot run at all ends the supervisor; a child that
      // failed leaves the icon, whose menu can try again.
      if (Is(p.error(), ErrCannotRun())) return Fail(p.error());
    } else if (!*noOpen && p->from == serverChild::source::Started) {
      // The page of a child of ours, as it used to open it itself; a server
      // found running is left as it is.
      const std::string page = Sprintf("http://127.0.0.1:%d/", p->port);
      if (auto s = desk.open(page); !s) desk.warn(Sprintf("[tray] 打开管理界面失败: %v\n", s.error()));
    }
    ended->Wait();
  }
  child.stop();
  child.onStopped({});
  return {};
}

}  // namespace cw::cmd
