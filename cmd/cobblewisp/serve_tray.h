// The serve host's own tray icon (serve --tray): a click opens the page; the
// menu opens the page, the candidate and data folders, shows or hides the
// overlay, and ends the host through the serve-exit signal.
//
// Threading: the menu's commands run on the tray's callback threads, several
// at once; the quitting flag is atomic. Ownership: the icon holds its menu;
// closeTray lets both go.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "cmd/cobblewisp/tray_desk.h"
#include "internal/base/error.h"
#include "internal/overlay/window.h"
#include "internal/tray/tray.h"

namespace cw::cmd {

struct trayOptions {
  std::string PanelURL;       // the management page
  std::string DataDir;        // the directory that holds the settings file
  std::string CandidatesDir;  // the recall candidate directory, or empty
  std::string OverlayKey;     // the settings' overlay toggle hotkey text
  overlay::Overlay Overlay;   // the overlay, or none
  bool HasOverlay = false;
};

// The menu's commands (the tray's default menu, 1 to 6) and the activation.
class serveTrayMenu {
 public:
  // quit raises the serve-exit signal in the program.
  serveTrayMenu(trayOptions opts, trayDesk desk, std::function<void()> quit);
  void action(tray::Action a);
  void activate();  // a left click or a double click: the page

 private:
  void open(const std::string& target, const char* failure);
  trayOptions opts_;
  trayDesk desk_;
  std::function<void()> quit_;
  std::atomic<bool> quitting_{false};  // the first quit counts, later ones do nothing
};

// The icon with the program's picture and the tooltip, and the menu above
// with the desktop's calls. tray::New's error is returned.
Result<tray::Tray> newServeTray(trayOptions opts);

}  // namespace cw::cmd
