/*
 * Checks the multipart parser mainly by feeding the same body in different pieces and demanding
 * the same result. parse() drives a parser with a Recorder as its sink and returns the recorded
 * parts with the first error, and parseBytewise() does so one byte at a time. Bodies are tried
 * whole, bytewise and cut in two, including around the size limits. Further tests cover broken
 * bodies, a sink that stops the parse and reading the boundary from a Content-Type.
 */
#include "internal/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/files.h"

namespace cw::http {
namespace {

// Records the parts as "name|fileName|contentType=bytes" lines.
struct Recorder : MultipartParser::Sink {
  std::vector<std::string> parts;
  bool Part(std::string_view name, std::string_view fileName, std::string_view contentType) override {
    parts.push_back(std::string(name) + "|" + std::string(fileName) + "|" + std::string(contentType) + "=");
    return true;
  }
  bool Data(std::string_view bytes) override {
    // Relies on the parser calling Part before any Data; with no part recorded, back() would have
    // nothing to return.
    parts.back().append(bytes);
    return true;
  }
};

struct Outcome {
  std::vector<std::string> parts;
  std::string err;  // empty: the body parsed and closed
};

Outcome parse(std::string_view boundary, const std::vector<std::string_view>& pieces) {
  Recorder r;
  MultipartParser p(boundary, r);
  for (auto piece : pieces) {
    // Parts recorded before the failure are returned too, so tests can also compare what the sink
    // heard up to that point.
    if (auto st = p.Feed(piece); !st) return {r.parts, st.error().Text()};
  }
  // Reached only when every piece was accepted, so an error from here means that the closing
  // boundary was missing.
  if (auto st = p.Finish(); !st) return {r.parts, st.error().Text()};
  return {r.parts, ""};
}

const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
    "x\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
    "\r\n"
    "--XyZ  \r\n"  // transport padding after a delimiter
    "content-disposition: form-data; name=\"audio\"; filename=\"C:\\fakepath\\a b.wav\"\r\n"
    "Content-Type: audio/wav\r\n\r\n"
    "RIFF\r\n--XyQ\r\n-\r\n--Xy\r\n\r\n"  // bytes that look like a delimiter's start
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
    "y\r\n"
    "--XyZ--\r\n"
    "epilogue to ignore";

// The CR LF right before a delimiter belongs to the delimiter: the audio part is followed by two
// line ends after its last dashes' line and a third that is not part of its bytes. The second part
// is empty, so its line ends at the "=" that Part wrote.
const std::vector<std::string> kParts = {
    "name||=x",
    "name||=",
    "audio|C:\\fakepath\\a b.wav|audio/wav=RIFF\r\n--XyQ\r\n-\r\n--Xy\r\n\r\n",
    "name||=y",
};

TEST(Multipart, PartsDoNotDependOnWherePiecesEnd) {
  EXPECT_EQ(parse("XyZ", {kBody}).parts, kParts);
  // Both ends are included, so the first and last rounds also feed an empty piece.
  for (size_t cut = 0; cut <= kBody.size(); ++cut) {
    std::string_view b(kBody);
    Outcome o = parse("XyZ", {b.substr(0, cut), b.substr(cut)});
    EXPECT_EQ(o.err, "") << "cut " << cut;
    EXPECT_EQ(o.parts, kParts) << "cut " << cut;
  }
  // One byte per piece makes every state wait for more input in the middle of its pattern.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < kBody.size(); ++i) bytes.push_back(std::string_view(kBody).substr(i, 1));
  EXPECT_EQ(parse("XyZ", bytes).parts, kParts);
}

TEST(Multipart, BrokenBodies) {
  // Ends with the blank line, so whatever a case appends is the part's value.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  // The bodies without a closing boundary are accepted by Feed and fail only in Finish, while the
  // malformed ones fail in Feed. The endless head has no blank line at all: its 20003 bytes are
  // refused for passing 16 KiB, without waiting for an end. The empty form closes at its first
  // delimiter and reports no part.
  struct Case {
    const char* what;
    std::string body;
    std::string err;
  } cases[] = {
      {"no closing boundary", head + "abc\r\n--b\r\n", "multipart body ended before its closing boundary"},
      {"cut inside a part", head + "abc", "multipart body ended before its closing boundary"},
      {"no delimiter at all", "just text", "multipart body ended before its closing boundary"},
      {"a part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--", "malformed multipart body"},
      {"garbage after a delimiter", head + "v\r\n--bxx\r\n", "malformed multipart body"},
      {"an endless part head", "--b\r\nX: " + std::string(20000, 'h'), "malformed multipart body"},
      {"an empty form", "--b--\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse("b", {c.body}).err, c.err) << c.what;
}

// The pieces are views into body, which has to stay alive until parse returns.
Outcome parseBytewise(std::string_view boundary, std::string_view body) {
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  return parse(boundary, bytes);
}

// The line after a delimiter and a part's head have limits that hold
// wherever the pieces end: just within passes, one byte over is malformed,
// whole, byte by byte and cut anywhere near the limit alike.
TEST(Multipart, LimitsHoldWherePiecesEnd) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
  // A part whose delimiter line carries `padding` blanks and whose head is
  // `head` bytes before the blank line that ends it.
  auto body = [&](size_t padding, size_t head) {
    // The 3 is for "X: ". The disposition line has 42 bytes, so a head of 100 gets 55 filler
    // bytes: 42 + 3 + 55. head must be at least 45, or the unsigned subtraction wraps round.
    return "--b" + std::string(padding, ' ') + "\r\n" + disposition + "X: " +
           std::string(head - disposition.size() - 3, 'y') + "\r\n\r\nv\r\n--b--\r\n";
  };
  const std::string ok = "a||=v";
  // The offsets in limitAt skip what stands before the measured bytes: 3 for "--b", or 5 for "--b"
  // and its CR LF.
  struct Case {
    const char* what;
    std::string body;
    size_t limitAt;  // where the limit falls in the body
    bool passes;
  } cases[] = {
      {"256 blanks after a delimiter", body(256, 100), 3 + 256, true},
      {"257 blanks after a delimiter", body(257, 100), 3 + 257, false},
      {"a head of 16 KiB", body(0, 16 << 10), 5 + (16 << 10), true},
      {"a head of 16 KiB and one byte", body(0, (16 << 10) + 1), 5 + (16 << 10) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused body records no part, because both limits are checked before the sink is told of
    // one.
    const Outcome want = c.passes ? Outcome{{ok}, ""} : Outcome{{}, "malformed multipart body"};
    auto same = [&](const Outcome& o, const std::string& how) {
      EXPECT_EQ(o.err, want.err) << how;
      EXPECT_EQ(o.parts, want.parts) << how;
    };
    same(parse("b", {c.body}), "whole");
    same(parseBytewise("b", c.body), "byte by byte");
    std::string_view b(c.body);
    // The 11 cuts run from before the limit to past the line ends that follow it, so some fall
    // inside the CR LF or the blank line. There the parser has to judge the limit from a half-seen
    // end.
    for (size_t cut = c.limitAt - 4; cut <= c.limitAt + 6; ++cut)
      same(parse("b", {b.substr(0, cut), b.substr(cut)}), "cut at " + std::to_string(cut));
  }
}

// Bodies the fuzz target found parsed one way whole and another in pieces
// (the first line of each file is the Content-Type, the rest the body).
TEST(Multipart, FoundBodiesParseAlikeWholeAndInPieces) {
  for (const char* name : {"multipart-property-padding-line-over-256-min.txt",
                           "multipart-property-padding-line-over-256-whole-vs-pieces.txt",
                           "multipart-property-part-head-over-16k-min.txt",
                           "multipart-property-part-head-over-16k-whole-vs-pieces.txt"}) {
    SCOPED_TRACE(name);
    auto in = ReadFile(std::string(CW_TESTDATA_DIR "/http/multipart/") + name);
    ASSERT_TRUE(in) << in.error().Text();
    // Only the first newline separates the two; later ones belong to the body.
    const size_t eol = in->find('\n');
    ASSERT_NE(eol, std::string::npos);
    auto boundary = MultipartParser::BoundaryOf(in->substr(0, eol));
    ASSERT_TRUE(boundary);
    const std::string_view body = std::string_view(*in).substr(eol + 1);
    const Outcome whole = parse(*boundary, {body});
    // Agreement alone would not do: each of these bodies must also be refused when fed whole.
    EXPECT_EQ(whole.err, "malformed multipart body");
    const Outcome bytes = parseBytewise(*boundary, body);
    EXPECT_EQ(bytes.err, whole.err);
    // The parts reported before the failure must match as well, not only the error.
    EXPECT_EQ(bytes.parts, whole.parts);
  }
}

TEST(Multipart, ASinkThatStopsEndsTheParse) {
  struct Stopper : MultipartParser::Sink {
    int parts = 0;
    // Accepts the first part and refuses the second.
    bool Part(std::string_view, std::string_view, std::string_view) override { return ++parts < 2; }
    bool Data(std::string_view) override { return true; }
  } s;
  MultipartParser p("b", s);
  // The names are unquoted here, which the parser takes as well. The whole body comes in one
  // piece, so the stop happens in the middle of a single Feed.
  auto st = p.Feed("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b\r\n"
                   "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--b--");
  EXPECT_FALSE(st);
  // The refused call counts too, so 2 shows that the sink was asked about the second part and not
  // again after it.
  EXPECT_EQ(s.parts, 2);
  // The failure sticks: neither more bytes nor the end of the body brings the parser back.
  EXPECT_FALSE(p.Feed("more"));
  EXPECT_FALSE(p.Finish());
}

TEST(Multipart, BoundaryOfContentType) {
  // The accepted cases cover a key in upper case, a quoted value with a semicolon inside, and no
  // space after the separator. A missing, a bare empty and a quoted empty boundary all give the
  // same error.
  struct Case {
    const char* contentType;
    const char* boundary;  // nullptr: refused
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryA1b2", "----WebKitFormBoundaryA1b2"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=x", "x"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
  };
  for (const auto& c : cases) {
    auto b = MultipartParser::BoundaryOf(c.contentType);
    if (c.boundary) {
      ASSERT_TRUE(b) << c.contentType;
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b) << c.contentType;
      EXPECT_EQ(b.error().Text(), "no multipart boundary param in Content-Type");
    }
  }
  // One character over the limit of 70.
  EXPECT_FALSE(MultipartParser::BoundaryOf("multipart/form-data; boundary=" + std::string(71, 'q')));
}

}  // namespace
}  // namespace cw::http
