#include "internal/http/request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace cw::http {

// ---------------------------------------------------------------- headers

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

// ---------------------------------------------------------------- forms

std::function<Result<size_t>(char*, size_t)> FormFile::Reader() const {
  auto pos = std::make_shared<int64_t>(0);
  return [this, pos](char* buf, size_t n) -> Result<size_t> {
    size_t left = size_t(size_ - *pos);
    n = std::min(n, left);
    if (n == 0) return size_t(0);
    if (!fd_.Valid()) {
      std::memcpy(buf, mem_.data() + *pos, n);
      *pos += int64_t(n);
      return n;
    }
    for (;;) {
      ssize_t got = ::pread(fd_.Get(), buf, n, off_t(*pos));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(ErrnoError("read", "multipart temporary file", errno));
      *pos += got;
      return size_t(got);
    }
  };
}

std::vector<std::string> Form::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_)
    if (k == name) out.push_back(v);
  return out;
}

std::optional<std::string> Form::Value(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return std::nullopt;
}

const FormFile* Form::File(std::string_view name) const {
  for (const auto& f : files_)
    if (f.Name() == name) return &f;
  return nullptr;
}

// ---------------------------------------------------------------- request

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && c == '+' ? ' ' : c);
  }
  return out;
}

Request::Request(std::string method, std::string target, Headers headers)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {
  std::string_view t = target_;
  size_t q = t.find('?');
  path_ = PercentDecode(t.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  for (const auto& pair : Split(rest, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view sv = pair;
    query_.emplace_back(PercentDecode(sv.substr(0, eq), true),
                        eq == std::string::npos ? std::string() : PercentDecode(sv.substr(eq + 1), true));
  }
}

Framing FramingOf(const Request& head) {
  const auto lengths = head.Header().Values("Content-Length");
  const auto codings = head.Header().Values("Transfer-Encoding");
  if (!codings.empty()) {
    // HTTP/1.0 has no transfer codings; chunked must come alone, once.
    if (!lengths.empty() || head.Version() != "HTTP/1.1" || codings.size() > 1 ||
        !EqualFold(TrimSpace(codings[0]), "chunked"))
      return {Framing::Kind::Invalid, 0};
    return {Framing::Kind::Chunked, 0};
  }
  if (lengths.empty()) return {};
  std::optional<int64_t> length;
  for (const auto& field : lengths)
    for (const auto& item : Split(field, ",")) {
      std::string_view v = TrimSpace(item);
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos)
        return {Framing::Kind::Invalid, 0};
      const int64_t n = std::stoll(std::string(v));
      if (length && *length != n) return {Framing::Kind::Invalid, 0};
      length = n;
    }
  return {Framing::Kind::Length, *length};
}

std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_)
    if (k == key) out.push_back(v);
  return out;
}

}  // namespace cw::http
