/*
 * Turns handler results into HTTP answers, and request bodies into values that handlers can use. A
 * JSON answer is rendered whole into a string before any header or body is set, so a value that
 * cannot be encoded can still become a 500. The error helpers choose a status from the error's
 * kind and pass through writeError, which itself uses writeJSON. On the way in, the body rules
 * built here carry the size limits and the 413 answer, while the read helpers work on the body or
 * form the request already holds.
 */
#include "internal/server/answers.h"

#include <algorithm>
#include <cstring>

#include "internal/app/library_lock.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/library/library.h"
#include "internal/library/pictures.h"
#include "internal/recall/store.h"
#include "internal/server/server.h"

namespace cw::server {

namespace {

void jsonHeaders(http::Response& w) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
}

}  // namespace

std::string encodeJSON(int& status, const JSONValue& value) {
  json::Writer j;
  value(j);
  auto text = j.Finish();
  if (!text) {
    status = 500;
    // Put together by hand, because the writer has just failed. A double quote in the reason would
    // end the JSON string early, so each one becomes a single quote.
    return "{\"error\":\"服务器内部错误：无法序列化响应（" + ReplaceAll(text.error().Text(), "\"", "'") + "）\"}\n";
  }
  std::string body;
  body.reserve(text->size() + 1);
  body.append(*text);
  body += '\n';
  return body;
}

void writeJSON(http::Response& w, int status, const JSONValue& value) {
  // Must run before Send: encodeJSON takes this local status by reference and may turn it into
  // 500.
  std::string body = encodeJSON(status, value);
  jsonHeaders(w);
  w.Send(status, std::move(body));
}

void writeJSONBytes(http::Response& w, int status, std::shared_ptr<const std::string> body) {
  jsonHeaders(w);
  w.SendShared(status, std::move(body));
}

void writeError(http::Response& w, int status, std::string_view text) {
  writeJSON(w, status, [&](json::Writer& j) { j.BeginObject().Field("error", text).EndObject(); });
}

void methodNotAllowed(http::Response& w, std::string_view allowed) {
  w.Header().Set("Allow", std::string(allowed));
  writeError(w, 405, "该接口不支持此方法（允许: " + std::string(allowed) + "）");
}

void writeStoreError(http::Response& w, const Error& err) {
  int status = 400;
  if (Is(err, library::ErrItemNotFound()) || Is(err, recall::ErrCandidateNotFound)) status = 404;
  else if (Is(err, library::ErrItemExists())) status = 409;
  writeError(w, status, err.Text());
}

void writeSaveError(http::Response& w, const Error& err) {
  const bool refused =
      Is(err, library::ErrLibraryReplaced()) || Is(err, library::ErrSaveRefused()) || Is(err, app::ErrLibraryBusy());
  writeError(w, refused ? 409 : 500, "写库失败: " + err.Text());
}

Status readJSON(std::string_view body, bool emptyOK, const std::function<Status(json::Decoder&)>& decode) {
  // Success without calling decode, so the caller's target keeps the values it was given
  // beforehand.
  if (emptyOK && TrimSpace(body).empty()) return {};
  auto doc = json::Parse(body);
  if (!doc) return Fail("JSON 解析失败: " + doc.error().Text());
  json::Decoder d(*doc);
  if (auto st = decode(d); !st) return Fail("JSON 解析失败: " + st.error().Text());
  // Asked separately from decode's own status, so a callback that returns success without looking
  // at the decoder still fails here.
  if (!d.Ok()) return Fail("JSON 解析失败: " + d.error().Text());
  return {};
}

std::string overLimitText(int64_t limit) { return Sprintf("文件超过上限 %d 字节", limit); }

http::BodyRule refusingOver(http::BodyRule rule, std::string text) {
  // The closure owns its text, since the rule is used long after this call has returned.
  rule.TooLarge = [text = std::move(text)](http::Response& w) { writeError(w, 413, text); };
  return rule;
}

http::BodyRule jsonBody(int64_t limit) {
  return refusingOver(http::BodyRule::Raw(limit), "读取请求体失败: " + overLimitText(limit));
}

http::BodyRule formBody(int64_t limit, std::function<int64_t(std::string_view field)> partLimit) {
  http::BodyRule rule = http::BodyRule::Multipart(limit, std::move(partLimit));
  // The larger of the two wins, so a limit above kFormReadLimit is not cut down to it; the refusal
  // text names this figure, not the limit.
  rule.ReadLimit = std::max(limit, kFormReadLimit);
  return refusingOver(std::move(rule),
                      Sprintf("无法解析 multipart 表单: request body larger than %d bytes", rule.ReadLimit));
}

Result<std::string> readBody(const http::Request& r, int64_t limit) {
  // A body of exactly limit bytes passes.
  if (int64_t(r.Body().size()) > limit) return Fail(overLimitText(limit));
  return r.Body();
}

// Gives an empty string when neither place has the field, so an absent field and a blank one look
// the same to the caller.
std::string formValue(const http::Request& r, std::string_view name) {
  if (auto q = r.Query(name)) return *q;
  if (const http::Form* f = r.Form())
    if (auto v = f->Value(name)) return *v;
  return {};
}

// Unlike formValue, this does not look at the URL query.
std::vector<std::string> formValues(const http::Request& r, std::string_view name) {
  if (const http::Form* f = r.Form()) return f->Values(name);
  return {};
}

std::optional<Error> formError(const http::Request& r) {
  const http::Form* f = r.Form();
  if (!f) return Error("无法解析 multipart 表单: request Content-Type isn't multipart/form-data");
  if (f->Err()) return Errorf("无法解析 multipart 表单: %w", *f->Err());
  return std::nullopt;
}

const http::FormFile* formFile(const http::Request& r, std::string_view name) {
  const http::Form* f = r.Form();
  return f ? f->File(name) : nullptr;
}

// Both separators count, whatever system the client runs on. Trailing ones go first, so "a/b.wav/"
// gives "b.wav" and not an empty name; "C:\x\a.wav" gives "a.wav". A name made only of separators
// ends up empty.
std::string uploadFileName(const http::FormFile& f) {
  std::string_view n = f.FileName();
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.remove_suffix(1);
  size_t cut = n.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? n : n.substr(cut + 1));
}

Result<std::string> readFormFile(const http::FormFile& f, int64_t limit) {
  // A part over its field's limit was dropped while it arrived: refused in
  // the words of the bounded read, without reading anything.
  if (f.OverLimit()) return Fail(overLimitText(limit));
  return library::ReadAllLimited(f.Reader(), limit);
}

}  // namespace cw::server
