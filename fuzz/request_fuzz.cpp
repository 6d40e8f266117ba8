// What our own code parses of a request: the check of a head before the
// HTTP library reads it (the input as a connection's first bytes), the
// target's path and query, the API route of the path, how the body is
// delimited, the Range and date headers and the answer built from them for
// bytes in memory. Input: the method, the target and header lines ("Name:
// value"), one per line.
#include <memory>

#include "fuzz_util.h"
#include "internal/http/content.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/server/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cw;
  std::string_view in = fuzz::Bytes(data, size);

  // The same bytes as the first bytes of a connection: a head is judged by
  // its own bytes alone, and one taken whole is one the layers above can
  // frame.
  {
    using V = http::HeadCheck::Verdict;
    const http::HeadCheck h = http::CheckHead(in);
    CW_FUZZ_CHECK(h.verdict != V::Incomplete || in.size() <= http::kHeadBytes, "a head past the limit waited for");
    if (h.verdict == V::Refused) {
      const int st = h.Status;
      CW_FUZZ_CHECK(st == 400 || st == 413 || st == 414 || st == 431 || st == 505, "status " + std::to_string(st));
    }
    if (h.verdict == V::Whole) {
      CW_FUZZ_CHECK(h.Size <= in.size() && in.substr(0, h.Size).ends_with("\r\n\r\n"), "a head's end misplaced");
      const http::HeadCheck again = http::CheckHead(in.substr(0, h.Size));
      CW_FUZZ_CHECK(again.verdict == V::Whole && again.Size == h.Size, "a head judged by the bytes after it");
      const http::Framing framing = http::FramingOf(h.Head);
      CW_FUZZ_CHECK(framing.kind != http::Framing::Kind::Invalid, "a head whose body's end is in doubt");
      CW_FUZZ_CHECK(h.Body.kind == framing.kind && h.Body.Length == framing.Length, "a body framed unlike its head");
      CW_FUZZ_CHECK(h.Head.Header().Values("Host").size() <= 1, "a head with two Hosts");
      CW_FUZZ_CHECK(h.Head.Version() == "HTTP/1.1" || h.Head.Version() == "HTTP/1.0", "version " + h.Head.Version());
    }
  }
  auto line = [&in]() {
    size_t eol = in.find('\n');
    std::string_view l = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view{} : in.substr(eol + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return std::string(l);
  };
  std::string method = line(), target = line();
  http::Headers headers;
  while (!in.empty()) {
    std::string h = line();
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    size_t v = h.find_first_not_of(' ', colon + 1);
    headers.Add(h.substr(0, colon), v == std::string::npos ? std::string() : h.substr(v));
  }
  http::Request req(method, target, headers);
  (void)req.Query("id"), (void)req.QueryValues("seconds");
  server::apiRoute route = server::matchAPI(req.Path());
  CW_FUZZ_CHECK(route.kind == server::apiRoute::Kind::None || req.Path().starts_with("/api/"), "a route outside /api/");

  const http::Framing framing = http::FramingOf(req);
  const bool length = req.Header().Has("Content-Length"), coding = req.Header().Has("Transfer-Encoding");
  using FK = http::Framing::Kind;
  CW_FUZZ_CHECK(!(length && coding) || framing.kind == FK::Invalid, "a length beside a transfer coding taken");
  CW_FUZZ_CHECK(framing.kind != FK::Length || (length && framing.Length >= 0), "a length nobody sent");
  CW_FUZZ_CHECK(framing.kind != FK::Chunked || req.Header().Values("Transfer-Encoding").size() == 1,
                "chunked taken from several codings");
  CW_FUZZ_CHECK(framing.kind != FK::None || (!length && !coding), "a body's framing passed over");

  (void)http::ParseHTTPDate(req.Header().Get("If-Modified-Since"));
  static const auto bytes = std::make_shared<const std::string>(std::string(1000, 'x') + "end");
  const int64_t n = int64_t(bytes->size());
  for (int64_t size : {int64_t(0), int64_t(1), n, int64_t(1) << 40}) {
    auto ranges = http::ParseRange(req.Header().Get("Range"), size);
    if (!ranges) continue;
    for (const auto& r : *ranges)
      CW_FUZZ_CHECK(r.start >= 0 && r.length > 0 && r.start + r.length <= size && r.start + r.length > r.start,
                    "a range outside the representation");
  }
  http::Response resp;
  resp.Header().Set("Content-Type", "audio/wav");
  http::ServeContent(req, resp, bytes, SysTime(std::chrono::seconds(1700000000)));
  const int status = resp.Status();
  CW_FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 416, "status " + std::to_string(status));
  if (status == 206 && resp.Kind() == http::Response::BodyKind::Shared) {
    std::string_view body = resp.Body();
    CW_FUZZ_CHECK(body.data() >= bytes->data() && body.data() + body.size() <= bytes->data() + bytes->size(),
                  "a partial answer outside the bytes");
  }
  (void)resp.BodySize();
  return 0;
}
