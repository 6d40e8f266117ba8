// The conventions every handler follows: JSON answers and errors, the
// refusal of a wrong method, the status of a store error, and reading JSON
// and multipart request bodies.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/http/server.h"

namespace cw::server {

using JSONValue = std::function<void(json::Writer&)>;

// Compact JSON and one newline, with Content-Type
// "application/json; charset=utf-8" and Cache-Control "no-store"; a value
// that cannot be encoded answers 500 with a fixed text and the reason.
void writeJSON(http::Response& w, int status, const JSONValue& value);
// The body writeJSON sends for value; status becomes 500 when it cannot be encoded.
std::string encodeJSON(int& status, const JSONValue& value);
// A body made by encodeJSON, shared (sent without a copy).
void writeJSONBytes(http::Response& w, int status, std::shared_ptr<const std::string> body);
template <class T>
  requires requires(const T& v, json::Writer& j) { v.WriteJSON(j); }
void writeJSON(http::Response& w, int status, const T& v) {
  writeJSON(w, status, [&](json::Writer& j) { v.WriteJSON(j); });
}
// {"error": text}
void writeError(http::Response& w, int status, std::string_view text);
// 405 with Allow and {"error": "该接口不支持此方法（允许: <allowed>）"}.
void methodNotAllowed(http::Response& w, std::string_view allowed);
// {"error": the error's text}: 404 for "条目不存在" and "候选项不存在",
// 409 for "条目已存在", 400 otherwise.
void writeStoreError(http::Response& w, const Error& err);
// {"error": "写库失败: " and the error's text} for a library save that
// failed: 409 when it was refused before anything was written (another
// program replaced the library file, another process holds or held the
// library, the file is another user's, the lock file is no longer sound;
// the text says why and what to do), 500 otherwise.
void writeSaveError(http::Response& w, const Error& err);

// Reads a JSON request body into a decoder's target: "JSON 解析失败: " and
// the reader's reason on broken JSON or a wrong type. A body of white space
// only counts as empty when emptyOK (decode is then not called).
Status readJSON(std::string_view body, bool emptyOK, const std::function<Status(json::Decoder&)>& decode);

// The bounded read's words for more than limit bytes, "文件超过上限 %d 字节"
// (the library's own).
std::string overLimitText(int64_t limit);
// A route's body rule with its answer to a body over it: 413 and
// {"error": text}.
http::BodyRule refusingOver(http::BodyRule rule, std::string text);
// The rule of a JSON document of at most limit bytes; a larger one is
// refused with "读取请求体失败: " and the bounded read's words.
http::BodyRule jsonBody(int64_t limit);
// The rule of a multipart form keeping at most limit bytes (files over their
// field's limit dropped), read up to kFormReadLimit; a larger body is
// refused with the form's words, "无法解析 multipart 表单: request body larger
// than %d bytes".
http::BodyRule formBody(int64_t limit, std::function<int64_t(std::string_view field)> partLimit);

// The raw body (a route with BodyRule::Raw(limit)); a larger one fails as
// the library's bounded read does.
Result<std::string> readBody(const http::Request& r, int64_t limit);

// The first value of a text field: the URL query before the form's body.
std::string formValue(const http::Request& r, std::string_view name);
// Every value of a field of the multipart body.
std::vector<std::string> formValues(const http::Request& r, std::string_view name);
// The form's failure as "无法解析 multipart 表单: <reason>", or nothing.
std::optional<Error> formError(const http::Request& r);
// The first file of that name, or nullptr.
const http::FormFile* formFile(const http::Request& r, std::string_view name);
// The file name as sent, reduced to its last path element.
std::string uploadFileName(const http::FormFile& f);
// Reads a form file, at most limit bytes ("文件超过上限 %d 字节" beyond).
Result<std::string> readFormFile(const http::FormFile& f, int64_t limit);

}  // namespace cw::server
