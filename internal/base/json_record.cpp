// The parts of the record reader and writer that do not depend on the
// record: times and the list elements' type error.
#include "internal/base/json_record.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace cw::json {
namespace {

constexpr std::string_view kYearOne = "0001-01-01T00:00:00Z";

}  // namespace

std::string TimeText(SysTime t, const RecordRules& rules) {
  if (rules.ZeroTimeAsYearOne && t == SysTime{}) return std::string(kYearOne);
  return FormatRFC3339Nano(t, true);
}

namespace internal {

void readTime(Decoder& d, std::string_view key, const RecordRules& rules, SysTime& out) {
  const Value* v = d.Find(key);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) {
    d.SetError(Error(Sprintf("json: cannot unmarshal %s into field %s (an RFC 3339 time text)",
                             Value::TypeName(v->type()), FieldPath(d.path(), key))));
    return;
  }
  const std::string& text = v->AsString();
  // The zero time lies outside the nanosecond clock's range.
  if (rules.ZeroTimeAsYearOne && HasPrefix(text, kYearOne.substr(0, kYearOne.size() - 1))) {
    out = SysTime{};
    return;
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    d.SetError(t.error());
    return;
  }
  out = *t;
}

Error notAnObject(const Value& v, const std::string& path) {
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type object", Value::TypeName(v.type()), path));
}

}  // namespace internal
}  // namespace cw::json
