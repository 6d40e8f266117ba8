/*
 * Builds the server from its options, finds it a port, and keeps the state the request handlers
 * share. New settles the logger and the feature parameters, then makes the live hub, the router
 * and the HTTP server around this one object. Handlers receive copies: settings and recall hooks
 * are taken under a mutex, while the feature parameters sit behind an atomic pointer that is
 * swapped whole.
 */
#include "internal/server/server.h"

#include "internal/base/format.h"
#include "internal/config/path.h"
#include "internal/server/live_hub.h"
#include "internal/server/router.h"

namespace cw::server {
namespace {

// Tells parameters left unset from parameters set wrongly. A field missing here would let a broken
// set that differs only in that field pass as unset.
bool allZero(const dsp::Params& p) {
  const dsp::NoiseParams& n = p.Noise;
  return p.SampleRate == 0 && p.FrameSize == 0 && p.HopSize == 0 && p.MelBands == 0 && p.FMinHz == 0 &&
         p.FMaxHz == 0 && p.WindowFrames == 0 && n.Method.empty() && n.HighPassHz == 0 && n.OverSubtract == 0 &&
         n.GainFloorDB == 0 && n.Mix == 0 && n.FrameGateDB == 0 && !n.AdaptiveGate && n.GateMarginDB == 0 &&
         n.GateFloorDBFS == 0;
}

}  // namespace

std::shared_ptr<Server> Server::New(ServerOptions opts) {
  std::shared_ptr<Server> s(new Server());
  s->logger_ = opts.Logger ? std::move(opts.Logger) : StdErrLogger();
  dsp::Params params = opts.Params;
  if (auto st = params.Validate(); !st) {
    // Validation comes first, so allZero matters just for a set that failed it: all zero means the
    // defaults, anything else ends the process.
    if (!allZero(params)) Fatal("server: 无效的特征参数: " + st.error().Text());
    params = dsp::DefaultParams();
  }
  s->params_.store(std::make_shared<const dsp::Params>(params));
  s->bind_ = opts.Bind.empty() ? "127.0.0.1" : opts.Bind;
  s->store_ = std::move(opts.Store);
  s->newLiveSource_ = std::move(opts.NewLiveSource);
  s->overlay_ = std::move(opts.Overlay);
  s->cfg_ = std::move(opts.Config);
  s->configPath_ = std::move(opts.ConfigPath);
  s->live_ = std::make_shared<liveHub>(s.get());
  s->handler_ = newRouter(s.get());
  http::Options ho;
  ho.HeaderTimeoutS = 10;
  ho.IdleTimeoutS = 120;
  ho.AnswerHeaders = answerHeaders();
  // A raw pointer, because the server owns http_ and with it this callback; a shared_ptr here
  // would be a cycle that keeps the server alive.
  ho.OnComplete = [srv = s.get()](const http::Completion& c) { logRequest(*srv, c); };
  s->http_ = std::make_unique<http::Server>(s->handler_, std::move(ho));
  return s;
}

// The hub lets go of the server before any field goes away.
Server::~Server() { live_->detach(); }

std::shared_ptr<http::Handler> Server::Handler() { return handler_; }

Result<http::Listener> Server::Listen(int port, bool strict) {
  if (port < 1 || port > 65535) return Fail(Sprintf("端口 %d 无效（应在 1-65535）", port));
  int last = port;
  // From 65530 the loop tries 65530 to 65535 and stops at i = 6, so last is 65535.
  for (int i = 0; i < 20; i++) {
    const int p = port + i;
    if (p > 65535) break;
    last = p;
    auto l = http::Listen(bind_, p);
    if (l) {
      if (i > 0) logger_->Printf("[serve] 端口 %d 已被占用，改用 %d", port, p);
      return l;
    }
    if (strict) return Fail(Errorf("无法监听 127.0.0.1:%d: %w", p, l.error()));
  }
  return Fail(Sprintf("从 %d 起连续 20 个端口都无法监听（最后一个 %d）；请用 --port 指定别的端口", port, last));
}

Status Server::Serve(http::Listener listener) {
  // Stored before serving starts, because the Host and Origin checks of the first request already
  // need it.
  port_.store(listener.Port());
  return http_->Serve(std::move(listener));
}

Status Server::Shutdown(const Context& ctx) {
  live_->stop();
  return http_->Shutdown(ctx);
}

void Server::SetOverlay(std::shared_ptr<OverlayBridge> bridge) {
  overlay_ = bridge;
  live_->setOverlaySink(std::move(bridge));
}

void Server::SetRecall(std::shared_ptr<RecallSink> sink) {
  std::lock_guard lk(recallMu_);
  recall_ = std::move(sink);
}

void Server::SetAudioFeed(AudioFeed feed, LiveHook onLive) {
  std::lock_guard lk(recallMu_);
  audioFeed_ = std::move(feed);
  onLive_ = std::move(onLive);
}

std::shared_ptr<RecallSink> Server::recallSink() const {
  std::lock_guard lk(recallMu_);
  return recall_;
}

AudioFeed Server::audioFeedFn() const {
  std::lock_guard lk(recallMu_);
  return audioFeed_;
}

LiveHook Server::onLiveFn() const {
  std::lock_guard lk(recallMu_);
  return onLive_;
}

// The lock covers just the copy; the settings file is read after it is released. A loaded record
// is not kept, so later calls load again until setConfig has run.
config::Config Server::currentConfig() const {
  {
    std::lock_guard lk(cfgMu_);
    if (cfg_) return *cfg_;
  }
  if (auto loaded = config::LoadDefault(); loaded.Settings) return *loaded.Settings;
  return config::Default();
}

void Server::setConfig(config::Config cfg) {
  std::lock_guard lk(cfgMu_);
  cfg_ = std::move(cfg);
}

dsp::Params Server::params() const { return *params_.load(); }

void Server::setParams(const dsp::Params& p) {
  if (auto st = p.Validate(); !st) {
    logger_->Printf("[api] 忽略无效噪声参数: %v", st.error());
    return;
  }
  params_.store(std::make_shared<const dsp::Params>(p));
}

}  // namespace cw::server
