// How the live, match, settings and overlay routes take their request
// bodies. Module-internal.
#pragma once

#include "internal/http/request.h"
#include "internal/http/server.h"

namespace cw::server {

// The body rule of one of these routes, or nothing (Discard) for the rest.
http::BodyRule liveStartBody();
http::BodyRule configPatchBody();
http::BodyRule overlayBody();  // the visibility switch and the preview
// Multipart when the request says so, else the raw recording.
http::BodyRule matchBody(const http::Request& head);

}  // namespace cw::server
