#include "internal/server/router.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/content.h"
#include "internal/server/answers.h"
#include "internal/server/handlers.h"
#include "internal/server/route_bodies.h"
#include "internal/server/static_files.h"

namespace cw::server {
namespace {

// The page may load only its own script, style and pictures.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

bool isRead(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The routes that serve the library's content: its listing, items,
// recordings and pictures.
bool servesLibrary(std::string_view path) {
  using K = apiRoute::Kind;
  switch (matchAPI(path).kind) {
    case K::Library: case K::Items: case K::Item: case K::Icon: case K::HintIcon: case K::Sample: return true;
    default: return false;
  }
}

// The Host forms that name this server: the loopback names and the bind
// address, each with the served port (bare only on port 80).
bool hostIsOurs(const Server& s, std::string_view host) {
  const int port = s.servedPort();
  std::string bindName = s.bind().find(':') != std::string::npos ? "[" + s.bind() + "]" : s.bind();
  for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), bindName}) {
    if (port == 0) {
      if (EqualFold(host, name) || HasPrefix(ToLower(host), ToLower(name) + ":")) return true;
      continue;
    }
    if (EqualFold(host, name + ":" + std::to_string(port))) return true;
    if (port == 80 && EqualFold(host, name)) return true;
  }
  return false;
}

// A change request with more than one Origin field: the check below would
// judge only one of them, so the request is refused as HTTP/1.1 refuses two
// Host fields.
bool manyOrigins(const http::Request& r) { return !isRead(r.Method()) && r.Header().Values("Origin").size() > 1; }

// Why the request is refused (another site's page or a rebound name), or nothing.
std::optional<std::string> refusal(const Server& s, const http::Request& r) {
  std::string host = r.Header().Get("Host");
  if (!hostIsOurs(s, host)) return Sprintf("拒绝访问：Host %q 不是本机管理端的地址", host);
  if (!isRead(r.Method()) && r.Header().Has("Origin")) {
    std::string origin = r.Header().Get("Origin");
    if (!HasPrefix(ToLower(origin), "http://") || !hostIsOurs(s, std::string_view(origin).substr(7)))
      return Sprintf("拒绝跨站请求：Origin %q 不是本管理端的来源", origin);
  }
  // What a browser marks as coming from a page of another origin, "same-site"
  // included: on a loopback address that is every other program's port.
  if (r.Header().Has("Sec-Fetch-Site") && servesLibrary(r.Path())) {
    std::string site = ToLower(TrimSpace(r.Header().Get("Sec-Fetch-Site")));
    if (site != "same-origin" && site != "none")
      return Sprintf("拒绝跨站读取：Sec-Fetch-Site %q 不是本管理端页面的请求", r.Header().Get("Sec-Fetch-Site"));
  }
  return std::nullopt;
}

void pageHeaders(http::Response& w, std::string_view type) {
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Content-Security-Policy", kPagePolicy);
}

void staticFileHandler(http::Response& w, const http::Request& r, std::string_view name, std::string_view type) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return writeError(w, 405, "只支持 GET/HEAD");
  auto data = staticFile(name);
  if (!data) return writeError(w, 500, "内嵌静态资源缺失: " + std::string(name));
  pageHeaders(w, type);
  http::ServeContent(r, w, std::move(data), std::nullopt);
}

void serveIndex(http::Response& w) {
  auto data = staticFile("static/index.html");
  if (!data) return writeError(w, 500, "内嵌 index.html 缺失");
  pageHeaders(w, "text/html; charset=utf-8");
  w.SendShared(200, std::move(data));
}

void api(Server& s, http::Response& w, const http::Request& r) {
  apiRoute rt = matchAPI(r.Path());
  using K = apiRoute::Kind;
  const std::string& m = r.Method();
  switch (rt.kind) {
    case K::None:
      if (std::string_view(r.Path()).substr(4).find_first_not_of('/') == std::string_view::npos)
        return writeError(w, 404, "未知接口 /api/");
      return writeError(w, 404, "未知接口 " + r.Path());
    case K::Library: return handleLibrary(s, w, r);
    case K::Live: return handleLive(s, w, r);
    case K::LiveStart: return handleLiveStart(s, w, r);
    case K::LiveStop: return handleLiveStop(s, w, r);
    case K::LiveDevices: return handleLiveDevices(s, w, r);
    case K::LiveStream: return handleLiveStream(s, w, r);
    case K::Config: return handleConfig(s, w, r);
    case K::Overlay: return handleOverlay(s, w, r);
    case K::OverlayPreview: return handleOverlayPreview(s, w, r);
    case K::OverlayVisible: return handleOverlayVisible(s, w, r);
    case K::Match: return handleMatch(s, w, r);
    case K::Candidates: return handleCandidates(s, w, r);
    case K::Recall: return handleRecall(s, w, r);
    case K::RecallTrigger: return handleRecallTrigger(s, w, r);
    case K::Items:
      if (m == "GET" || m == "HEAD") return handleLibrary(s, w, r);
      if (m == "POST") return handleCreateItem(s, w, r);
      return methodNotAllowed(w, "GET, POST");
    case K::Identity: return handleIdentity(s, w, r);
    case K::Candidate: return handleCandidate(s, w, r, rt.id, rt.sub);
    case K::Promote: return handleCandidate(s, w, r, rt.id, rt.sub);
    case K::Item: return handleItem(s, w, r, rt.id);
    case K::Icon: return handleIcon(s, w, r, rt.id);
    case K::HintIcon: return handleHintIcon(s, w, r, rt.id, rt.n);
    case K::Sample: return handleSample(s, w, r, rt.id, rt.n);
  }
}

class router final : public http::Handler {
 public:
  explicit router(Server* s) : s_(s) {}

  http::BodyRule Body(const http::Request& head) override {
    // A refused request is answered before any of its body is read.
    if (auto answer = refusalAnswer(head)) return http::BodyRule::Refuse(std::move(answer));
    http::BodyRule rule = routeBody(head);
    // A route without words of its own for a body too large gets these.
    if (!rule.TooLarge) rule = refusingOver(std::move(rule), Sprintf("请求体超过上限 %d 字节", rule.MostRead()));
    return rule;
  }

  void Serve(http::Request& r, http::Response& w) override {
    if (auto answer = refusalAnswer(r)) return answer(w);
    const std::string& p = r.Path();
    if (p == "/style.css") return staticFileHandler(w, r, "static/style.css", "text/css; charset=utf-8");
    if (p == "/app.js") return staticFileHandler(w, r, "static/app.js", "application/javascript; charset=utf-8");
    if (p == "/index.html") return staticFileHandler(w, r, "static/index.html", "text/html; charset=utf-8");
    // root
    if (p == "/" || p.empty()) return serveIndex(w);
    if (p.size() >= 5 && HasPrefix(p, "/api/")) return api(*s_, w, r);
    http::PlainError(w, 404, "404 page not found");
  }

 private:
  // The answer to a request refused for its Origin fields, Host, Origin or
  // fetch site; null when it is not refused.
  std::function<void(http::Response&)> refusalAnswer(const http::Request& r) {
    if (manyOrigins(r))
      return [](http::Response& w) {
        http::PlainError(w, 400, "Bad Request");
        w.Header().Set("Connection", "close");
      };
    if (auto why = refusal(*s_, r)) return [why = *why](http::Response& w) { writeError(w, 403, why); };
    return nullptr;
  }

  // How the route takes its body.
  http::BodyRule routeBody(const http::Request& head) {
    apiRoute rt = matchAPI(head.Path());
    const std::string& m = head.Method();
    using K = apiRoute::Kind;
    if (rt.kind == K::Items && m == "POST") return createItemBody();
    if (rt.kind == K::Item && (m == "PUT" || m == "PATCH")) return patchItemBody(head);
    if (rt.kind == K::LiveStart && m == "POST") return liveStartBody();
    if (rt.kind == K::Config && (m == "PATCH" || m == "PUT" || m == "POST")) return configPatchBody();
    if ((rt.kind == K::OverlayVisible && (m == "POST" || m == "PATCH")) || (rt.kind == K::OverlayPreview && m == "POST"))
      return overlayBody();
    if (rt.kind == K::Match && m == "POST") return matchBody(head);
    // A sample for an item that does not exist is refused before its body is read.
    if (rt.kind == K::Sample && TrimSpace(rt.n).empty() && m == "POST" && s_->store().Get(rt.id))
      return addSampleBody();
    if (rt.kind == K::Promote && m == "POST") return promoteBody(*s_, head, rt.id);
    if (rt.kind == K::RecallTrigger && m == "POST") return recallTriggerBody();
    return {};
  }

  Server* s_;
};

}  // namespace

apiRoute matchAPI(std::string_view path) {
  using K = apiRoute::Kind;
  apiRoute rt;
  if (path.size() < 5 || !HasPrefix(path, "/api/")) return rt;
  std::string_view rest = path.substr(4);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return rt;
  static const std::pair<std::string_view, K> exact[] = {
      {"library", K::Library},         {"live", K::Live},
      {"live/start", K::LiveStart},    {"live/stop", K::LiveStop},
      {"live/devices", K::LiveDevices}, {"live/stream", K::LiveStream},
      {"config", K::Config},           {"overlay", K::Overlay},
      {"overlay/preview", K::OverlayPreview}, {"overlay/visible", K::OverlayVisible},
      {"match", K::Match},             {"candidates", K::Candidates},
      {"recall", K::Recall},           {"recall/trigger", K::RecallTrigger},
      {"items", K::Items},             {"identity", K::Identity},
  };
  for (const auto& [p, k] : exact)
    if (rest == p) {
      rt.kind = k;
      return rt;
    }
  std::vector<std::string> seg = Split(rest, "/");
  const size_t n = seg.size();
  if (n == 2 && seg[0] == "candidates") {
    rt = {K::Candidate, seg[1], "", HasSuffix(seg[1], ".wav") ? "wav" : ""};
  } else if (n == 3 && seg[0] == "candidates" && seg[2] == "promote") {
    rt = {K::Promote, seg[1], "", "promote"};
  } else if (n == 2 && seg[0] == "items") {
    rt = {K::Item, seg[1], "", ""};
  } else if (n == 3 && seg[0] == "items" && seg[2] == "icon.png") {
    rt = {K::Icon, seg[1], "", ""};
  } else if (n == 5 && seg[0] == "items" && seg[2] == "hints" && seg[4] == "icon.png") {
    rt = {K::HintIcon, seg[1], seg[3], ""};
  } else if (n == 4 && seg[0] == "items" && seg[2] == "samples") {
    rt = {K::Sample, seg[1], seg[3], ""};
  } else if (n == 3 && seg[0] == "items" && seg[2] == "samples") {
    rt = {K::Sample, seg[1], "", ""};
  }
  return rt;
}

std::shared_ptr<http::Handler> newRouter(Server* srv) { return std::make_shared<router>(srv); }

http::Headers answerHeaders() {
  http::Headers h;
  h.Add("X-Content-Type-Options", "nosniff");
  h.Add("Cross-Origin-Resource-Policy", "same-origin");
  return h;
}

void logRequest(Server& s, const http::Completion& c) {
  if (c.Method.empty()) return;  // never reached the handler
  const int64_t ms = std::llround(double(c.Elapsed.ns) / 1e6);
  // The status when an answer was given, and how the exchange ended when
  // its answer did not go out whole.
  const std::string status = c.Status == 0 ? std::string("未应答") : std::to_string(c.Status);
  std::string end;
  switch (c.Ended) {
    case http::Outcome::Sent: break;
    case http::Outcome::ClientGone: end = " 客户端已断开"; break;
    case http::Outcome::TimedOut: end = " 超时断开"; break;
    case http::Outcome::Stopped: end = " 服务停止时断开"; break;
    case http::Outcome::Failed: end = " 连接出错中断"; break;
  }
  s.logger().Printf("[http] %s %s -> %s (%d B, %s)%s", c.Method, c.Target, status, c.Bytes, Duration(ms * 1000000),
                    end);
}

}  // namespace cw::server
