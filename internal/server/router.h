// The request handler of the management server: the Host, Origin and
// fetch-site checks, the page files, the /api router with the whole route
// table, the body rule of each route and the request log. Module-internal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/http/server.h"

namespace cw::server {

class Server;

std::shared_ptr<http::Handler> newRouter(Server* srv);
// The fields of every answer, the HTTP layer's own included: no type
// sniffing, and no reading by pages of other origins (the page is of this
// origin).
http::Headers answerHeaders();
// "[http] %s %s -> %d (%d B, %s)" after every request that reached the
// handler; "未应答" in place of the status when none was given, and how the
// exchange ended after it when its answer did not go out whole (such as
// " 客户端已断开").
void logRequest(Server& s, const http::Completion& c);

// The routes of the /api router.
struct apiRoute {
  enum class Kind {
    None,
    Library, Live, LiveStart, LiveStop, LiveDevices, LiveStream, Config, Overlay, OverlayPreview, OverlayVisible,
    Match, Candidates, Recall, RecallTrigger, Items, Identity,
    Candidate,  // candidates/{id} (sub "wav" for {id}.wav)
    Promote,    // candidates/{id}/promote
    Item,       // items/{id}
    Icon,       // items/{id}/icon.png
    HintIcon,   // items/{id}/hints/{n}/icon.png
    Sample,     // items/{id}/samples/{n} and items/{id}/samples (n empty)
  };
  Kind kind = Kind::None;
  std::string id, n, sub;
};
// The route of a request path ("/api/items/x"); Kind::None when none matches.
apiRoute matchAPI(std::string_view path);

}  // namespace cw::server
