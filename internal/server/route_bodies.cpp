#include "internal/server/route_bodies.h"

#include "internal/base/strings.h"
#include "internal/server/server.h"

namespace cw::server {
namespace {

constexpr int64_t kFormHeadroom = int64_t(1) << 20;  // part headers and text fields beside the recording

}  // namespace

http::BodyRule liveStartBody() { return http::BodyRule::Raw(kJSONLimit); }
http::BodyRule configPatchBody() { return http::BodyRule::Raw(kJSONLimit); }
http::BodyRule overlayBody() { return http::BodyRule::Raw(kSmallJSONLimit); }

http::BodyRule matchBody(const http::Request& head) {
  if (!HasPrefix(head.ContentType(), "multipart/form-data")) return http::BodyRule::Raw(kAudioLimit);
  // Only the recording is read; other file parts keep nothing worth holding.
  return http::BodyRule::Multipart(kAudioLimit + kFormHeadroom,
                                   [](std::string_view field) { return field == "audio" ? kAudioLimit : 0; });
}

}  // namespace cw::server
