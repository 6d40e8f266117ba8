#include "cmd/cobblewisp/serve_host.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "cmd/cobblewisp/commands.h"
#include "cmd/cobblewisp/dispatch.h"
#include "cmd/cobblewisp/overlay_cmd.h"
#include "cmd/cobblewisp/serve_tray.h"
#include "cmd/cobblewisp/tray_desk.h"
#include "internal/app/library_path.h"
#include "internal/app/params.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/config/path.h"
#include "internal/deskapp/store_icons.h"
#include "internal/overlay/bridge.h"

namespace cw::cmd {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr auto kOpenDelay = std::chrono::milliseconds(250);

// The serve-exit signal's wake-up: the events of the host that waits for
// it, so that it sleeps until something happens instead of looking.
std::mutex exitMu;
std::function<void()> exitWake;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The server's view of the overlay: the overlay's own bridge behind the
// server's interface, so that neither module includes the other.
class overlayBridge final : public server::OverlayBridge {
 public:
  explicit overlayBridge(overlay::ServerBridge b) : b_(std::move(b)) {}
  Status ApplyConfig(const config::OverlayConfig& cfg) override { return b_.ApplyConfig(cfg); }
  Status ApplyHotkey(const std::string& spec) override { return b_.ApplyHotkey(spec); }
  Status SetVisible(bool visible) override { return b_.SetVisible(visible); }
  void ShowCards(const std::string& itemID, double score, const std::vector<server::OverlayCard>& cards) override {
    std::vector<overlay::PreviewCard> pc;
    pc.reserve(cards.size());
    for (const auto& c : cards) pc.push_back({c.Grid, c.Name, c.PNG});
    b_.ShowCards(itemID, score, pc);
  }
  void ShowHit(const std::string& itemID, const std::string& label, double score) override {
    b_.ShowHit(itemID, label, score);
  }
  void State(json::Writer& w) override { b_.State().WriteJSON(w); }
  bool Visible() override { return b_.Visible(); }

 private:
  overlay::ServerBridge b_;
};

}  // namespace

const Error& ErrPortTaken() {
  static const Error e = Error::Sentinel("端口无法监听");
  return e;
}

void requestServeExit() {
  serveExit().Raise();
  std::lock_guard lk(exitMu);
  if (exitWake) exitWake();
}

Status openURL(const std::string& url) {
  if (url.empty()) return Fail("empty url");
  return tray::OpenURL(url);
}

Status serveHost::Start() {
  CW_TRY(loadSettings());
  CW_TRY(openLibrary());
  makeServer();
  CW_TRY(makeOverlay());
  CW_TRY(startRecall());
  CW_TRY(listen());
  if (!opt_.Quiet) banner();
  startOpener();
  signals_ = std::make_unique<signalCapture>([this] { events_.TrySend(hostEvent::Signal); });
  makeTray();
  serve();
  return {};
}

// The settings file: --config, else the default path (whose source the
// banner shows).
Status serveHost::loadSettings() {
  std::string flagPath(TrimSpace(opt_.Config));
  if (!flagPath.empty()) {
    cfgPath_ = flagPath;
    cfgSource_ = "flag";
  } else {
    auto info = config::ResolvePath();
    if (!info) return Fail(info.error());
    cfgPath_ = info->Path;
    cfgSource_ = info->Source;
  }
  auto cfg = config::Load(cfgPath_);
  if (!cfg) return Fail(cfg.error());
  cfg_ = std::move(*cfg);
  return {};
}

// The library with its feature parameters.
Status serveHost::openLibrary() {
  auto lib = app::resolveLibraryPath(opt_.Library);
  if (!lib) return Fail(lib.error());
  libPath_ = *lib;
  // Before the library is read (or made): another writer's saves would
  // overwrite ours, and ours its.
  auto lock = app::LibraryLock::Take(libPath_, "serve");
  if (!lock) return Fail(lock.error());
  libLock_ = std::move(*lock);
  params_ = app::dspParamsFor(cfg_.Noise);
  auto store = library::Open(libPath_);
  if (!store) return Fail(Errorf("打开音效库失败: %w", store.error()));
  store_ = *store;
  return {};
}

void serveHost::makeServer() {
  logger_ = StdErrLogger();
  server::ServerOptions so;
  so.Store = store_;
  so.Logger = logger_;
  so.Config = cfg_;
  so.ConfigPath = cfgPath_;
  so.Params = params_;
  so.NewLiveSource = [this](const server::LiveConfig& req) { return openLive(req); };
  srv_ = server::Server::New(std::move(so));
  for (const auto& w : libLock_.Warnings()) logger_->Printf("[serve] %s", w);
  // A save the lock no longer covers is refused, and the page told why.
  auto say = [logger = logger_](const std::string& note) { logger->Printf("[serve] %s", note); };
  store_->SetSaveCheck(libLock_.SaveCheck(say));
  store_->SetSaveNotes(say);
}

// With --overlay: the overlay over the library's icons, handed to the server.
Status serveHost::makeOverlay() {
  if (!opt_.Overlay) return {};
  auto ov = overlay::New(cfg_.Hotkeys.ToggleOverlay, std::make_shared<deskapp::storeIcons>(store_), cfg_.Overlay);
  if (!ov) return Fail(Errorf("创建悬浮窗失败: %w", ov.error()));
  overlay_ = *ov;
  srv_->SetOverlay(std::make_shared<overlayBridge>(overlay::NewServerBridge(overlay_)));
  logger_->Printf("[serve] 悬浮窗已创建: 类名 %s", overlay_.ClassName());
  return {};
}

// A live run's source. A capture the request names no device for records
// the settings' device; with the recall wiring, its recorder stops before
// the source opens.
Result<live::FrameSourcePtr> serveHost::openLive(server::LiveConfig req) const {
  if (TrimSpace(req.WAV).empty() && TrimSpace(req.Device).empty()) req.Device = srv_->currentConfig().Capture.Device;
  if (!recall_) return server::defaultLiveSource(req);
  return recall_->openLive(req, server::defaultLiveSource);
}

// The recall wiring when the settings enable recall.
Status serveHost::startRecall() {
  auto recall = serveRecall::start(cfg_, opt_.Quiet, libPath_, params_, *srv_, logger_);
  if (!recall) return Fail(recall.error());
  recall_ = *recall;
  return {};
}

Status serveHost::listen() {
  auto l = srv_->Listen(opt_.Port, opt_.StrictPort);
  // With the strict port, the one failure a supervisor moves on from.
  if (!l && opt_.StrictPort) return Fail(Error::WithCause(l.error().Text(), ErrPortTaken()));
  if (!l) return Fail(l.error());
  port_ = l->Port();
  listener_ = std::move(*l);
  url_ = Sprintf("http://127.0.0.1:%d/", port_);
  // Who holds the library can now be found, by a second writer's message
  // and by a supervisor whose child meets the lock.
  (void)libLock_.SetPage(url_);
  return {};
}

// With --open: the page in the browser 250 ms from now.
void serveHost::startOpener() {
  if (!opt_.Open) return;
  opener_ = std::jthread([url = url_, logger = logger_](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, kOpenDelay, [] { return false; });
    if (st.stop_requested()) return;
    if (auto s = openURL(url); !s) logger->Printf("[serve] 无法自动打开浏览器: %v（请手动访问 %s）", s.error(), url);
  });
}

// With --tray: the icon, or a log line when it cannot be made.
void serveHost::makeTray() {
  if (!opt_.Tray) return;
  trayOptions to;
  to.PanelURL = url_;
  std::error_code ec;
  to.DataDir = std::filesystem::absolute(cfgPath_, ec).parent_path().string();
  if (auto dir = config::ResolveRecallDir(cfg_.Recall.Dir)) to.CandidatesDir = *dir;
  to.OverlayKey = cfg_.Hotkeys.ToggleOverlay;
  to.Overlay = overlay_;
  to.HasOverlay = bool(overlay_);
  if (auto t = newServeTray(std::move(to)); !t) {
    logger_->Printf("[serve] 托盘图标未能创建：%v", t.error());
  } else {
    tray_ = *t;
    say("[serve] 托盘图标   : 已创建（左键打开管理界面，右键菜单，含退出）\n");
  }
}

// The server on a thread of its own; its end goes to served_.
void serveHost::serve() {
  serving_ = std::thread([this, l = std::move(*listener_)]() mutable {
    Status s = srv_->Serve(std::move(l));
    served_.TrySend(s ? std::nullopt : std::optional<Error>(s.error()));
    events_.TrySend(hostEvent::Served);
  });
  listener_.reset();
}

void serveHost::banner() const {
  const library::StoreStats st = store_->Stats();
  std::string b;
  b += "[serve] cobblewisp P1 音效库管理端\n";
  b += Sprintf("[serve] 监听地址   : 127.0.0.1:%d（仅本机，不对外网开放）\n", port_);
  b += Sprintf("[serve] 管理界面   : %s\n", url_);
  b += Sprintf("[serve] API 前缀   : %sapi/\n", url_);
  b += Sprintf("[serve] 库文件     : %s\n", st.Path);
  b += Sprintf("[serve] 库名称     : %s\n", st.Name);
  b += Sprintf("[serve] 现有条目   : %d 个，样本 %d 个，文件 %.1f KiB\n", st.ItemCount, st.SampleCount,
               double(st.FileBytes) / 1024);
  b += Sprintf("[serve] 配置文件   : %s（来源 %s）\n", cfgPath_, cfgSource_);
  b += overlayBanner();
  b += serveRecallBanner(recall_.get(), cfg_);
  for (const auto& w : store_->Warnings())
    b += Sprintf("[serve] 警告       : %s%s\n", w.Item.empty() ? "" : "[" + w.Item + "] ", w.Message);
  b += "[serve] 停止服务   : Ctrl+C\n";
  say(b);
}

std::string serveHost::overlayBanner() const {
  if (!overlay_) return "[serve] 悬浮窗     : 未开启（加 --overlay 打开原生弹窗）\n";
  std::string b;
  if (auto r = overlay_.Rect()) {
    const int64_t size = cfg_.Overlay.Size > 0 ? cfg_.Overlay.Size : 96;
    b += Sprintf("[serve] 悬浮窗     : 已开启 %dx%d @ (%d,%d)，画布 %d×%d\n", r->Width, r->Height, r->X, r->Y,
                 std::max<int64_t>(1, cfg_.Overlay.MaxSimultaneous) * size + 12, size + 12);
  } else {
    b += "[serve] 悬浮窗     : 已开启\n";
  }
  if (auto [key, active] = overlay_.HotkeyRegistered(); !active)
    b += Sprintf("[serve] 悬浮窗热键 : %s 未注册（%s）\n", key, overlay_.HotkeyError());
  else
    b += Sprintf("[serve] 悬浮窗热键 : %s（%s）\n", key, activeHotkeyNote(overlay_));
  return b;
}

Status serveHost::Wait() {
  {
    std::lock_guard lk(exitMu);
    exitWake = [this] { events_.TrySend(hostEvent::Exit); };
  }
  ScopeExit unhook([] {
    std::lock_guard lk(exitMu);
    exitWake = nullptr;
  });
  while (!serveExit().Raised()) {
    hostEvent ev{};
    if (events_.RecvFor(std::chrono::minutes(1), ev) != Channel<hostEvent>::RecvStatus::Value) continue;
    if (ev != hostEvent::Served) break;
    if (auto ended = served_.TryRecv()) {
      if (*ended) return Fail(Errorf("HTTP 服务异常退出: %w", **ended));
      return {};
    }
  }
  // A further interrupt gets the default handling from here on.
  signals_.reset();
  say("\n[serve] 收到退出信号，正在关闭…\n");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kShutdownDeadline);
  Status st = srv_->Shutdown(ctx);
  cancel();
  if (!st) return Fail(Errorf("关闭 HTTP 服务失败: %w", st.error()));
  say(Sprintf("[serve] 已停止，库文件未受影响: %s\n", libPath_));
  return {};
}

serveHost::~serveHost() {
  // Whatever way out: the server stops before its thread is joined.
  if (serving_.joinable()) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kShutdownDeadline);
    (void)srv_->Shutdown(ctx);
    cancel();
    serving_.join();
  }
  // Reverse order of creation: the tray icon, the signal capture, the host
  // capture recorder (3 s) and the recall hotkey manager (2 s + 5 s), the
  // overlay (5 s).
  opener_ = std::jthread();
  closeTray(tray_);
  signals_.reset();
  if (recall_) recall_->release();
  if (overlay_) (void)overlay_.Close();
}

}  // namespace cw::cmd
