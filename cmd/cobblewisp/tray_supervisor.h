// The tray supervisor's menu: the page of the server in use (started or
// adopted again when it no longer answers), the candidate and data
// folders, the overlay key's balloon (the overlay lives in the serve
// child), and the quit command; and the balloons about the start.
//
// Threading: each command runs on a callback thread of its own, several at
// once; the server record serialises what they do to it. Ownership: the
// menu shares the server record with the supervisor.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/cobblewisp/server_child.h"
#include "cmd/cobblewisp/tray_desk.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/tray/tray.h"

namespace cw::cmd {

class supervisorMenu {
 public:
  // toggleKey and recallDir: the settings' overlay toggle hotkey text and
  // recall directory; dataDir: the directory that holds the settings file;
  // quit: stops the child, closes the icon and ends the supervisor's wait.
  supervisorMenu(serverChild child, std::string toggleKey, std::string recallDir, std::string dataDir,
                 trayDesk desk, std::function<void()> quit);

  // The server in use, once it answers (start of serverChild), told as a
  // user sees it: a server brought up now with the success balloon, a
  // failure (not a cancelled start) with the failure balloon.
  Result<serverChild::started> bringUp(const Signal* cancel = nullptr);
  // The page of the server bringUp gives; its failure is the failure.
  Status openPanel();
  void activate();  // a left click or a double click: openPanel, its failure warned
  void action(tray::Action a);

 private:
  serverChild child_;
  std::string toggleKey_, recallDir_, dataDir_;
  trayDesk desk_;
  std::function<void()> quit_;
};

// The supervisor's balloons about its start and its server. While no icon
// is docked they also say how to quit without it (and the page's address),
// and say so on standard error too: nothing else on the screen would.
// heldBase: the base port, when another program holds it (0: none does).
void announceRunning(const trayDesk& d, int port, int heldBase = 0);  // "CobbleWisp 已在运行"
void announceIconOnly(const trayDesk& d);                            // "CobbleWisp 托盘", --no-serve
void announceFailure(const trayDesk& d, std::string_view reason);    // "CobbleWisp 启动失败"
// A server that had answered ended: the reason, and how to start it again.
void announceStopped(const trayDesk& d, std::string_view reason);    // "CobbleWisp 已停止运行"

}  // namespace cw::cmd
