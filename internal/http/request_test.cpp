/*
 * Feeds raw request bytes to CheckHead and compares its judgement with what is expected, with no
 * socket or server involved. The first test is a table of heads, most of them refused, where a
 * row's verdict decides which of its other columns are compared. The second takes heads that pass
 * and reads back what was parsed from them, asking FramingOf again about the resulting request.
 */
#include "internal/http/request.h"

#include <gtest/gtest.h>

namespace cw::http {
namespace {

using V = HeadCheck::Verdict;

// Builds the rows about kHeadValues from the constant itself, so they move with it. The separator
// also follows the last copy, which is why the row at the limit adds its final "a" and "a=1" by
// hand.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// What a head is taken for before the library reads it: a head is whole at
// its empty line (the bytes after it are not its own), and anything the
// library would read otherwise than HTTP does, or answer on its own, is
// refused with the status that says why.
TEST(CheckHead, AHeadIsTakenOnlyAsEveryReaderWouldTakeIt) {
  // Stops after the Host field, without the empty line: a row adds "\r\n" to end the head, or more
  // fields first. Taken alone it is Incomplete.
  const std::string get = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    // A std::string rather than a C string, since the NUL row has to carry its zero byte through
    // to CheckHead.
    std::string bytes;
    V verdict;
    int status;   // Refused
    // Counts everything up to and including the empty line: get.size() + 2 when only that line is
    // added, + 6 when two empty lines (4 bytes) also come first, but not the "abc" that follows. A
    // Whole row with 0 here leaves the size uncompared.
    size_t size;  // Whole
  } cases[] = {
      {"no end yet", get, V::Incomplete, 0, 0},
      {"a line cut short", "GET /a HTTP/1.1\r\nHo", V::Incomplete, 0, 0},
      {"whole, a body after it", get + "\r\nabc", V::Whole, 0, get.size() + 2},
      {"empty lines before it", "\r\n\r\n" + get + "\r\n", V::Whole, 0, get.size() + 6},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", V::Whole, 0, 18},
      {"chunked with white space after it", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked \r\n\r\n", V::Refused, 400, 0},
      {"a length with white space after it", "POST / HTTP/1.1\r\nContent-Length: 3\t\r\n\r\n", V::Refused, 400, 0},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", V::Refused, 400, 0},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", V::Refused, 400, 0},
      {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", V::Refused, 400, 0},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", V::Refused, 400, 0},
      {"a length beside chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", V::Refused, 400, 0},
      {"a length beyond any count", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", V::Refused,
       413, 0},
      {"two Hosts", get + "Host: y\r\n\r\n", V::Refused, 400, 0},
      {"bare line ends", "GET / HTTP/1.1\nHost: x\n\n", V::Refused, 400, 0},
      {"a bare CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", V::Refused, 400, 0},
      {"a folded field", get + "X: a\r\n b\r\n\r\n", V::Refused, 400, 0},
      {"space before the colon", get + "X : a\r\n\r\n", V::Refused, 400, 0},
      {"a line without a colon", get + "NoColon\r\n\r\n", V::Refused, 400, 0},
      {"a NUL in a value", get + std::string("X: a\0b\r\n\r\n", 11), V::Refused, 400, 0},
      {"no version", "GET /\r\nHost: x\r\n\r\n", V::Refused, 400, 0},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", V::Refused, 400, 0},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", V::Refused, 400, 0},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", V::Refused, 505, 0},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", V::Refused, 505, 0},
      {"a head over the limit", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", V::Refused, 431, 0},
      {"a head over the limit, still coming", get + "X-Big: " + std::string(70000, 'a'), V::Refused, 431, 0},
      {"a target over the limit", "GET /" + std::string(40000, 'a'), V::Refused, 414, 0},
      {"too many fields", "GET / HTTP/1.1\r\n" + repeat("X: a\r\n", kHeadValues + 1) + "\r\n", V::Refused, 431, 0},
      {"too many parameters", "GET /?" + repeat("a&", kHeadValues) + " HTTP/1.1\r\n\r\n", V::Refused, 431, 0},
      {"too many cookies", "GET / HTTP/1.1\r\nCookie: " + repeat("a=1; ", kHeadValues) + "\r\n\r\n", V::Refused,
       431, 0},
      {"as many values as it may have",
       "GET /?" + repeat("a&", kHeadValues / 2) + "a HTTP/1.1\r\nCookie: " + repeat("a=1; ", kHeadValues / 4 - 1) +
           "a=1\r\n" + repeat("X: a\r\n", kHeadValues - kHeadValues / 2 - 1 - kHeadValues / 4) + "\r\n",
       V::Whole, 0, 0},
  };
  for (const auto& k : cases) {
    // Names the row in a failure message; the EXPECT checks then let the remaining rows run.
    SCOPED_TRACE(k.what);
    HeadCheck h = CheckHead(k.bytes);
    EXPECT_EQ(h.verdict, k.verdict);
    if (k.verdict == V::Refused) EXPECT_EQ(h.Status, k.status);
    if (k.verdict == V::Whole && k.size > 0) EXPECT_EQ(h.Size, k.size);
  }
}

TEST(CheckHead, AWholeHeadIsReadAsHTTPAsks) {
  // X-Pad may have white space on both sides of its value, but Transfer-Encoding only before it:
  // the table above refuses "chunked " with a space after it.
  HeadCheck h = CheckHead(
      "POST /x%20y?q=1 HTTP/1.1\r\nHost: x\r\nX-Pad:  a b \t\r\nTransfer-Encoding:  Chunked\r\nEmpty:\r\n\r\n");
  ASSERT_EQ(h.verdict, V::Whole);
  EXPECT_EQ(h.Head.Method(), "POST");
  EXPECT_EQ(h.Head.Target(), "/x%20y?q=1");
  // The path ends before the "?" and is decoded, while the target above keeps its %20.
  EXPECT_EQ(h.Head.Path(), "/x y");
  EXPECT_EQ(h.Head.Version(), "HTTP/1.1");
  EXPECT_EQ(h.Head.Header().Get("X-Pad"), "a b");  // white space around a value is not its own
  // Asked with Has, because Get returns "" both for an empty field and for an absent one.
  EXPECT_TRUE(h.Head.Header().Has("Empty"));
  // Sent as "Chunked", so the coding's name must match without regard to case.
  EXPECT_EQ(FramingOf(h.Head).kind, Framing::Kind::Chunked);

  // Leading zeros are a length's own.
  HeadCheck zeros = CheckHead("POST / HTTP/1.1\r\nContent-Length: 00000000000000000000000003\r\n\r\n");
  // The value has more digits than INT64_MAX (19) and still means 3, so counting digits alone
  // would wrongly give the 413 of the row of nines.
  ASSERT_EQ(zeros.verdict, V::Whole);
  EXPECT_EQ(FramingOf(zeros.Head).Length, 3);
}

}  // namespace
}  // namespace cw::http
