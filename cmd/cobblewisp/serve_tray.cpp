/*
 * Builds the serve host's tray icon and turns its callbacks into desktop calls. The icon is
 * created first because the desk is made from it; one menu then serves both callbacks. A target
 * that fails to open ends in a warning, not in an error to the caller.
 */
#include "cmd/cobblewisp/serve_tray.h"

#include <memory>

#include "cmd/cobblewisp/serve_host.h"
#include "internal/base/format.h"
#include "internal/tray/program_icon.h"

namespace cw::cmd {

serveTrayMenu::serveTrayMenu(trayOptions opts, trayDesk desk, std::function<void()> quit)
    : opts_(std::move(opts)), desk_(std::move(desk)), quit_(std::move(quit)) {}

void serveTrayMenu::open(const std::string& target, const char* failure) {
  if (auto s = desk_.open(target); !s) desk_.warn(Sprintf("[serve] %s: %v\n", failure, s.error()));
}

void serveTrayMenu::activate() { open(opts_.PanelURL, "打开管理界面失败"); }

void serveTrayMenu::action(tray::Action a) {
  // The action's number is taken as a menu command; one without a case here is ignored.
  switch (tray::MenuAction(a)) {
    case tray::MenuAction::OpenPage:
    case tray::MenuAction::LiveStatus:
      activate();
      return;
    case tray::MenuAction::ToggleOverlay:
      if (opts_.HasOverlay && opts_.Overlay) {
        (void)opts_.Overlay.SetVisible(!opts_.Overlay.Visible());
      } else {
        desk_.balloon("显示 / 隐藏悬浮窗", "按 " + toggleKeyText(opts_.OverlayKey) + " 切换（本进程没有创建悬浮窗）");
      }
      return;
    case tray::MenuAction::OpenCandidates:
      if (opts_.CandidatesDir.empty()) {
        desk_.balloon("候选项目录", "候选项目录不可用（config 里 recall.dir 为空？）");
      } else {
        open(opts_.CandidatesDir, "打开候选项目录失败");
      }
      return;
    case tray::MenuAction::OpenDataDir:
      open(opts_.DataDir, "打开数据目录失败");
      return;
    case tray::MenuAction::Quit:
      // exchange returns the old value, so of two threads quitting at once only one reads false
      // and calls quit_.
      if (!quitting_.exchange(true)) quit_();
      return;
    default:
      return;
  }
}

Result<tray::Tray> newServeTray(trayOptions opts) {
  tray::Options to;
  to.Tooltip = std::string(kTrayTooltip);
  to.ICO = std::string(tray::ProgramIcon());
  auto t = tray::New(std::move(to));
  if (!t) return Fail(t.error());
  // Both callbacks below copy this pointer, so the menu lives as long as either is kept.
  auto menu = std::make_shared<serveTrayMenu>(std::move(opts), desktop(*t), [] { requestServeExit(); });
  t->OnActivate([menu] { menu->activate(); });
  t->OnAction([menu](tray::Action a) { menu->action(a); });
  return *t;
}

}  // namespace cw::cmd
