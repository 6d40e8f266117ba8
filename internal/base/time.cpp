#include "internal/base/time.h"

#include <ctime>

#include "internal/base/format.h"

namespace cw {
namespace {

struct Broken {
  struct tm tm {};
  long offsetSec = 0;
  int64_t nanos = 0;
};

Broken Break(SysTime t, bool utc) {
  // In integers: the whole second below the clock's first instant is not
  // a time of the clock, so subtracting it in nanoseconds would overflow.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  Broken b;
  b.nanos = ns % 1'000'000'000;
  if (b.nanos < 0) b.nanos += 1'000'000'000, secs--;
  time_t tt = time_t(secs);
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offsetSec = b.tm.tm_gmtoff;
  }
  return b;
}

std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string d = Sprintf("%09d", nanos);
  while (!d.empty() && d.back() == '0') d.pop_back();
  return "." + d;
}

std::string Zone(const Broken& b, bool utc) {
  if (utc || b.offsetSec == 0) return "Z";
  long off = b.offsetSec;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return Sprintf("%c%02d:%02d", sign, int(off / 3600), int(off / 60 % 60));
}

std::string DateTime(const Broken& b) {
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour,
                 b.tm.tm_min, b.tm.tm_sec);
}

}  // namespace

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(SysTime t, bool utc) {
  Broken b = Break(t, utc);
  return DateTime(b) + Fraction(b.nanos) + Zone(b, utc);
}

std::string FormatRFC3339(SysTime t, bool utc) {
  Broken b = Break(t, utc);
  return DateTime(b) + Zone(b, utc);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Sprintf("parsing time %q: not RFC 3339", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok()) return bad();
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  // The clock counts nanoseconds in 64 bits (about 1677-09-21 to 2262-04-11);
  // a time beyond that would wrap around when converted.
  const __int128 ns = __int128(tp.time_since_epoch().count()) * 1'000'000'000 + nanos;
  if (ns < SysTime::min().time_since_epoch().count() || ns > SysTime::max().time_since_epoch().count())
    return Fail(Sprintf("parsing time %q: out of range", s));
  return SysTime(nanoseconds(int64_t(ns)));
}

std::string FormatTime(SysTime t, const char* layout, bool utc) {
  Broken b = Break(t, utc);
  char buf[256];
  size_t n = strftime(buf, sizeof buf, layout, &b.tm);
  return std::string(buf, n);
}

std::string FormatClockMillis(SysTime t) {
  Broken b = Break(t, false);
  return Sprintf("%02d:%02d:%02d.%03d", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, int(b.nanos / 1000000));
}

}  // namespace cw
