// One HTTP request as a handler sees it: method, target, headers, query and
// the body in the form the route asked for (raw bytes up to a limit, or a
// multipart form whose large files lie in temporary files).
//
// Threading: a Request belongs to the connection thread that serves it.
// Ownership: the server owns it; a form's temporary files are closed (and,
// being unlinked from the start, gone) as soon as the handler returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace cw::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;  // the first value, or ""
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A file part of a multipart form. Its bytes lie in memory or, beyond the
// form's memory budget, in an unlinked temporary file. A part larger than
// its field's limit keeps nothing and says so (OverLimit): its bytes were
// dropped while they arrived.
class FormFile {
 public:
  FormFile(FormFile&&) noexcept = default;
  FormFile& operator=(FormFile&&) noexcept = default;

  const std::string& Name() const { return name_; }
  const std::string& FileName() const { return fileName_; }  // as sent (paths not stripped)
  const std::string& ContentType() const { return contentType_; }
  int64_t Size() const { return size_; }  // bytes kept
  bool OnDisk() const { return fd_.Valid(); }
  bool OverLimit() const { return overLimit_; }
  // A reader from the first byte: fills up to n bytes and returns how many,
  // 0 at the end. Valid while the form lives.
  std::function<Result<size_t>(char* buf, size_t n)> Reader() const;

 private:
  friend class FormBuilder;
  FormFile() = default;
  std::string name_, fileName_, contentType_;
  std::string mem_;
  UniqueFd fd_;
  int64_t size_ = 0;
  bool overLimit_ = false;
};

// A parsed multipart form: text values and files by field name, in order.
class Form {
 public:
  // The failure of the parse (a truncated or malformed body, a body over
  // the route's limit, a request that is not multipart), or nothing.
  const std::optional<Error>& Err() const { return err_; }
  std::vector<std::string> Values(std::string_view name) const;
  std::optional<std::string> Value(std::string_view name) const;  // the first value
  const FormFile* File(std::string_view name) const;             // the first file
  const std::vector<FormFile>& Files() const { return files_; }

 private:
  friend class FormBuilder;
  std::optional<Error> err_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FormFile> files_;
};

class Request {
 public:
  // For tests and for the server: method and target as sent ("/a%20b?x=1").
  Request(std::string method, std::string target, Headers headers = {}, std::string version = "HTTP/1.1");

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }  // path and query as sent
  const std::string& Path() const { return path_; }      // percent-decoded, not normalised
  const std::string& Version() const { return version_; }
  const Headers& Header() const { return headers_; }
  std::string ContentType() const { return headers_.Get("Content-Type"); }

  // Query values ("+" and %XX decoded), in order.
  std::optional<std::string> Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;

  // The raw body (BodyRule::Raw), whole: a larger one is never served.
  const std::string& Body() const { return body_; }
  // The multipart form (BodyRule::Multipart), or nullptr for other rules.
  const http::Form* Form() const { return form_.get(); }

 private:
  friend class Exchange;
  std::string method_, target_, path_, version_ = "HTTP/1.1";
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::string body_;
  std::unique_ptr<http::Form> form_;
};

// How a request's body is delimited, judged from its head as HTTP/1.1
// asks: by Content-Length (several fields must agree), by chunked coding
// (the only transfer coding taken, and only from HTTP/1.1), or not at all.
// Both at once, or anything else, leaves the body's end unknown: Invalid,
// to be answered 400 and the connection closed.
struct Framing {
  enum class Kind { None, Length, Chunked, Invalid };
  Kind kind = Kind::None;
  int64_t Length = 0;  // Kind::Length
};
// The Length of a declared length of more digits than a count holds.
inline constexpr int64_t kBeyondAnyLength = INT64_MAX;
Framing FramingOf(const Request& head);

// The most bytes of a request head (request line and fields, with the
// empty lines a client may send before it), and the most values in it: its
// fields, the parameters of its query and the cookies of its Cookie fields
// together. The HTTP library keeps the head, a copy of its Cookie fields,
// a record of each value and the answer's head in the connection's memory
// (32 KiB: it clears it at every request, and maps a larger one for each
// connection). The worst head within both limits, 200 cookies in 8 KiB,
// leaves a few KiB of it free; 10 KiB of them would not fit.
inline constexpr size_t kHeadBytes = size_t(8) << 10;
inline constexpr size_t kHeadValues = 200;

// A request head judged from the bytes that have arrived, before the HTTP
// library reads any of it: the library takes only heads judged whole, each
// read by it as here; the rest are answered by the server itself.
struct HeadCheck {
  enum class Verdict {
    Incomplete,  // its end has not arrived yet
    Whole,       // Head holds it; Size bytes long
    Refused,     // answered Status and the connection closed
  };
  Verdict verdict = Verdict::Incomplete;
  size_t Size = 0;
  Framing Body;  // Whole: how its body is delimited (FramingOf)
  int Status = 0;  // Refused: 400, 413 (a length beyond any), 414, 431 (too large or too many values) or 505
  // Whole, or Refused with a readable request line (method and target
  // for the answer and the log; empty otherwise).
  Request Head{"", ""};
};
// Looks at the first bytes of a connection's next request. Line ends are
// CRLF; field values lose the white space around them; a body must be
// framed beyond doubt (FramingOf), with Content-Length and Transfer-Encoding
// written so that any reader takes them alike (no list of lengths, no white
// space after the value), and a single Host field.
HeadCheck CheckHead(std::string_view bytes);

// %XX decoding ("+" becomes a space when plus is set); invalid escapes stay.
std::string PercentDecode(std::string_view s, bool plus);

}  // namespace cw::http
