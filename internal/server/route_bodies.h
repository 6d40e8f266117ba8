// How the live, match, settings and overlay routes take their request
// bodies, and the bounded read of a raw body. Module-internal.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/http/request.h"
#include "internal/http/server.h"

namespace cw::server {

// The body rule of one of these routes, or nothing (Discard) for the rest.
http::BodyRule liveStartBody();
http::BodyRule configPatchBody();
http::BodyRule overlayBody();  // the visibility switch and the preview
// Multipart when the request says so, else the raw recording.
http::BodyRule matchBody(const http::Request& head);

// The raw body, or "文件超过上限 %d 字节" when more than limit bytes came.
Result<std::string> readBodyLimited(const http::Request& r, int64_t limit);

}  // namespace cw::server
