#include "cmd/cobblewisp/tray_supervisor.h"

#include <unistd.h>

#include "internal/base/format.h"
#include "internal/config/path.h"

namespace cw::cmd {

namespace {

// How to start the server again from the icon: the click the tooltip names
// (a single click works too).
constexpr std::string_view kFromTheIcon = "双击托盘图标，或在右键菜单里选“打开管理界面”";

// The server runs no recognition by itself: the page's start button does.
constexpr std::string_view kHowRecognitionStarts = "点管理界面「实时打分」页的「开始」即开始识别。";

// How to end the supervisor while there is no icon to right-click.
std::string withoutIcon() {
  return Sprintf("没有找到系统托盘，图标暂时无法显示；退出请按 Ctrl+C 或执行 kill %d。", int(::getpid()));
}

bool docked(const trayDesk& d) { return !d.docked || d.docked(); }

// The page in use, and who holds the base port when it is another one's.
std::string pageText(const serverChild::started& s) {
  std::string page = Sprintf("http://127.0.0.1:%d/ ", s.port);
  if (s.heldBase == 0) return page;
  if (s.heldBy.empty()) return page + Sprintf("（端口 %d 已被其它程序占用）", s.heldBase);
  return page + Sprintf("（端口 %d 已被另一个 cobblewisp 占用，它的音效库是 %s）", s.heldBase, s.heldBy);
}

}  // namespace

void announceRunning(const trayDesk& d, const serverChild::started& s, std::string_view dataDir) {
  const std::string page = pageText(s);
  std::string data;
  if (!dataDir.empty()) data = Sprintf("程序所在的文件夹不能写入，数据放在当前工作目录 %s。", dataDir);
  const std::string head = std::string(kHowRecognitionStarts) + "管理界面 " + page;
  if (docked(d)) return d.balloon("CobbleWisp 已在运行", head + "，右键托盘图标可退出。" + data);
  const std::string text = head + "。" + data + withoutIcon();
  d.warn("[tray] " + text + "\n");
  d.balloon("CobbleWisp 已在运行", text);
}

void announceIconOnly(const trayDesk& d) {
  if (docked(d)) return d.balloon("CobbleWisp 托盘", "只启动了托盘图标（--no-serve）");
  const std::string text = "只启动了托盘图标（--no-serve）。" + withoutIcon();
  d.warn("[tray] " + text + "\n");
  d.balloon("CobbleWisp 托盘", text);
}

void announceFailure(const trayDesk& d, std::string_view reason, bool retry) {
  if (docked(d))
    return d.balloon("CobbleWisp 启动失败",
                     std::string(reason) + (retry ? "\n" + std::string(kFromTheIcon) + "，即可重试。" : ""));
  // The reason is on standard error already, the child's own line.
  d.warn("[tray] " + withoutIcon() + "\n");
  d.balloon("CobbleWisp 启动失败",
            std::string(reason) + "\n" + withoutIcon() + (retry ? "再次运行 cobblewisp 即可重试。" : ""));
}

void announceStopped(const trayDesk& d, std::string_view reason) {
  if (docked(d))
    return d.balloon("CobbleWisp 已停止运行", std::string(reason) + "\n" + std::string(kFromTheIcon) + "，即可重新启动。");
  d.warn("[tray] " + withoutIcon() + "\n");
  d.balloon("CobbleWisp 已停止运行", std::string(reason) + "\n" + withoutIcon() + "再次运行 cobblewisp 即可重新启动。");
}

supervisorMenu::supervisorMenu(serverChild child, std::string toggleKey, std::string recallDir, std::string dataDir,
                               trayDesk desk, std::function<void()> quit, bool dataInWorkingDir)
    : child_(std::move(child)),
      toggleKey_(std::move(toggleKey)),
      recallDir_(std::move(recallDir)),
      dataDir_(std::move(dataDir)),
      desk_(std::move(desk)),
      quit_(std::move(quit)),
      dataInWorkingDir_(dataInWorkingDir) {}

Result<serverChild::started> supervisorMenu::bringUp(const Signal* cancel, bool first) {
  auto s = child_.start(cancel);
  if (!s) {
    if (!Is(s.error(), ErrStartCancelled()))
      announceFailure(desk_, s.error().Text(), !(first && Is(s.error(), ErrCannotRun())));
    return Fail(s.error());
  }
  if (s->from != serverChild::source::InUse) announceRunning(desk_, *s, dataInWorkingDir_ ? dataDir_ : "");
  return s;
}

Status supervisorMenu::openPanel() {
  auto s = bringUp();
  if (!s) return Fail(s.error());
  return desk_.open(Sprintf("http://127.0.0.1:%d/", s->port));
}

void supervisorMenu::activate() {
  if (auto s = openPanel(); !s) desk_.warn(Sprintf("[tray] 打开管理界面失败: %v\n", s.error()));
}

void supervisorMenu::action(tray::Action a) {
  switch (tray::MenuAction(a)) {
    case tray::MenuAction::OpenPage:
    case tray::MenuAction::LiveStatus:
      activate();
      return;
    case tray::MenuAction::ToggleOverlay:
      desk_.balloon("显示 / 隐藏悬浮窗", "按 " + toggleKeyText(toggleKey_) + " 切换（游戏里也可以按）");
      return;
    case tray::MenuAction::OpenCandidates: {
      auto dir = config::ResolveRecallDir(recallDir_);
      if (!dir) {
        desk_.warn(Sprintf("[tray] 候选项目录不可用: %v\n", dir.error()));
      } else if (auto s = desk_.open(*dir); !s) {
        desk_.warn(Sprintf("[tray] 打开候选项目录失败: %v\n", s.error()));
      }
      return;
    }
    case tray::MenuAction::OpenDataDir:
      if (auto s = desk_.open(dataDir_); !s) desk_.warn(Sprintf("[tray] 打开数据目录失败: %v\n", s.error()));
      return;
    case tray::MenuAction::Quit:
      quit_();
      return;
    default:
      return;
  }
}

}  // namespace cw::cmd
