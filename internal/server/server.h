// The management server: an HTTP/1.1 server on the loopback interface that
// serves the built-in management page and the JSON interface under /api/
// for the library, items, samples, pictures, settings, the overlay, recall
// candidates, offline matching and live recognition.
//
// Life: New, then the optional setters (SetOverlay, SetAudioFeed,
// SetRecall), then Listen and Serve (on a thread of its own) until
// Shutdown; there is no restart.
// Threading: every request runs on its own thread. The settings are copied
// out and replaced whole under cfgMu_; the recall sink, audio feed and live
// hook under recallMu_; live state under the hub's own lock; the library
// Store locks itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/dsp/params.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/http/server.h"
#include "internal/library/library.h"
#include "internal/live/source.h"
#include "internal/server/overlay_bridge.h"
#include "internal/server/promotion_claims.h"
#include "internal/server/recall_sink.h"

namespace cw::server {

struct LiveConfig;  // the live start request (the live hub)
// Opens the frame source of a live run.
using LiveStarter = std::function<Result<live::FrameSourcePtr>(const LiveConfig&)>;
// One block of 48 kHz mono float samples for the recall ring.
using AudioFeed = std::function<void(std::span<const float> block)>;
// Told true when a live run starts and false when it has ended.
using LiveHook = std::function<void(bool running)>;

class liveHub;

struct ServerOptions {
  std::shared_ptr<library::Store> Store;    // every library route reads or changes it
  std::shared_ptr<cw::Logger> Logger;       // null: standard error with date and time
  std::string Bind;                         // empty: "127.0.0.1"
  LiveStarter NewLiveSource;                // null: the live hub's default starter
  std::shared_ptr<OverlayBridge> Overlay;   // may be null; see SetOverlay
  std::optional<config::Config> Config;     // null: the settings file at the default path, when needed
  std::string ConfigPath;                   // where settings changes are saved; empty: the default path
  dsp::Params Params;                       // all zero: the defaults; otherwise must be valid
};

// Body limits shared by every route that reads such a body (a form's
// memory budget is the HTTP layer's kFormMemoryBytes).
inline constexpr int64_t kAudioLimit = int64_t(128) << 20;
inline constexpr int64_t kPictureLimit = int64_t(8) << 20;
inline constexpr int64_t kJSONLimit = int64_t(1) << 20;
inline constexpr int64_t kSmallJSONLimit = int64_t(64) << 10;
// Room in a form's body limit for its part headers and text fields beside
// the files it may carry.
inline constexpr int64_t kFormSlack = int64_t(1) << 20;
// The most bytes of a form read at all: a file too large for its field is
// dropped as it arrives and answered in that field's words up to this size,
// also beyond the whole form's limit; a larger body is refused unread.
inline constexpr int64_t kFormReadLimit = int64_t(1) << 30;

class Server {
 public:
  // Never fails; an invalid non-zero Params stops the process.
  static std::shared_ptr<Server> New(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler: the multiplexer with the request log.
  std::shared_ptr<http::Handler> Handler();
  // The requested port, or the next free one of 20 (only the requested one
  // when strict); the port taken is the listener's Port().
  Result<http::Listener> Listen(int port, bool strict);
  // Serves until Shutdown (success then).
  Status Serve(http::Listener listener);
  // Stops live recognition (at most 4 s), then stops the HTTP server: no new
  // connections, idle ones closed, open requests awaited until the deadline.
  Status Shutdown(const Context& ctx);

  void SetOverlay(std::shared_ptr<OverlayBridge> bridge);  // before Listen, at most once
  void SetRecall(std::shared_ptr<RecallSink> sink);
  void SetAudioFeed(AudioFeed feed, LiveHook onLive);

  // ---- for the handlers of this module
  config::Config currentConfig() const;
  // Installs a new settings record as a whole.
  void setConfig(config::Config cfg);
  std::shared_ptr<RecallSink> recallSink() const;
  AudioFeed audioFeedFn() const;
  LiveHook onLiveFn() const;
  dsp::Params params() const;
  // Installs valid parameters; invalid ones are logged and ignored.
  void setParams(const dsp::Params& p);
  library::Store& store() const { return *store_; }
  bool hasStore() const { return store_ != nullptr; }
  cw::Logger& logger() const { return *logger_; }
  liveHub& live() const { return *live_; }
  std::shared_ptr<OverlayBridge> overlay() const { return overlay_; }
  const std::string& configPath() const { return configPath_; }
  const LiveStarter& newLiveSource() const { return newLiveSource_; }
  // The port being served (0 before Serve), for the Host and Origin checks.
  int servedPort() const { return port_.load(); }
  const std::string& bind() const { return bind_; }
  promotionClaims& promotions() { return promotions_; }

  // The encoded library record, kept while the store and its file are
  // unchanged so that repeated listings cost no rebuilding.
  struct libraryRecord {
    uint64_t Generation = 0;
    int64_t FileBytes = -1;
    std::shared_ptr<const std::string> Body;
  };
  libraryRecord cachedLibrary() const {
    std::lock_guard lk(libMu_);
    return library_;
  }
  void cacheLibrary(libraryRecord r) {
    std::lock_guard lk(libMu_);
    library_ = std::move(r);
  }

 private:
  Server() = default;

  std::shared_ptr<library::Store> store_;
  std::shared_ptr<cw::Logger> logger_;
  std::string bind_;
  std::shared_ptr<http::Handler> handler_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<liveHub> live_;  // shared with a session's task, which may outlive a forced stop
  LiveStarter newLiveSource_;
  std::shared_ptr<OverlayBridge> overlay_;
  mutable std::mutex cfgMu_;
  std::optional<config::Config> cfg_;
  mutable std::mutex recallMu_;
  std::shared_ptr<RecallSink> recall_;
  AudioFeed audioFeed_;
  LiveHook onLive_;
  std::string configPath_;
  std::atomic<std::shared_ptr<const dsp::Params>> params_;
  std::atomic<int> port_{0};
  mutable std::mutex libMu_;
  libraryRecord library_;
  promotionClaims promotions_;
};

}  // namespace cw::server
