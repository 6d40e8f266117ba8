#include "internal/server/route_bodies.h"

#include "internal/base/strings.h"
#include "internal/server/answers.h"
#include "internal/server/server.h"

namespace cw::server {

http::BodyRule liveStartBody() { return jsonBody(kJSONLimit); }
http::BodyRule configPatchBody() { return jsonBody(kJSONLimit); }
http::BodyRule overlayBody() { return http::BodyRule::Raw(kSmallJSONLimit); }

http::BodyRule matchBody(const http::Request& head) {
  if (!HasPrefix(head.ContentType(), "multipart/form-data"))
    return refusingOver(http::BodyRule::Raw(kAudioLimit), "音频读取失败: " + overLimitText(kAudioLimit));
  // Only the recording is read; other file parts are dropped as they arrive.
  return formBody(kAudioLimit + kFormSlack, [](std::string_view field) { return field == "audio" ? kAudioLimit : 0; });
}

}  // namespace cw::server
