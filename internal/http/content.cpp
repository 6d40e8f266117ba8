/*
 * Answers requests for a block of bytes held in memory, with conditional and range handling.
 * ServeContent first decides from the modification time whether a 304 will do. Otherwise
 * ParseRange turns the Range header into byte ranges clipped to the size, and the answer is the
 * whole block, one part, a multipart body or a 416. ParseHTTPDate tries three date formats in turn
 * with a Scan cursor, and dates are compared in whole seconds, the precision HTTP dates have.
 */
#include "internal/http/content.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cw::http {
namespace {

// The order matters: FormatHTTPDate indexes these with tm_wday (Sunday is 0) and tm_mon (January
// is 0), and month() returns the index. Fixed tables keep the dates English in any locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text.
struct Scan {
  std::string_view s;
  // Once false it stays false, so a caller can run through a whole format and test ok once at the
  // end. The values read after a failure mean nothing.
  bool ok = true;
  bool lit(std::string_view l) {
    if (!ok || !s.starts_with(l)) return ok = false;
    s.remove_prefix(l.size());
    return true;
  }
  // Takes up to maxDigits digits and fails below minDigits. With (2, 2), "123" yields 12 and
  // leaves "3" for the next lit to reject. The limits used here, at most 4 digits, keep v from
  // overflowing.
  int num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    s.remove_prefix(n);
    return v;
  }
  int month() {
    for (int i = 0; i < 12 && ok; i++)
      if (s.starts_with(kMonths[i])) {
        s.remove_prefix(3);
        return i;
      }
    ok = false;
    return 0;
  }
  // Consumes the first name that matches. It does not look at ok, so it belongs at the start of a
  // format.
  void word(const char* const* words, int n) {
    for (int i = 0; i < n; i++)
      if (s.starts_with(words[i])) {
        s.remove_prefix(std::strlen(words[i]));
        return;
      }
    ok = false;
  }
};

std::optional<SysTime> fromFields(int year, int mon, int day, int h, int m, int sec) {
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0; timegm reads the fields as UTC, whatever
  // the local time zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = ::timegm(&tm);
  // The clock holds int64 nanoseconds (about 1677 to 2262); a date beyond
  // it would wrap around, so it is no date here.
  constexpr int64_t kMinSec = SysTime::min().time_since_epoch().count() / 1'000'000'000;
  // The division truncates toward zero, so both limits lie inside the clock's range and the
  // conversion to nanoseconds below cannot overflow.
  constexpr int64_t kMaxSec = SysTime::max().time_since_epoch().count() / 1'000'000'000;
  if (t < kMinSec || t > kMaxSec) return std::nullopt;
  return SysTime(std::chrono::seconds(t));
}

bool onlyGET(const Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

int64_t unixSeconds(SysTime t) {
  // floor rounds down before 1970 as well: -0.5 s becomes -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Whether the range request applies (If-Range absent, or naming the
// representation's own modification time).
bool ifRangeHolds(const Request& req, std::optional<SysTime> modTime) {
  std::string ir = req.Header().Get("If-Range");
  if (ir.empty()) return true;
  if (!modTime) return false;
  // An entity tag in If-Range does not parse as a date, so the range is ignored and the whole
  // content is sent.
  auto t = ParseHTTPDate(ir);
  return t && unixSeconds(*t) == unixSeconds(*modTime);
}

// If-None-Match takes precedence over the date, so its mere presence rules out a 304 here. Whole
// seconds are compared because a file changed at 10.7 s was announced as 10 and would otherwise
// look newer than the client's copy.
bool notModified(const Request& req, std::optional<SysTime> modTime) {
  if (!onlyGET(req) || !modTime || req.Header().Has("If-None-Match")) return false;
  auto ims = ParseHTTPDate(req.Header().Get("If-Modified-Since"));
  if (!ims) return false;
  return unixSeconds(*modTime) <= unixSeconds(*ims);
}

}  // namespace

std::string FormatHTTPDate(SysTime t) {
  time_t tt = time_t(unixSeconds(t));
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each attempt starts again from the full text and must consume all of it. "Sunday, ..." passes
// the first word() as "Sun" but fails at the comma, and so reaches the second format. The weekday
// is not compared with the date.
std::optional<SysTime> ParseHTTPDate(std::string_view text) {
  text = TrimSpace(text);
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scan sc{text};
    sc.word(kDays, 7);
    sc.lit(", ");
    int day = sc.num(2, 2);
    sc.lit(" ");
    int mon = sc.month();
    sc.lit(" ");
    int year = sc.num(4, 4);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int m = sc.num(2, 2);
    sc.lit(":");
    int s = sc.num(2, 2);
    sc.lit(" GMT");
    if (sc.ok && sc.s.empty()) return fromFields(year, mon, day, h, m, s);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Scan sc{text};
    sc.word(kLongDays, 7);
    sc.lit(", ");
    int day = sc.num(2, 2);
    sc.lit("-");
    int mon = sc.month();
    sc.lit("-");
    int yy = sc.num(2, 2);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int m = sc.num(2, 2);
    sc.lit(":");
    int s = sc.num(2, 2);
    sc.lit(" GMT");
    // Two-digit years pivot at 70: 94 is 1994 and 69 is 2069.
    if (sc.ok && sc.s.empty()) return fromFields(yy < 70 ? 2000 + yy : 1900 + yy, mon, day, h, m, s);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Scan sc{text};
    sc.word(kDays, 7);
    sc.lit(" ");
    int mon = sc.month();
    sc.lit(" ");
    // asctime pads a one-digit day with a second space, as in "Nov  6"; the first was taken by
    // lit.
    if (sc.ok && sc.s.starts_with(" ")) sc.s.remove_prefix(1);
    int day = sc.num(1, 2);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int m = sc.num(2, 2);
    sc.lit(":");
    int s = sc.num(2, 2);
    sc.lit(" ");
    int year = sc.num(4, 4);
    if (sc.ok && sc.s.empty()) return fromFields(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

// An empty result means the whole content, for a missing header and for one with nothing but
// commas. One malformed part fails the header, while parts beyond the end are skipped as long as
// another part fits.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail("invalid range");
  auto parseNum = [](std::string_view s) -> std::optional<int64_t> {
    // 18 digits always fit in int64_t, so v cannot overflow; longer numbers count as malformed.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  bool noOverlap = false;
  for (const std::string& part : Split(header.substr(kPrefix.size()), ",")) {
    std::string_view ra = TrimSpace(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail("invalid range");
    std::string_view first = TrimSpace(ra.substr(0, dash)), last = TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // A suffix: the last N bytes (all of them when N exceeds the size).
      auto n = parseNum(last);
      if (!n) return Fail("invalid range");
      if (*n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      // For size 1000, "-200" gives start 800 and length 200, and "-5000" gives start 0 and length
      // 1000.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto s = parseNum(first);
      if (!s) return Fail("invalid range");
      if (*s >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *s;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseNum(last);
        if (!e || *e < r.start) return Fail("invalid range");
        // The last position is inclusive and clipped to the final byte: "500-2000" of 1000 bytes
        // gives 999 - 500 + 1 = 500.
        r.length = std::min(*e, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return Fail("invalid range: failed to overlap");
  return out;
}

void ServeContent(const Request& req, Response& resp, std::shared_ptr<const std::string> data,
                  std::optional<SysTime> modTime) {
  if (!data) data = std::make_shared<const std::string>();
  const int64_t size = int64_t(data->size());
  // Set before the 304 check, so that a 304 carries the date too.
  if (modTime && modTime->time_since_epoch().count() != 0) resp.Header().Set("Last-Modified", FormatHTTPDate(*modTime));
  if (notModified(req, modTime)) {
    resp.Header().Del("Content-Type");
    resp.SendHeadersOnly(304, uint64_t(size));
    return;
  }
  resp.Header().Set("Accept-Ranges", "bytes");

  std::string rangeHeader = onlyGET(req) && ifRangeHolds(req, modTime) ? req.Header().Get("Range") : "";
  auto ranges = ParseRange(rangeHeader, size);
  if (!ranges) {
    // This text must stay the same as the one ParseRange returns; it is what tells a range past
    // the end, which reports the size, from a malformed one.
    if (ranges.error().Text() == "invalid range: failed to overlap")
      resp.Header().Set("Content-Range", Sprintf("bytes */%d", size));
    resp.Header().Del("Last-Modified");
    PlainError(resp, 416, ranges.error().Text());
    return;
  }
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // For 1000 bytes, "0-499,500-999" adds up to 1000 and is sent as parts, while "0-,0-" adds up to
  // 2000 and gets a plain 200.
  if (ranges->empty() || sum > size) {
    // Ranges that add up to more than the whole are answered with the whole.
    resp.SendShared(200, std::move(data));
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    resp.Header().Set("Content-Range", Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    resp.SendShared(206, std::move(data), size_t(r.start), size_t(r.length));
    return;
  }
  const std::string boundary = RandomHex(30);
  // Read before the header is replaced by the multipart type below, since each part repeats the
  // content's own type.
  const std::string type = resp.Header().Get("Content-Type");
  std::string body;
  for (size_t i = 0; i < ranges->size(); i++) {
    const ByteRange& r = (*ranges)[i];
    // The line break before a later boundary belongs to the delimiter, not to the preceding part's
    // data.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary + "\r\n";
    body += Sprintf("Content-Range: bytes %d-%d/%d\r\n", r.start, r.start + r.length - 1, size);
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n";
    body.append(*data, size_t(r.start), size_t(r.length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  resp.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  resp.Send(206, std::move(body));
}

}  // namespace cw::http
