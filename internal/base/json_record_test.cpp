/*
 * Runs the record templates over two small structs through two families: one with the default
 * rules, the other with year-one zero times, times read last and a named outer record. The tests
 * write records to text, decode JSON over a prefilled record, watch the reader's hook and copy
 * fields. After a good read the record is written back through the plain family, so one string
 * comparison covers the listed fields.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace cw::json {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  SysTime At{};
};

// Holds the kinds of field a family can list, from plain text to a list of records. NotListed
// stays out of both families' lists, so a copy can be shown to pass it by.
struct Outer {
  std::string ID;
  bool Flag = false;
  double Score = 0;
  int64_t Count = 0;
  float Ratio = 0;
  std::vector<std::string> Tags;
  SysTime At{};
  Inner One;
  std::vector<Inner> Many;
  std::string Note;
  std::string NotListed;
};

// An option of the reader's hook alone.
enum class marked { Yes };

// A family with the default rules and no names...
struct plainRecords {
  // RecordOf takes both Inner and const Inner, so one list serves the writer's const record and
  // the reader's mutable one. The same constraint tells this overload from the one for Outer.
  template <RecordOf<Inner> S, class V>
  static void Fields(S& r, V&& visit) {
    visit("name", r.Name, marked::Yes);
    visit("n", r.N);
    visit("at", r.At);
  }
  template <RecordOf<Outer> S, class V>
  static void Fields(S& r, V&& visit) {
    visit("id", r.ID, marked::Yes);
    visit("flag", r.Flag, Written::UnlessEmpty);
    visit("score", r.Score);
    visit("count", r.Count, Written::UnlessEmpty);
    visit("ratio", r.Ratio);
    visit("tags", r.Tags, Written::UnlessEmpty);
    visit("at", r.At, Written::UnlessEmpty);   // a time is always written
    visit("one", r.One, Written::UnlessEmpty);  // and so is a record
    visit("many", r.Many, Written::UnlessEmpty);
    visit("note", r.Note, Written::UnlessEmpty);
  }
};

// ...and the same records with the year-one zero time, times read last
// and a named outer record.
struct storedRecords : plainRecords {
  // The field lists are inherited; the templates find kRules and Name by asking whether they
  // exist. Name takes an Outer, so Inner has no name and keeps the path it was read at, as in
  // "Outer.many.name".
  static constexpr RecordRules kRules{.ZeroTimeAsYearOne = true, .TimesLast = true};
  static std::string_view Name(const Outer&) { return "Outer"; }
};

Outer filled() {
  Outer o;
  o.ID = "a<b>";
  o.Flag = true;
  o.Score = 0.1;
  o.Count = -3;
  o.Ratio = 0.1f;
  o.Tags = {"x", ""};
  // 1767225600 seconds is 2026-01-01T00:00:00Z; the other 123456789 nanoseconds must come out as
  // nine fraction digits.
  o.At = SysTime(std::chrono::nanoseconds(1767225600123456789));
  o.One = {"one", 1, {}};
  o.Many = {{"m", 2, SysTime(std::chrono::seconds(1))}};
  o.Note = "n";
  o.NotListed = "kept";
  return o;
}

Outer withID(std::string id, SysTime at = {}) {
  Outer o;
  o.ID = std::move(id);
  o.At = at;
  return o;
}

// Meant for records with finite numbers; the infinite score below goes through EncodeRecord, whose
// Result can carry the failure.
template <class Records>
std::string compact(const Outer& o) {
  Writer w;
  WriteRecord<Records>(w, o);
  return w.Text();
}

TEST(JsonRecord, WritesTheListInOrderAndLeavesOutEmptyValuesMarkedSo) {
  // Score and ratio have no option, so their zeros are written, while the empty flag, count, tags,
  // many and note drop out. SysTime{} is the epoch, hence 1970 here.
  EXPECT_EQ(compact<plainRecords>(Outer{}),
            R"({"id":"","score":0,"ratio":0,"at":"1970-01-01T00:00:00Z",)"
            R"("one":{"name":"","n":0,"at":"1970-01-01T00:00:00Z"}})");
  EXPECT_EQ(compact<storedRecords>(Outer{}),
            R"({"id":"","score":0,"ratio":0,"at":"0001-01-01T00:00:00Z",)"
            R"("one":{"name":"","n":0,"at":"0001-01-01T00:00:00Z"}})");
  // A time one second past the epoch keeps its 1970 text even in this family: just the exact zero
  // time becomes year one.
  EXPECT_EQ(compact<storedRecords>(filled()),
            R"({"id":"a\u003cb\u003e","flag":true,"score":0.1,"count":-3,"ratio":0.1,"tags":["x",""],)"
            R"("at":"2026-01-01T00:00:00.123456789Z","one":{"name":"one","n":1,"at":"0001-01-01T00:00:00Z"},)"
            R"("many":[{"name":"m","n":2,"at":"1970-01-01T00:00:01Z"}],"note":"n"})");
  auto doc = EncodeRecord<plainRecords>(withID("x"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "{\n  \"id\": \"x\",\n  \"score\": 0,\n  \"ratio\": 0,\n  \"at\": \"1970-01-01T00:00:00Z\",\n"
                  "  \"one\": {\n    \"name\": \"\",\n    \"n\": 0,\n    \"at\": \"1970-01-01T00:00:00Z\"\n  }\n}");
  Outer bad;
  bad.Score = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeRecord<plainRecords>(bad));
}

// Cases start from the ID "before", so a member that is absent or null shows as a value left
// standing.
TEST(JsonRecord, ReadsLenientlyAndNamesFaultsByTheFamilysPaths) {
  struct testCase {
    std::string doc;
    bool stored;
    std::string err;  // empty: reads well
    std::string after;  // the record written back (plain form), when it reads well
  };
  const std::string untouched = compact<plainRecords>(withID("before"));
  const std::vector<testCase> cases = {
      {"null", false, "", untouched},
      {R"({"unknown":1,"id":null})", false, "", untouched},
      {R"({"ID":"a","Tags":["x",null],"ONE":{"Name":"n"},"many":[null,{"n":2}],"note":"","score":1e-7})", true, "",
       R"({"id":"a","score":1e-7,"ratio":0,"tags":["x",""],"at":"1970-01-01T00:00:05Z",)"
       R"("one":{"name":"n","n":0,"at":"1970-01-01T00:00:00Z"},)"
       R"("many":[{"name":"","n":0,"at":"1970-01-01T00:00:00Z"},{"name":"","n":2,"at":"1970-01-01T00:00:00Z"}]})"},
      {"[1]", false, "json: cannot unmarshal array into the test record", ""},
      {R"({"id":)", false, "unexpected end of JSON input", ""},
      // The document's path; nested records at their field's path, or at
      // the record's name where it has one; list elements at the list's.
      {R"({"count":"x"})", false, "json: cannot unmarshal string into field count of type int64", ""},
      {R"({"count":"x"})", true, "json: cannot unmarshal string into field doc.count of type int64", ""},
      {R"({"one":{"n":1.5}})", false, "json: cannot unmarshal number 1.5 into field one.n of type int64", ""},
      {R"({"one":{"n":1.5}})", true, "json: cannot unmarshal number 1.5 into field Outer.one.n of type int64", ""},
      {R"({"many":[{"name":5}]})", true, "json: cannot unmarshal number into field Outer.many.name of type string", ""},
      {R"({"many":[5]})", false, "json: cannot unmarshal number into field many of type object", ""},
      {R"({"many":{}})", false, "json: cannot unmarshal object into field many of type array", ""},
      {R"({"one":[]})", false, "json: cannot unmarshal array into field one of type object", ""},
      // Times: in field order, or once the rest read well.
      {R"({"note":7,"at":5})", false,
       "json: cannot unmarshal number into field at (an RFC 3339 time text)", ""},
      {R"({"note":7,"at":5})", true, "json: cannot unmarshal number into field doc.note of type string", ""},
      {R"({"many":[{"at":true}]})", true,
       "json: cannot unmarshal bool into field Outer.many.at (an RFC 3339 time text)", ""},
      {R"({"at":"2026-01-01T01:00:00+01:00","AT":null})", false, "",
       compact<plainRecords>(withID("before", SysTime(std::chrono::seconds(1767225600))))},
      {R"({"at":"0001-01-01T00:00:00Z"})", false, R"(parsing time "0001-01-01T00:00:00Z": out of range)", ""},
      {R"({"at":"0001-01-01T00:00:00.5+01:00"})", true, "", untouched},
  };
  for (const auto& c : cases) {
    Outer o = withID("before");
    // Five seconds tells a time that was not read from one read as zero: the "ID" case must keep
    // 00:00:05, while the year-one text with fraction and offset must bring back SysTime{} and so
    // match untouched.
    if (c.stored) o.At = SysTime(std::chrono::seconds(5));
    Status st = c.stored ? DecodeRecord<storedRecords>(c.doc, "doc", "the test record", o)
                         : DecodeRecord<plainRecords>(c.doc, "", "the test record", o);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().Text();
      EXPECT_EQ(compact<plainRecords>(o), c.after) << c.doc;
    } else {
      ASSERT_FALSE(st) << c.doc;
      EXPECT_EQ(st.error().Text(), c.err) << c.doc;
    }
  }
}

TEST(JsonRecord, TheHookSeesEachFieldReadWithItsOptionAndDecoder) {
  auto doc = Parse(R"({"id":" a ","ONE":{"name":" b "},"one":{"n":3},"many":[{"name":" c "}],"note":" d "})");
  ASSERT_TRUE(doc);
  std::vector<std::string> seen;
  auto hook = [&]<class T, class... O>(Decoder& d, std::string_view key, T& field, const O&...) {
    // A fold over no options is true, so the size check is needed to shut out fields without an
    // option. Note carries a Written instead of a marked and is passed over, which is why it stays
    // " d " below.
    if constexpr (std::same_as<T, std::string> && (std::same_as<O, marked> && ...) && sizeof...(O) == 1) {
      seen.push_back(FieldPath(d.path(), key) + "=" + field);
      // The hook runs after the value is stored, so this assignment stays in the record. The
      // second "one" object has no name, yet the hook still runs for that field and sees "hooked"
      // from the first.
      field = "hooked";
    }
  };
  Decoder d(*doc, "top");
  Outer o;
  ReadRecord<storedRecords>(d, o, hook);
  ASSERT_TRUE(d.Ok()) << d.error().Text();
  // Each match of a nested record is read in turn, with its own decoder.
  EXPECT_EQ(seen, (std::vector<std::string>{"top.id= a ", "Outer.one.name= b ", "Outer.one.name=hooked",
                                            "Outer.many.name= c "}));
  EXPECT_EQ(o.ID, "hooked");
  EXPECT_EQ(o.Note, " d ");
  EXPECT_EQ(o.Many.at(0).Name, "hooked");
}

TEST(JsonRecord, CopyFieldsCopiesTheListedFieldsAlone) {
  const Outer from = filled();
  Outer to;
  to.NotListed = "mine";
  CopyFields<plainRecords>(from, to);
  // filled() gives the listed fields of Outer values other than their defaults, so one that was
  // not copied would change this text.
  EXPECT_EQ(compact<plainRecords>(to), compact<plainRecords>(from));
  EXPECT_EQ(to.NotListed, "mine");
}

}  // namespace
}  // namespace cw::json
