// The multipart/form-data parser: the first line of the input is the
// boundary, the rest the body. Fed whole and fed in pieces of any size, it
// reports the same parts with the same bytes and the same outcome; the
// form built from the pieces holds what was reported.
#include <vector>

#include "fuzz_util.h"
#include "internal/http/form_builder.h"
#include "internal/http/multipart.h"

namespace {

using namespace cw;

struct recorder final : http::MultipartParser::Sink {
  std::vector<std::string> parts;  // head, then the bytes
  bool Part(std::string_view name, std::string_view fileName, std::string_view contentType) override {
    parts.push_back("part " + std::string(name) + "\n" + std::string(fileName) + "\n" + std::string(contentType));
    parts.emplace_back();
    return parts.size() < 2 * 64;
  }
  bool Data(std::string_view bytes) override {
    CW_FUZZ_CHECK(!parts.empty(), "data before any part");
    parts.back().append(bytes);
    return true;
  }
};

std::string outcome(const Status& fed, const Status& finished) {
  if (!fed) return "feed: " + fed.error().Text();
  return finished ? "ok" : "finish: " + finished.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos) return 0;
  auto boundary = http::MultipartParser::BoundaryOf(in.substr(0, eol));
  if (!boundary) return 0;
  const std::string_view body = in.substr(eol + 1);

  recorder whole;
  http::MultipartParser p1(*boundary, whole);
  Status fed1 = p1.Feed(body);
  Status fin1 = fed1 ? p1.Finish() : Status{};

  recorder cut;
  http::MultipartParser p2(*boundary, cut);
  fuzz::Pieces pieces(body, 4096);
  Status fed2;
  for (std::string_view rest = body; fed2 && !rest.empty();) {
    size_t n = std::min(rest.size(), pieces.Next());
    fed2 = p2.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  Status fin2 = fed2 ? p2.Finish() : Status{};
  CW_FUZZ_CHECK(outcome(fed1, fin1) == outcome(fed2, fin2), outcome(fed1, fin1) + " / " + outcome(fed2, fin2));
  CW_FUZZ_CHECK(whole.parts == cut.parts, "the parts depend on where the body was cut");

  // A form with a small memory budget (files spill to temporary files)
  // and a part limit, as the upload routes set them.
  http::BodyRule rule = http::BodyRule::Multipart(int64_t(1) << 20, [](std::string_view f) {
    return f == "small" ? int64_t(16) : int64_t(-1);
  });
  rule.MemoryBytes = 256;
  http::FormBuilder form(rule);
  http::MultipartParser p3(*boundary, form);
  if (p3.Feed(body)) (void)p3.Finish();
  auto built = form.Finish();
  int64_t held = 0;
  for (const auto& f : built->Files()) {
    auto read = f.Reader();
    std::string got;
    char buf[512];
    for (;;) {
      auto k = read(buf, sizeof buf);
      CW_FUZZ_CHECK(k, "reading a form file");
      if (*k == 0) break;
      got.append(buf, *k);
    }
    CW_FUZZ_CHECK(int64_t(got.size()) == f.Size(), "a form file holds other than its size");
    CW_FUZZ_CHECK(f.Name() != "small" || f.Size() <= 16, "a part kept more than its limit");
    CW_FUZZ_CHECK(!f.OverLimit() || (f.Size() == 0 && !f.OnDisk()), "a part over its limit kept bytes");
    held += f.Size();
  }
  CW_FUZZ_CHECK(held == form.Held(), "the form's count of held bytes is off");
  return 0;
}
