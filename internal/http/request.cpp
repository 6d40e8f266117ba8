/*
 * Holds the data of an HTTP request and decides whether received bytes form an acceptable head.
 * CheckHead looks for the end of the head, checks the lines strictly, and builds a Headers and
 * then a Request, whose constructor decodes the path and the query. FramingOf then tells from that
 * Request how the body is delimited, and CheckHead turns its answer into a refusal or passes it
 * on. The lookups on headers, forms and queries are linear scans in order of arrival, where the
 * first match wins if one value is asked for.
 */
#include "internal/http/request.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace cw::http {

// ---------------------------------------------------------------- headers

namespace {

// Field names are tokens, ASCII only: their case folds byte by byte.
bool nameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Drops all fields of that name, whatever their case, so Set leaves exactly one, placed last.
  // name is read here before it is moved below.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return nameEqual(f.first, name); });
}

// A missing field and an empty one both give an empty string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (nameEqual(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return nameEqual(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (nameEqual(f.first, name)) out.push_back(f.second);
  return out;
}

// ---------------------------------------------------------------- forms

std::function<Result<size_t>(char*, size_t)> FormFile::Reader() const {
  // The position lives on the heap because copies of a std::function copy its captures: copies of
  // one reader share a position, while each call of Reader starts a new one at 0. The closure
  // holds `this`, so the FormFile must outlive it and stay where it is.
  auto pos = std::make_shared<int64_t>(0);
  return [this, pos](char* buf, size_t n) -> Result<size_t> {
    size_t left = size_t(size_ - *pos);
    n = std::min(n, left);
    // 0 marks the end of the file; a caller asking for 0 bytes gets it too.
    if (n == 0) return size_t(0);
    if (!fd_.Valid()) {
      std::memcpy(buf, mem_.data() + *pos, n);
      *pos += int64_t(n);
      return n;
    }
    for (;;) {
      // pread takes its offset from pos and leaves the descriptor's own alone, so several readers
      // of one file don't disturb each other.
      ssize_t got = ::pread(fd_.Get(), buf, n, off_t(*pos));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(ErrnoError("read", "multipart temporary file", errno));
      *pos += got;
      // May be less than asked for, so callers go on reading until they get 0.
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

// The pointer leads into files_, so it is good only as long as the form and that list stay
// unchanged.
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
    // Both digits must lie within s. An escape that is cut short or has a wrong digit is copied as
    // it stands: "%4" stays "%4", while "%41" becomes "A".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Decoded bytes don't come through here, so with plus set "a%2Bb+c" becomes "a+b c": the
    // escaped plus survives.
    out.push_back(plus && c == '+' ? ' ' : c);
  }
  return out;
}

Request::Request(std::string method, std::string target, Headers headers, std::string version)
    : method_(std::move(method)), target_(std::move(target)), version_(std::move(version)), headers_(std::move(headers)) {
  // Views the member, since the parameter has been moved from.
  std::string_view t = target_;
  size_t q = t.find('?');
  // A plus in the path stays a plus; only the query reads it as a space.
  path_ = PercentDecode(t.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // Splitting comes before decoding, so an escaped separator stays data: "a=1%262&b" gives a =
  // "1&2" and b = "".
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
  // A length beside a transfer coding is refused, not ranked, since the two could place the end of
  // the body differently.
  if (!codings.empty()) {
    // HTTP/1.0 has no transfer codings; chunked must come alone, once.
    if (!lengths.empty() || head.Version() != "HTTP/1.1" || codings.size() > 1 ||
        !EqualFold(TrimSpace(codings[0]), "chunked"))
      return {Framing::Kind::Invalid, 0};
    return {Framing::Kind::Chunked, 0};
  }
  if (lengths.empty()) return {};
  // Repeated lengths are accepted only if they agree: "5, 5" is 5, "5, 6" is invalid.
  std::optional<int64_t> length;
  for (const auto& field : lengths)
    for (const auto& item : Split(field, ",")) {
      std::string_view v = TrimSpace(item);
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return {Framing::Kind::Invalid, 0};
      // Strips leading zeros but keeps the last digit: "007" becomes "7" and "000" becomes "0".
      // The count of digits below then says how large the number is.
      v.remove_prefix(std::min(v.find_first_not_of('0'), v.size() - 1));
      // 18 digits always fit an int64_t, so stoll can't overflow. Anything longer becomes one
      // marker value, so two different huge lengths count as equal.
      const int64_t n = v.size() > 18 ? kBeyondAnyLength : std::stoll(std::string(v));
      if (length && *length != n) return {Framing::Kind::Invalid, 0};
      length = n;
    }
  return {Framing::Kind::Length, *length};
}

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' to 'Z' onto 'a' to 'z' and moves no other byte into that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // An empty string is no token, which refuses a header line that starts with its colon.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar((unsigned char)c); });
}

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadCheck CheckHead(std::string_view bytes) {
  HeadCheck out;
  std::optional<std::pair<std::string_view, std::string_view>> line;  // method and target, once read
  // Once the request line has been split, a refusal also carries the method and target; before
  // that, out.Head is left untouched. out is moved from, so each use must return at once.
  auto refuse = [&](int status) {
    out.verdict = HeadCheck::Verdict::Refused;
    out.Status = status;
    if (line) out.Head = Request(std::string(line->first), std::string(line->second));
    return std::move(out);
  };
  // Empty lines before a request line are passed over.
  size_t start = 0;
  while (bytes.substr(start, 2) == "\r\n") start += 2;
  // The end of the head, with CRLF or bare line ends (refused below).
  size_t end = std::string_view::npos, endLen = 0;
  // Looks for a line end followed directly by another. In "GET / HTTP/1.1\r\n\r\n" the LF at 15
  // gives end 16 and endLen 2.
  for (size_t i = bytes.find('\n', start); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (bytes.substr(i + 1, 1) == "\n") {
      end = i + 1, endLen = 1;
      break;
    }
    if (bytes.substr(i + 1, 2) == "\r\n") {
      end = i + 1, endLen = 2;
      break;
    }
  }
  // Tells the two size refusals apart: 414 when the request line itself passes the limit, 431 when
  // the fields do.
  const size_t firstLine = bytes.find('\n', start);
  if (end == std::string_view::npos) {
    // Still within the limit, so the result goes back with its initial verdict and the caller can
    // try again with more bytes.
    if (bytes.size() <= kHeadBytes) return out;
    return refuse(firstLine == std::string_view::npos || firstLine > kHeadBytes ? 414 : 431);
  }
  // The same limit and statuses as for an unfinished head, so the answer doesn't hinge on whether
  // the end has arrived.
  if (end + endLen > kHeadBytes) return refuse(firstLine > kHeadBytes ? 414 : 431);
  const std::string_view head = bytes.substr(start, end - start);  // each line with its CRLF

  // Lines end in CRLF; a CR or LF anywhere else is refused.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < head.size();) {
    const size_t lf = head.find('\n', pos);
    // `lf == pos` must be tested before `head[lf - 1]`, which for a line of only LF would read the
    // line before, or ahead of the start.
    if (lf == std::string_view::npos || lf == pos || head[lf - 1] != '\r') return refuse(400);
    std::string_view line = head.substr(pos, lf - 1 - pos);
    if (line.find('\r') != std::string_view::npos) return refuse(400);
    lines.push_back(line);
    pos = lf + 1;
  }
  if (endLen != 2) return refuse(400);

  // method SP target SP version
  const std::string_view rl = lines[0];
  // A missing first space is passed on as npos; adding 1 to it would wrap to 0 and search from the
  // start again.
  const size_t sp1 = rl.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  const std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = rl.substr(sp2 + 1);
  if (!isToken(method) || target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return (unsigned char)c <= 0x20 || c == 0x7f; }))
    return refuse(400);
  line.emplace(method, target);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A well-formed but unsupported version such as "HTTP/2.0" gets 505, anything else 400. The
    // size test comes first because it guards the indexing.
    const bool http = version.size() == 8 && HasPrefix(version, "HTTP/") && std::isdigit((unsigned char)version[5]) &&
                      version[6] == '.' && std::isdigit((unsigned char)version[7]);
    return refuse(http ? 505 : 400);
  }
  // Counts what the head would unfold into: one per field line, one per query pair and one more
  // per separator in a cookie. Three fields, one of them "Cookie: a=1; b=2", with target
  // "/a?x=1&y=2" make 3 + 2 + 1 = 6.
  size_t values = lines.size() - 1;
  if (const size_t q = target.find('?'); q != std::string_view::npos)
    values += size_t(std::count(target.begin() + long(q), target.end(), '&')) + 1;

  // name ":" OWS value OWS, no folded lines, no control bytes but tabs.
  Headers fields;
  size_t hosts = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // This also refuses a space before the colon and a folded line, as neither leaves a token in
    // front.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
    const std::string_view raw = line.substr(colon + 1);
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, so they pass.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return ((unsigned char)c < 0x20 && c != '\t') || c == 0x7f; }))
      return refuse(400);
    const std::string_view name = line.substr(0, colon), value = trimOWS(raw);
    const bool length = nameEqual(name, "Content-Length");
    const bool framing = length || nameEqual(name, "Transfer-Encoding");
    // The library reads these two with the white space after them.
    if (framing && !raw.empty() && isOWS(raw.back())) return refuse(400);
    if (length) {
      // Stricter than FramingOf: a list such as "5, 5" in one field is refused here, while two
      // fields with the same number go on to be compared there.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return refuse(400);
    }
    if (nameEqual(name, "Cookie")) values += size_t(std::count_if(value.begin(), value.end(), [](char c) {
                                       return c == ';' || c == ',';
                                     }));
    if (nameEqual(name, "Host")) hosts++;
    fields.Add(std::string(name), std::string(value));
  }
  if (values > kHeadValues) return refuse(431);
  Request req(std::string(method), std::string(target), std::move(fields), std::string(version));
  // Needs the finished Request, because the version decides whether a transfer coding is allowed.
  const Framing framing = FramingOf(req);
  if (framing.kind == Framing::Kind::Invalid) return refuse(400);
  // A length past what a count holds: no body of it would be read.
  if (framing.kind == Framing::Kind::Length && framing.Length == kBeyondAnyLength) return refuse(413);
  // Only a repeated Host is refused; a head without one passes.
  if (hosts > 1) return refuse(400);
  out.verdict = HeadCheck::Verdict::Whole;
  out.Body = framing;
  // Counted from the start of bytes, skipped empty lines included, so it is the offset of the
  // first byte after the head: one leading CR LF before the 18-byte head above gives 20.
  out.Size = end + endLen;
  out.Head = std::move(req);
  return out;
}

// Keys are compared decoded and with their case. A key without '=' gives an empty string, a
// missing one nullopt.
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
