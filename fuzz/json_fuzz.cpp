// The JSON reader through its public surface: a parsed document keeps its
// text, the writer's compact and indented copies of it parse to the same
// values, and the lenient decoder takes any member into any field kind.
#include <cmath>

#include "fuzz_util.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace {

using namespace cw;

bool same(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::Type::Null: return true;
    case json::Value::Type::Bool: return a.AsBool() == b.AsBool();
    case json::Value::Type::Number:
    case json::Value::Type::String: return a.AsString() == b.AsString();
    case json::Value::Type::Array:
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); i++)
        if (!same(a.Items()[i], b.Items()[i])) return false;
      return true;
    case json::Value::Type::Object:
      if (a.Members().size() != b.Members().size()) return false;
      for (size_t i = 0; i < a.Members().size(); i++)
        if (a.Members()[i].first != b.Members()[i].first || !same(a.Members()[i].second, b.Members()[i].second))
          return false;
      return true;
  }
  return false;
}

std::string rewritten(const json::Value& v, bool indent) {
  json::Writer w(indent);
  w.RawValue(v.Raw());
  auto text = w.Finish();
  CW_FUZZ_CHECK(text, "the writer refused a parsed document: " + (text ? std::string() : text.error().Text()));
  return *text;
}

// Every field kind on the first members: a wrong type is an error, never more.
void decodeMembers(const json::Value& obj) {
  size_t n = 0;
  for (const auto& [key, value] : obj.Members()) {
    if (n++ == 8) break;
    std::string s;
    bool b = false;
    int i = 0;
    int64_t i64 = 0;
    uint32_t u32 = 0;
    double d = 0;
    float f = 0;
    std::vector<std::string> list;
    json::Decoder dec(obj, "Doc");
    dec.Get(key, s).Get(key, b).Get(key, i).Get(key, i64).Get(key, u32).Get(key, d).Get(key, f).Get(key, list);
    (void)dec.status();
    dec.With(key, json::Value::Type::Object, [](const json::Value& v) { return json::Decoder(v).status(); });
    CW_FUZZ_CHECK(!std::isnan(d), "a float field took NaN");
    (void)json::ToInt64(value), (void)json::ToDouble(value);
    (void)obj.Find(ToLower(key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  auto v = json::Parse(in);
  if (!v) return 0;
  const std::string_view trimmed = [&] {
    std::string_view t = in;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    return t;
  }();
  CW_FUZZ_CHECK(v->Raw() == trimmed, "the raw text is not the document");
  for (bool indent : {false, true}) {
    std::string text = rewritten(*v, indent);
    auto back = json::Parse(text);
    CW_FUZZ_CHECK(back, "the writer's copy does not parse: " + (back ? std::string() : back.error().Text()));
    CW_FUZZ_CHECK(same(*v, *back), "the writer's copy holds other values");
  }
  if (v->IsObject()) decodeMembers(*v);
  return 0;
}
