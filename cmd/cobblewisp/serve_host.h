// The serve host: wires the settings, the library, the management server,
// the optional overlay, the recall wiring and the optional tray icon
// together, serves on 127.0.0.1 until told to quit, then shuts the server
// down and releases every part in reverse order of creation, each within
// its own bound. It is the library's one writer while it runs: it holds the
// library's lock (app/library_lock.h), which records its page once it
// listens, and a second writer of the same library refuses to start; every
// save checks first that the lock still holds it. With --strict-port a
// port that cannot be bound fails the start with ErrPortTaken.
//
// Threading: Start and Wait run on the calling (main) thread; the server
// serves on a thread of its own; the browser opener is a thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/cobblewisp/serve_recall.h"
#include "cmd/cobblewisp/signals.h"
#include "internal/app/library_lock.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"
#include "internal/http/listener.h"
#include "internal/library/library.h"
#include "internal/overlay/window.h"
#include "internal/server/live_hub.h"
#include "internal/server/server.h"
#include "internal/tray/tray.h"

namespace cw::cmd {

struct serveOptions {
  int Port = 8765;
  std::string Library;
  bool Open = false;
  bool StrictPort = false;
  bool Quiet = false;
  bool Overlay = false;
  bool Tray = false;
  std::string Config;
};

class serveHost {
 public:
  explicit serveHost(serveOptions opt) : opt_(std::move(opt)) {}
  ~serveHost();  // releases what exists, in reverse order of creation
  serveHost(const serveHost&) = delete;
  serveHost& operator=(const serveHost&) = delete;

  // Builds every part and starts serving; the first failure is returned.
  Status Start();
  // Waits for the serve-exit signal, a caught signal or the server ending
  // by itself, and shuts down.
  Status Wait();

 private:
  // The steps of Start, in their order.
  Status loadSettings();
  Status openLibrary();
  void makeServer();
  Status makeOverlay();
  Status startRecall();
  Status listen();
  void startOpener();
  void makeTray();
  void serve();

  Result<live::FrameSourcePtr> openLive(server::LiveConfig req) const;
  void banner() const;
  std::string overlayBanner() const;

  // In order of creation.
  serveOptions opt_;
  std::string cfgPath_, cfgSource_;
  config::Config cfg_;
  std::string libPath_;
  app::LibraryLock libLock_;  // taken before the library opens, let go of last
  dsp::Params params_;
  std::shared_ptr<library::Store> store_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<server::Server> srv_;
  overlay::Overlay overlay_;  // none without --overlay
  std::shared_ptr<serveRecall> recall_;  // null when recall is off
  std::optional<http::Listener> listener_;
  int port_ = 0;
  std::string url_;
  std::jthread opener_;
  std::unique_ptr<signalCapture> signals_;
  // What ends the wait: a caught signal, the serve-exit signal, the server's end.
  enum class hostEvent { Signal, Exit, Served };
  Channel<hostEvent> events_{4};
  tray::Tray tray_;  // none without --tray, or when it could not be made
  Channel<std::optional<Error>> served_{1};  // the server's end: its error, or none
  std::thread serving_;
};

// Raises the process-wide serve-exit signal and wakes a host waiting for
// it; only the first call counts.
void requestServeExit();

// Opens url in the user's browser: xdg-open with the URL as its one
// argument, in a session of its own (so it outlives this process and the
// supervisor's binding of its children). "empty url" for an empty URL.
Status openURL(const std::string& url);

}  // namespace cw::cmd
