// Routes whose handlers come with later work: the route table already
// holds them, so a wrong method gets its 405 and Allow text, and an allowed
// one a clear 501.
#include <initializer_list>
#include <string_view>

#include "internal/server/answers.h"
#include "internal/server/handlers.h"

namespace cw::server {
namespace {

void notBuilt(Resp& w, const Req& r, std::initializer_list<std::string_view> methods, std::string_view allow) {
  for (std::string_view m : methods)
    if (r.Method() == m) return writeError(w, 501, "接口 " + r.Path() + " 在这个版本中还没有实现");
  methodNotAllowed(w, allow);
}

}  // namespace

void handleLive(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET", "HEAD"}, "GET"); }
void handleLiveStart(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST"}, "POST"); }
void handleLiveStop(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST"}, "POST"); }
void handleLiveDevices(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET", "HEAD"}, "GET"); }
void handleLiveStream(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET"}, "GET"); }
void handleConfig(Server&, Resp& w, const Req& r) {
  notBuilt(w, r, {"GET", "HEAD", "PATCH", "PUT", "POST"}, "GET, PATCH");
}
void handleOverlay(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET", "HEAD"}, "GET"); }
void handleOverlayPreview(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST"}, "POST"); }
void handleOverlayVisible(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST", "PATCH"}, "POST"); }
void handleMatch(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST"}, "POST"); }

}  // namespace cw::server
