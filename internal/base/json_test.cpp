/*
 * Pins the exact text and error messages of the JSON writer, parser and decoder, mostly with
 * tables of inputs and expected results. Number formatting and quoting are checked alone, then
 * chains of Writer calls ended by Finish, then the Value tree that Parse builds, and last the
 * Decoder that reads typed fields out of such a tree. Writer and Decoder let a chain run on after
 * a fault and tell the first one at the end, so the tests ask for the error once the chain is
 * done. Because messages are compared whole, a change of wording fails here too.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

namespace cw::json {
namespace {

// The expected text is the shortest run of digits that reads back as the same number. Plain
// decimals serve from 1e-6 up to below 1e21, and an exponent outside that: 1e-6 gives "0.000001"
// but 1e-7 gives "1e-7", and 1e20 is written in full but 1e21 is "1e+21". A positive exponent
// carries its plus sign, and negative zero keeps its minus.
TEST(JsonNumber, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {25, "25"},
      {0.05, "0.05"},
      {-8, "-8"},
      {1.5, "1.5"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345678e3, "123456789012345680000"},  // shortest digits, then zeros
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want) << c.want;

  // A float needs its own shortest form: 0.1f widened to double would print as 0.10000000149011612
  // instead of 0.1.
  struct Case32 {
    float v;
    const char* want;
  } cases32[] = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const auto& c : cases32) EXPECT_EQ(FormatNumber32(c.v), c.want) << c.want;
}

TEST(JsonWriter, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain 中文", "\"plain 中文\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\x7f", 5), "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"bad\xFFutf8\xC3", R"("bad\ufffdutf8\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},       // 4-byte sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// One sequence of calls for both layouts, with empty containers in an object and in an array. The
// float 0.1f must print as 0.1, so it has to stay a float on its way through Field, and the
// largest uint64_t fits neither an int64_t nor a double exactly.
void writeSample(Writer& w) {
  w.BeginObject()
      .Field("name", "a<b")
      .Field("n", 3)
      .Field("x", 0.5)
      .Field("f", 0.1f)
      .Field("on", true)
      .Key("none")
      .Null()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginArray()
      .EndArray()
      .BeginObject()
      .Field("k", uint64_t(18446744073709551615ull))
      .EndObject()
      .EndArray()
      .EndObject();
}

TEST(JsonWriter, CompactAndIndentedForms) {
  Writer compact;
  writeSample(compact);
  auto c = compact.Finish();
  ASSERT_TRUE(c) << c.error().Text();
  const std::string wantCompact =
      R"({"name":"a\u003cb","n":3,"x":0.5,"f":0.1,"on":true,"none":null,"empty":{},"list":[1,[],{"k":18446744073709551615}]})";
  EXPECT_EQ(*c, wantCompact);

  Writer indented(true);
  writeSample(indented);
  auto in = indented.Finish();
  ASSERT_TRUE(in);
  const std::string wantIndented = "{\n"
                                   "  \"name\": \"a\\u003cb\",\n"
                                   "  \"n\": 3,\n"
                                   "  \"x\": 0.5,\n"
                                   "  \"f\": 0.1,\n"
                                   "  \"on\": true,\n"
                                   "  \"none\": null,\n"
                                   "  \"empty\": {},\n"
                                   "  \"list\": [\n"
                                   "    1,\n"
                                   "    [],\n"
                                   "    {\n"
                                   "      \"k\": 18446744073709551615\n"
                                   "    }\n"
                                   "  ]\n"
                                   "}";
  EXPECT_EQ(*in, wantIndented);
  // Indenting finished compact text must give the same bytes as writing indented from the start,
  // so the two ways cannot drift apart unnoticed.
  EXPECT_EQ(Indent(wantCompact), wantIndented);
  // Blanks in the input are dropped before the layout is made anew, and an empty container closes
  // on its own line even when blanks stood inside it.
  EXPECT_EQ(Indent(" {\"a\" : [ ] , \"b\":{ }}"), "{\n  \"a\": [],\n  \"b\": {}\n}");

  Writer empty(true);
  empty.BeginArray().EndArray();
  EXPECT_EQ(*empty.Finish(), "[]");
}

// The feature parameter document with its defaults, the writer's main user.
TEST(JsonWriter, ParameterDocumentGolden) {
  // The same calls run in both layouts. Whole doubles lose their fraction, so fMinHz given as 40.0
  // is written 40, just as an integer would be.
  for (bool indent : {false, true}) {
    Writer w(indent);
    w.BeginObject()
        .Field("algorithm", "mel-goertzel-v2")
        .Field("version", 3)
        .Field("sampleRate", 48000)
        .Field("frameSize", 1024)
        .Field("hopSize", 256)
        .Field("window", "hann-periodic")
        .Field("melBands", 64)
        .Field("fMinHz", 40.0)
        .Field("fMaxHz", 16000.0)
        .Field("windowFrames", 32)
        .Field("norm", "mean-subtract+l2")
        .Field("logFloorDb", -20.0)
        .Field("floorMode", "window-relative")
        .Key("noise")
        .BeginObject()
        .Field("method", "subtract")
        .Field("highPassHz", 120.0)
        .Field("overSubtract", 1.5)
        .Field("gainFloorDb", -8.0)
        .Field("mix", 1.0)
        .Field("adaptiveGate", true)
        .Field("gateMarginDb", 4.0)
        .Field("gateFloorDbfs", -70.0)
        .EndObject()
        .EndObject();
    auto text = w.Finish();
    ASSERT_TRUE(text);
    if (!indent) {
      EXPECT_EQ(*text,
                R"({"algorithm":"mel-goertzel-v2","version":3,"sampleRate":48000,"frameSize":1024,"hopSize":256,)"
                R"("window":"hann-periodic","melBands":64,"fMinHz":40,"fMaxHz":16000,"windowFrames":32,)"
                R"("norm":"mean-subtract+l2","logFloorDb":-20,"floorMode":"window-relative","noise":{"method":)"
                R"("subtract","highPassHz":120,"overSubtract":1.5,"gainFloorDb":-8,"mix":1,"adaptiveGate":true,)"
                R"("gateMarginDb":4,"gateFloorDbfs":-70}})");
      EXPECT_EQ(text->size(), 398u);
    } else {
      // The 108 bytes over the compact 398 are layout alone: 14 outer members take 3 bytes of line
      // break and indent, 8 inner ones take 5, the 22 colons are each followed by a blank, and the
      // two closing braces add 3 and 1.
      EXPECT_EQ(text->size(), 506u);
      EXPECT_EQ(*text,
                "{\n  \"algorithm\": \"mel-goertzel-v2\",\n  \"version\": 3,\n  \"sampleRate\": 48000,\n"
                "  \"frameSize\": 1024,\n  \"hopSize\": 256,\n  \"window\": \"hann-periodic\",\n"
                "  \"melBands\": 64,\n  \"fMinHz\": 40,\n  \"fMaxHz\": 16000,\n  \"windowFrames\": 32,\n"
                "  \"norm\": \"mean-subtract+l2\",\n  \"logFloorDb\": -20,\n  \"floorMode\": \"window-relative\",\n"
                "  \"noise\": {\n    \"method\": \"subtract\",\n    \"highPassHz\": 120,\n"
                "    \"overSubtract\": 1.5,\n    \"gainFloorDb\": -8,\n    \"mix\": 1,\n"
                "    \"adaptiveGate\": true,\n    \"gateMarginDb\": 4,\n    \"gateFloorDbfs\": -70\n  }\n}");
    }
  }
}

// A number JSON cannot express makes Finish fail instead of leaving broken text.
TEST(JsonWriter, NonFiniteFloatFailsTheDocument) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    // The NaN after the bad value must not replace the first error: in the infinity rows the
    // message still names +Inf or -Inf.
    w.BeginObject().Field("ok", 1.0).Field("bad", c.v).Field("later", std::nan("")).EndObject();
    auto r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  Writer w32;
  w32.Float32(-std::numeric_limits<float>::infinity());
  ASSERT_FALSE(w32.Finish());
  // Finish is called a second time on the same writer, and the failure is still there to be told.
  EXPECT_EQ(w32.Finish().error().Text(), "json: unsupported value: -Inf");
}

// Raw text is laid out anew but its values are not recomputed: 1.50 and 1e3 keep their spelling
// and the blank inside "a b<" stays, while the < in that string is escaped as in written text.
TEST(JsonWriter, RawValueIsCompactedOrReindented) {
  const std::string raw = "{ \"method\" : \"a b<\",\n  \"mix\":1.50, \"list\": [ 1e3 ,true] }";
  Writer c;
  c.BeginObject().Field("v", 3).Key("noise").RawValue(raw).EndObject();
  EXPECT_EQ(*c.Finish(), R"({"v":3,"noise":{"method":"a b\u003c","mix":1.50,"list":[1e3,true]}})");

  // The raw object takes its indent from the place where it is put, so its members start at four
  // blanks and its list elements at six.
  Writer in(true);
  in.BeginObject().Key("noise").RawValue(raw).EndObject();
  EXPECT_EQ(*in.Finish(),
            "{\n  \"noise\": {\n    \"method\": \"a b\\u003c\",\n    \"mix\": 1.50,\n    \"list\": [\n"
            "      1e3,\n      true\n    ]\n  }\n}");

  Writer absent;
  absent.BeginObject().Key("noise").RawValue("").EndObject();
  EXPECT_EQ(*absent.Finish(), R"({"noise":null})");

  // Raw text is checked as it is added. The parser's own message, here about the } that stands
  // where a value should be, follows a fixed prefix.
  Writer bad;
  bad.BeginArray().RawValue("{\"a\":}").EndArray();
  auto r = bad.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' looking for "
            "beginning of value");
}

// The message depends on what the parser was looking for when it stopped. A trailing comma in an
// object asks for a key string, in an array for a value. Input that ends inside a number, a
// literal word or an escape is told as a blank character, as with "-" or "tru", whereas an
// unclosed string or container is an unexpected end. In "01" the 0 is already a whole number, so
// the 1 counts as text after the top-level value. A stray byte is shown as the character of that
// code: 0xC3 appears as U+00C3, which is C3 83 in UTF-8.
TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

TEST(JsonParse, NestingLimit) {
  // Gives depth opening brackets and as many closing ones, so the text is well formed and depth
  // alone decides the result.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Parse(nested(10000));
  ASSERT_TRUE(ok) << ok.error().Text();
  // One level past the limit fails at the opening bracket itself, before the closing ones are
  // reached.
  auto deep = Parse(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(JsonParse, ValuesRawTextAndStrings) {
  const std::string doc = " {\"a\" : [1, -0.50e+2 ,\"x\\u00e9\\ud83c\\udfb5\"],\n \"noise\" : { \"m\" : \"s\" , \"g\":-8.0 },"
                          "\"t\":true,\"n\":null} ";
  auto r = Parse(doc);
  ASSERT_TRUE(r) << r.error().Text();
  const Value& v = *r;
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.Members().size(), 4u);
  EXPECT_EQ(v.Members()[0].first, "a");
  // The document has one blank at either end, and the raw text of the outer value leaves out just
  // those two; the blanks and line break inside it stay.
  EXPECT_EQ(v.Raw(), doc.substr(1, doc.size() - 2));
  const Value* a = v.Find("a");
  ASSERT_TRUE(a && a->IsArray());
  EXPECT_EQ(a->Raw(), "[1, -0.50e+2 ,\"x\\u00e9\\ud83c\\udfb5\"]");
  // A number keeps its literal as its text, and conversion is left to the typed getters: -0.50e+2
  // is -0.5 times 100, so AsDouble gives -50.
  EXPECT_EQ(a->Items()[1].AsString(), "-0.50e+2");
  EXPECT_EQ(a->Items()[1].Raw(), "-0.50e+2");
  EXPECT_EQ(a->Items()[1].AsDouble(), -50);
  EXPECT_EQ(a->Items()[2].AsString(), "x\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_EQ(v.Find("noise")->Raw(), "{ \"m\" : \"s\" , \"g\":-8.0 }");
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_EQ(v.Find("n")->Raw(), "null");

  // Copies made before the raw text is first asked for still see it.
  Value copy = *v.Find("noise");
  // Each thread has its own slot, so their writes do not meet, and both joins come before either
  // slot is read.
  std::string fromThreads[2];
  std::thread t1([&] { fromThreads[0] = copy.Raw(); });
  std::thread t2([&] { fromThreads[1] = v.Find("noise")->Raw(); });
  t1.join();
  t2.join();
  EXPECT_EQ(fromThreads[0], fromThreads[1]);
  EXPECT_EQ(fromThreads[0], "{ \"m\" : \"s\" , \"g\":-8.0 }");

  // Faulty text inside a string does not fail the parse; U+FFFD (EF BF BD) takes its place. In the
  // second row C3 opens a two-byte character but "(" cannot continue it, so C3 alone is replaced
  // and "(" is kept.
  struct Str {
    std::string in;
    std::string want;
  } strs[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"bad\xFF\xC3(\"", "bad\xEF\xBF\xBD\xEF\xBF\xBD("},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},                     // lone high surrogate
      {R"("\udc00\ud83c\udfb5")", "\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},  // lone low, then a pair
      {R"("\ud83c\u0041")", "\xEF\xBF\xBD" "A"},             // high + non-low: both read
  };
  for (const auto& s : strs) {
    auto p = Parse(s.in);
    ASSERT_TRUE(p) << s.in;
    EXPECT_EQ(p->AsString(), s.want) << s.in;
  }
}

TEST(JsonParse, FindPrefersExactThenLastFolded) {
  auto r = Parse(R"({"Mode":1,"MODE":2,"mode":3,"mode":4,"other":5})");
  ASSERT_TRUE(r);
  // Two members have exactly this spelling, and the later one is returned.
  EXPECT_EQ(r->Find("mode")->AsString(), "4");
  // An exact match wins over later members that differ in case, so this is 1 although three folded
  // matches follow it.
  EXPECT_EQ(r->Find("Mode")->AsString(), "1");
  // No member is spelled this way, so the last one that matches in another case is taken.
  EXPECT_EQ(r->Find("mOdE")->AsString(), "4");
  EXPECT_EQ(r->Find("missing"), nullptr);
}

// Reads one document that breaks the strict rules on purpose: repeated keys, other letter cases,
// nulls and an unknown member, none of which is a fault.
TEST(JsonDecoder, LenientRules) {
  auto r = Parse(R"({
    "DEVICE": "first", "device": "second", "Device": null,
    "sampleRate": 44100, "SAMPLERATE": 48000,
    "flag": true, "unknown": [1, 2],
    "count": null,
    "big": 9007199254740993, "whole": 2, "sci": 1000,
    "u": 4294967295, "f": 0.1, "d": -1.5e-3,
    "names": ["a", null, "b"],
    "ſize": 7
  })");
  ASSERT_TRUE(r) << r.error().Text();
  std::string device;
  // count starts at 42 so that a null which wrote 0 into it would show.
  int sampleRate = 0, count = 42, whole = 0, sci = 0, size = 0;
  bool flag = false;
  int64_t big = 0;
  uint32_t u = 0;
  float f = 0;
  double d = 0;
  std::vector<std::string> names;
  Decoder dec(*r, "capture");
  // Get returns the decoder, so the fields are read in one chain and a fault is asked for once,
  // after it. The type of the variable chooses the conversion and the range.
  dec.Get("device", device)
      .Get("sampleRate", sampleRate)
      .Get("flag", flag)
      .Get("count", count)
      .Get("big", big)
      .Get("whole", whole)
      .Get("sci", sci)
      .Get("u", u)
      .Get("f", f)
      .Get("d", d)
      .Get("names", names)
      .Get("size", size);
  ASSERT_TRUE(dec.Ok()) << dec.error().Text();
  EXPECT_EQ(device, "second");  // last non-null match wins
  // Get lets matching members overwrite the field in document order, so the later SAMPLERATE wins
  // over the exact spelling. Find works otherwise and prefers the exact one.
  EXPECT_EQ(sampleRate, 48000);
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, 42);  // null keeps the field
  // This is 2^53 + 1, which a double cannot hold; on a way through double it would come out as
  // 9007199254740992.
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(sci, 1000);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(d, -1.5e-3);
  // A null element still takes a place in the list, as an empty text.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(size, 7);  // long s folds to S
  // The null "Device" comes later in the document, but the exact spelling decides here.
  EXPECT_EQ(dec.Find("device")->AsString(), "second");
}

// Integer fields want an integer literal, so 2.0 and 1e3 are refused although their values are
// whole. The literal is quoted when a number does not suit a numeric field; for a field of another
// type the message just says "number". An element of the wrong type in a list is told under the
// list's path, with the type of an element.
TEST(JsonDecoder, TypeErrorsNameTheField) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"n":"5"})", "json: cannot unmarshal string into field capture.n of type int"},
      {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into field capture.n of type int"},
      {R"({"n":1e-1})", "json: cannot unmarshal number 1e-1 into field capture.n of type int"},
      {R"({"n":2.0})", "json: cannot unmarshal number 2.0 into field capture.n of type int"},
      {R"({"n":1e3})", "json: cannot unmarshal number 1e3 into field capture.n of type int"},
      {R"({"n":3000000000})", "json: cannot unmarshal number 3000000000 into field capture.n of type int"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field capture.i64 of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field capture.u of type uint32"},
      {R"({"s":5})", "json: cannot unmarshal number into field capture.s of type string"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field capture.b of type bool"},
      {R"({"d":1e999})", "json: cannot unmarshal number 1e999 into field capture.d of type float64"},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e39 into field capture.f of type float32"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field capture.list of type list of strings"},
      {R"({"list":["a",1]})", "json: cannot unmarshal number into field capture.list of type string"},
      {R"({"sub":[]})", "json: cannot unmarshal array into field capture.sub of type object"},
      // The first failing member is reported even when a later one is fine.
      {R"({"n":"x","N":7})", "json: cannot unmarshal string into field capture.n of type int"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    ASSERT_TRUE(r) << c.doc;
    int n = 9;
    int64_t i64 = 0;
    uint32_t u = 0;
    std::string s;
    bool b = false;
    double d = 0;
    float f = 0;
    // A starting element shows that a failed list is not half stored: ["a",1] reads its first
    // element well, yet the field must still hold "keep".
    std::vector<std::string> list{"keep"};
    Decoder dec(*r, "capture");
    // The chain asks for the fields of every row at once. Members that are absent are no fault, so
    // the error can come from nothing but the member the row gives.
    dec.Get("n", n).Get("i64", i64).Get("u", u).Get("s", s).Get("b", b).Get("d", d).Get("f", f).Get("list", list);
    // The callback reports success, so the row with an array for sub can fail on nothing but the
    // type that With asks for.
    dec.With("sub", Value::Type::Object, [](const Value&) -> Status { return {}; });
    ASSERT_FALSE(dec.Ok()) << c.doc;
    EXPECT_EQ(dec.error().Text(), c.want);
    EXPECT_FALSE(dec.status());
    EXPECT_EQ(list, std::vector<std::string>{"keep"}) << c.doc;
  }
}

// The edges of each integer kind: the largest and smallest literal taken,
// and the first one past them refused.
TEST(JsonDecoder, IntegerFieldsAtTheirLimits) {
  // want is an int64_t because it can hold the values of the three kinds tested.
  // 10000000000000000000 is there because it fits an unsigned 64-bit number and must still be
  // refused for int64. A minus sign alone does not rule out uint32, since -0 is taken as 0.
  struct Case {
    const char* literal;
    const char* kind;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", "int", true, 0},
      {"-0", "int", true, 0},
      {"2147483647", "int", true, 2147483647},
      {"-2147483648", "int", true, -2147483648LL},
      {"2147483648", "int", false, 0},
      {"-2147483649", "int", false, 0},
      {"9223372036854775807", "int64", true, 9223372036854775807LL},
      {"-9223372036854775808", "int64", true, std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", "int64", false, 0},
      {"10000000000000000000", "int64", false, 0},
      {"4294967295", "uint32", true, 4294967295LL},
      {"4294967296", "uint32", false, 0},
      {"-0", "uint32", true, 0},
  };
  for (const auto& c : cases) {
    // The checks below print no row of their own, so the trace names the kind and the literal when
    // one fails.
    SCOPED_TRACE(std::string(c.kind) + " " + c.literal);
    auto r = Parse(std::string(R"({"v":)") + c.literal + "}");
    ASSERT_TRUE(r);
    Decoder dec(*r, "x");
    // No row expects -1, nor the 7 that the uint32 variable starts from, so a field left unread
    // cannot pass for a good result.
    int64_t got = -1;
    // Get picks its limits by the type of the variable, so each kind needs a variable of its own
    // type before the value is widened into got.
    if (std::string_view(c.kind) == "int") {
      int v = -1;
      dec.Get("v", v);
      got = v;
    } else if (std::string_view(c.kind) == "int64") {
      dec.Get("v", got);
    } else {
      uint32_t v = 7;
      dec.Get("v", v);
      got = v;
    }
    ASSERT_EQ(dec.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(dec.error().Text(),
                std::string("json: cannot unmarshal number ") + c.literal + " into field x.v of type " + c.kind);
    }
  }
}

TEST(JsonDecoder, NestedObjectsMergeInOrder) {
  auto r = Parse(R"({"noise":{"method":"hp"},"Noise":{"mix":0.5},"x":null,"top":[1]})");
  ASSERT_TRUE(r);
  std::string method;
  double mix = 1;
  int calls = 0;
  Decoder dec(*r);
  // With calls back for each matching member that is not null, in document order. The first object
  // sets method and the second sets mix, and neither resets what the other has read.
  dec.With("noise", Value::Type::Object, [&](const Value& v) {
    ++calls;
    Decoder sub(v, "noise");
    sub.Get("method", method).Get("mix", mix);
    // Returning the inner decoder's status is what carries a fault in the nested object to the
    // outer decoder.
    return sub.status();
  });
  dec.With("x", Value::Type::Object, [&](const Value&) -> Status {
    ++calls;
    return {};
  });
  ASSERT_TRUE(dec.Ok());
  // Two calls come from noise and Noise; the null x must not reach its callback.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(method, "hp");
  EXPECT_EQ(mix, 0.5);

  // An error returned by the callback becomes the decoder's error word for word, with no path put
  // before it.
  dec.With("noise", Value::Type::Object, [](const Value&) -> Status { return Fail("inner failure"); });
  EXPECT_EQ(dec.error().Text(), "inner failure");

  // A decoder built over something other than an object holds its error from the start, before a
  // field is asked for.
  Decoder notObject(r->Find("top")->Items()[0]);
  EXPECT_EQ(notObject.error().Text(), "json: cannot unmarshal number into value of type object");
  // A conversion outside a decoder knows no field, so its message says "value" where a decoder
  // would give the path.
  auto conv = ToInt64(*r->Find("top"));
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error().Text(), "json: cannot unmarshal array into value of type int64");
}

}  // namespace
}  // namespace cw::json
