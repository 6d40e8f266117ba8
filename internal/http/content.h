// Serving bytes held in memory the way a static-content server does: byte
// ranges (one range: 206 with Content-Range; several: 206
// multipart/byteranges; none satisfiable: 416 with "bytes */N"),
// Last-Modified with If-Modified-Since (304), If-Range, and HEAD (the
// server sends the headers only).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace cw::http {

// Answers req with data. The caller sets Content-Type (and any other
// header) first; modTime, when given, is sent as Last-Modified and decides
// conditional requests. Shared bytes are sent without a copy.
void ServeContent(const Request& req, Response& resp, std::shared_ptr<const std::string> data,
                  std::optional<SysTime> modTime);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
// Parses a Range header against a representation of `size` bytes. An empty
// header gives no ranges. Errors: "invalid range", and
// "invalid range: failed to overlap" when no range lies inside the bytes.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// "Mon, 02 Jan 2006 15:04:05 GMT" (whole seconds, UTC).
std::string FormatHTTPDate(SysTime t);
// The three forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<SysTime> ParseHTTPDate(std::string_view s);

}  // namespace cw::http
