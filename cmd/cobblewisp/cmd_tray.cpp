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

Status runTray(const Args& args) {
  FlagSet fs("tray");
  int* port = fs.Int("port", 8765, "management UI port");
  std::string* library = fs.String("library", "", "library file path");
  std::string* cfgFlag = fs.String("config", "", "settings file path");
  bool* noOpen = fs.Bool("no-open", false, "do not open the browser");
  bool* noServe = fs.Bool("no-serve", false, "only show the tray icon");
  CW_TRY(fs.Parse(args));
  if (*port < 1 || *port > 65535) return Fail(Sprintf("--port 无效: %d（应在 1-65535 之间）", *port));

  std::string cfgPath(TrimSpace(*cfgFlag));
  if (cfgPath.empty()) {
    auto info = config::ResolvePath();
    if (!info) return Fail(info.error());
    cfgPath = info->Path;
  }
  auto loaded = config::Load(cfgPath);
  if (!loaded) return Fail(loaded.error());
  const config::Config cfg = loaded->Normalize();

  const std::string exe = exePath();
  if (exe.empty()) return Fail("无法确定自身可执行文件路径");
  serverChild child(exe, *port, cfgPath, std::string(TrimSpace(*library)), !*noOpen);

  tray::Options to;
  to.Tooltip = std::string(kTrayTooltip);
  to.ICO = std::string(tray::ProgramIcon());
  auto made = tray::New(std::move(to));
  if (!made) return Fail(Errorf("创建系统托盘图标失败: %w", made.error()));
  tray::Tray t = *made;
  ScopeExit closeIcon([&] { closeTray(t); });

  auto ended = std::make_shared<Signal>();
  std::error_code ec;
  const std::string dataDir = std::filesystem::absolute(cfgPath, ec).parent_path().string();
  const trayDesk desk = desktop(t);
  auto menu = std::make_shared<supervisorMenu>(child, cfg.Hotkeys.ToggleOverlay, cfg.Recall.Dir, dataDir, desk,
                                               [child, t, ended]() mutable {
                                                 child.stop();
                                                 closeTray(t);
                                                 ended->Raise();
                                               });
  t.OnActivate([menu] { menu->activate(); });
  t.OnAction([menu](tray::Action a) { menu->action(a); });

  if (*noServe) {
    desk.balloon("CobbleWisp 托盘", "只启动了托盘图标（--no-serve）");
  } else {
    auto p = child.start();
    if (!p) {
      desk.balloon("CobbleWisp 启动失败", p.error().Text());
      return Fail(p.error());
    }
    desk.balloon("CobbleWisp 已在运行", Sprintf("识别已开始。管理界面 http://127.0.0.1:%d/ ，右键托盘图标可退出。", *p));
  }

  {
    signalCapture signals([ended] { ended->Raise(); });
    ended->Wait();
  }
  child.stop();
  return {};
}

}  // namespace cw::cmd
