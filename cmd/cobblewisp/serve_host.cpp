#include "cmd/cobblewisp/serve_host.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "cmd/cobblewisp/dispatch.h"
#include "cmd/cobblewisp/library_path.h"
#include "cmd/cobblewisp/params.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/path.h"

namespace cw::cmd {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr auto kOpenDelay = std::chrono::milliseconds(250);

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void requestServeExit() { serveExit().Raise(); }

Status serveHost::Start() {
  // Settings.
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

  // The library with its feature parameters.
  auto lib = resolveLibraryPath(opt_.Library);
  if (!lib) return Fail(lib.error());
  libPath_ = *lib;
  params_ = dspParamsFor(cfg_.Noise);
  auto store = library::Open(libPath_);
  if (!store) return Fail(Errorf("打开音效库失败: %w", store.error()));
  store_ = *store;

  logger_ = StdErrLogger();

  server::ServerOptions so;
  so.Store = store_;
  so.Logger = logger_;
  so.Config = cfg_;
  so.ConfigPath = cfgPath_;
  so.Params = params_;
  srv_ = server::Server::New(std::move(so));

  if (opt_.Overlay) return Fail(Errorf("创建悬浮窗失败: %w", Error("悬浮窗在这个版本中还没有实现")));
  auto recall = serveRecall::start(cfg_, opt_.Quiet, libPath_, params_, *srv_, logger_);
  if (!recall) return Fail(recall.error());
  recall_ = *recall;

  auto l = srv_->Listen(opt_.Port, opt_.StrictPort);
  if (!l) return Fail(l.error());
  port_ = l->Port();
  listener_ = std::move(*l);
  url_ = Sprintf("http://127.0.0.1:%d/", port_);

  if (!opt_.Quiet) banner();

  if (opt_.Open) {
    opener_ = std::jthread([url = url_, logger = logger_](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait_for(lk, st, kOpenDelay, [] { return false; });
      if (st.stop_requested()) return;
      if (auto s = openURL(url); !s) logger->Printf("[serve] 无法自动打开浏览器: %v（请手动访问 %s）", s.error(), url);
    });
  }

  signals_ = std::make_unique<signalCapture>([this] { events_.TrySend(1); });

  if (opt_.Tray) logger_->Printf("[serve] 托盘图标未能创建：%v", Error("托盘图标在这个版本中还没有实现"));

  serving_ = std::thread([this, l = std::move(*listener_)]() mutable {
    Status s = srv_->Serve(std::move(l));
    served_.TrySend(s ? std::nullopt : std::optional<Error>(s.error()));
  });
  listener_.reset();
  return {};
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
  b += "[serve] 悬浮窗     : 未开启（加 --overlay 打开原生弹窗）\n";
  b += serveRecallBanner(recall_.get(), cfg_);
  for (const auto& w : store_->Warnings())
    b += Sprintf("[serve] 警告       : %s%s\n", w.Item.empty() ? "" : "[" + w.Item + "] ", w.Message);
  b += "[serve] 停止服务   : Ctrl+C\n";
  say(b);
}

Status serveHost::Wait() {
  for (;;) {
    if (auto ended = served_.TryRecv()) {
      if (*ended) return Fail(Errorf("HTTP 服务异常退出: %w", **ended));
      return {};
    }
    int ev = 0;
    if (events_.RecvFor(std::chrono::milliseconds(100), ev) == Channel<int>::RecvStatus::Value ||
        serveExit().Raised())
      break;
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
  // Reverse order of creation: the tray icon (when it exists), the signal
  // capture, the host capture recorder and the recall hotkey manager, the
  // overlay.
  opener_ = std::jthread();
  signals_.reset();
  if (recall_) recall_->release();
}

}  // namespace cw::cmd
