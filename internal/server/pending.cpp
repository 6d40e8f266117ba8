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

void handleCandidates(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET", "HEAD"}, "GET"); }
void handleRecall(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"GET", "HEAD"}, "GET"); }
void handleRecallTrigger(Server&, Resp& w, const Req& r) { notBuilt(w, r, {"POST"}, "POST"); }
void handleCandidate(Server&, Resp& w, const Req& r, const std::string&, const std::string& kind) {
  if (kind == "wav") return notBuilt(w, r, {"GET", "HEAD"}, "GET");
  notBuilt(w, r, {"DELETE"}, "DELETE");
}
void handlePromote(Server&, Resp& w, const Req& r, const std::string&) { notBuilt(w, r, {"POST"}, "POST"); }

}  // namespace cw::server
