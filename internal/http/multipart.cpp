/*
 * Cuts a form body into parts while holding back only the bytes it can't yet judge. Feed appends a
 * piece to buf_ and run() steps through the states: each one either takes its bytes off the front
 * of buf_ and moves on, or returns to wait for more. The sink hears of a part once its whole head
 * is there, then gets its bytes as views into buf_ that are erased right after the call, so a sink
 * must copy what it keeps. Failed and Done are final, and Finish tells a closed body from one that
 * was cut short.
 */
#include "internal/http/multipart.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/strings.h"

namespace cw::http {
namespace {

constexpr size_t kMaxHeaderBytes = 16 << 10;  // one part's head
constexpr size_t kMaxBoundaryLine = 256;      // "--boundary" plus transport padding

// The parameters of a header value such as `form-data; name="a"; filename="b"`:
// keys in lower case, quoted values without their quotes. Browsers escape a
// quote inside a value as %22 and leave backslashes alone (Windows paths), so
// a backslash is an ordinary character here.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the first semicolon, so the leading value (`form-data`) is skipped and a value
  // without parameters gives an empty list.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = i;
    while (eq < v.size() && v[eq] != '=' && v[eq] != ';') ++eq;
    std::string key = ToLower(TrimSpace(v.substr(i, eq - i)));
    // A piece without '=' is dropped. i stays on its semicolon because the loop begins by stepping
    // over one.
    if (eq >= v.size() || v[eq] == ';') {
      i = eq < v.size() ? eq : std::string_view::npos;
      continue;
    }
    size_t p = eq + 1;
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t')) ++p;
    std::string value;
    if (p < v.size() && v[p] == '"') {
      size_t close = v.find('"', p + 1);
      // An unclosed quote takes the rest of the value, and the search below then finds no
      // semicolon and ends the loop.
      if (close == std::string_view::npos) close = v.size();
      value = std::string(v.substr(p + 1, close - p - 1));
      // The search resumes at the closing quote, so a semicolon inside quotes doesn't split: `"a
      // b;c"` stays one value.
      i = v.find(';', std::min(close, v.size()));
    } else {
      size_t end = v.find(';', p);
      value = std::string(TrimSpace(v.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The first of several equal keys wins. key must be in lower case, as headerParams folds the keys
// it stores.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view key) {
  for (const auto& [k, v] : ps)
    if (k == key) return v;
  return std::nullopt;
}

// Where `end` can begin at the earliest in bytes that do not hold it yet:
// its first bytes may already stand at their close. A limit on what comes
// before `end` is judged at this position while the bytes are incomplete,
// and at the position found once they are complete, so both agree.
size_t earliestEnd(std::string_view buf, std::string_view end) {
  // Tries the longest match first, which gives the earliest position. With "\r\n\r\n" as end,
  // "x\r\n\r" gives 1, while "xyz" gives its full size 3.
  for (size_t k = std::min(buf.size(), end.size() - 1); k > 0; --k)
    if (buf.substr(buf.size() - k) == end.substr(0, k)) return buf.size() - k;
  return buf.size();
}

}  // namespace

Result<std::string> MultipartParser::BoundaryOf(std::string_view contentType) {
  auto b = param(headerParams(contentType), "boundary");
  if (!b || b->empty() || b->size() > 70) return Fail("no multipart boundary param in Content-Type");
  return *b;
}

// buf_ starts with a CR LF of its own, so a delimiter that opens the body with no line end before
// it still matches delim_. The sink is held by reference and must outlive the parser.
MultipartParser::MultipartParser(std::string_view boundary, Sink& sink)
    : delim_("\r\n--" + std::string(boundary)), sink_(sink), buf_("\r\n") {}

// The particular text is returned this once. Later calls to Feed and Finish see Failed and answer
// with the general message.
Status MultipartParser::fail(std::string text) {
  state_ = State::Failed;
  buf_.clear();
  return Fail(std::move(text));
}

Status MultipartParser::Feed(std::string_view piece) {
  if (state_ == State::Failed) return Fail("malformed multipart body");
  if (state_ == State::Done) return {};  // the epilogue is ignored
  buf_.append(piece);
  return run();
}

Status MultipartParser::Finish() {
  if (state_ == State::Failed) return Fail("malformed multipart body");
  if (state_ != State::Done) return fail("multipart body ended before its closing boundary");
  return {};
}

// block is the head without its closing blank line. False means either that no name was given or
// that the sink refused the part, and run() treats both alike.
bool MultipartParser::parseHeaders(std::string_view block) {
  std::optional<std::string> name;
  std::string fileName, contentType;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    size_t colon = line.find(':');
    // A line without a colon is skipped, not refused.
    if (colon == std::string_view::npos) continue;
    std::string key = ToLower(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "content-disposition") {
      auto ps = headerParams(value);
      name = param(ps, "name");
      fileName = param(ps, "filename").value_or("");
    } else if (key == "content-type") {
      contentType = std::string(value);
    }
  }
  // Only a missing name is refused; `name=""` holds an empty string and passes.
  if (!name) return false;
  return sink_.Part(*name, fileName, contentType);
}

Status MultipartParser::run() {
  const size_t keep = delim_.size() - 1;  // a delimiter may begin in the last bytes
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        size_t i = buf_.find(delim_);
        if (i == std::string::npos) {
          // Keeps just enough to complete a delimiter that began here, so a long preamble doesn't
          // pile up in buf_.
          if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
          return {};
        }
        buf_.erase(0, i + delim_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from padding or a line end.
        if (buf_.size() < 2) return {};
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          buf_.clear();
          return {};
        }
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (earliestEnd(buf_, "\r\n") > kMaxBoundaryLine) return fail("malformed multipart body");
          return {};
        }
        if (eol > kMaxBoundaryLine) return fail("malformed multipart body");
        for (size_t k = 0; k < eol; ++k)
          if (buf_[k] != ' ' && buf_[k] != '\t') return fail("malformed multipart body");
        buf_.erase(0, eol + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // A head with no lines is just the CR LF of the blank line, since the delimiter's own line
        // end is already gone. It gives 0, and then 2 bytes are erased below instead of 4.
        size_t end = buf_.compare(0, 2, "\r\n") == 0 ? 0 : buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (earliestEnd(buf_, "\r\n\r\n") > kMaxHeaderBytes) return fail("malformed multipart body");
          return {};
        }
        if (end > kMaxHeaderBytes) return fail("malformed multipart body");
        // Must run before the erase, as it reads a view into buf_.
        bool ok = parseHeaders(std::string_view(buf_).substr(0, end));
        buf_.erase(0, end == 0 ? 2 : end + 4);
        if (!ok) return fail("malformed multipart body");
        state_ = State::Body;
        break;
      }
      case State::Body: {
        size_t i = buf_.find(delim_);
        if (i == std::string::npos) {
          if (buf_.size() > keep) {
            // With boundary "b" the delimiter has 5 bytes and keep is 4: from "abc\r\n--" the sink
            // gets "abc" and "\r\n--" stays for the next piece.
            if (!sink_.Data(std::string_view(buf_).substr(0, buf_.size() - keep))) return fail("malformed multipart body");
            buf_.erase(0, buf_.size() - keep);
          }
          return {};
        }
        // An empty value has its delimiter at 0 and so makes no Data call.
        if (i > 0 && !sink_.Data(std::string_view(buf_).substr(0, i))) return fail("malformed multipart body");
        buf_.erase(0, i + delim_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Done:
      case State::Failed:
        return {};
    }
  }
}

}  // namespace cw::http
