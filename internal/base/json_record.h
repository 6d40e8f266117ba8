// Records written and read through one list of their fields.
//
// The records of one kind of document (a family) are described by a class
// that lists each record's fields once, in their JSON order:
//
//   struct itemRecords {
//     template <json::RecordOf<Hint> S, class V>
//     static void Fields(S& h, V&& visit) {
//       visit("grid", h.Grid);
//       visit("icon", h.Icon, json::Written::UnlessEmpty);
//     }
//     ...
//   };
//
// The writer, the lenient reader and the copy below all go through that
// list (as may a module's own visitors), so a field listed there is
// written, read and copied alike. A field is a text, a bool, an integer,
// a float, a time (SysTime), a list of texts, a record of the family or a
// list of such records. visit's third argument, where there is one, is an
// option of the field: a Written tells the writer whether an empty value
// is left out; the reader hands whatever it is to its hook.
//
// The class may also give:
//   static constexpr json::RecordRules kRules{...};  how its times are kept
//   static std::string_view Name(const R&);          a record's name in paths
//
// The reader names a field by its path: its record's path, ".", its key
// (the key alone at the top). A document's record is read at the path it
// is given, a nested record at its field's path, the elements of a list at
// the list's path; a record with a Name reads its nested records and lists
// at "<Name>.<key>" instead.
//
// Everything here works on the caller's objects only and keeps no state.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace cw::json {

template <class S, class R>
concept RecordOf = std::same_as<std::remove_const_t<S>, R>;

// How the writer takes a field: always, or left out when it is empty (an
// empty text or list, a number 0, false). Times and nested records are
// always written.
enum class Written { Always, UnlessEmpty };

// How the records of a family keep their times: RFC 3339 with the
// fraction of the second, in UTC.
struct RecordRules {
  // The zero time (SysTime{}) is written "0001-01-01T00:00:00Z", and a text
  // of that second is read as the zero time (the nanosecond clock does not
  // reach year 1).
  bool ZeroTimeAsYearOne = false;
  // Times are read once every other member has read well, so that of a
  // document with several faults the first of the others is told; else
  // in field order, while no fault has been found.
  bool TimesLast = false;
};

// The text of a time under the rules.
std::string TimeText(SysTime t, const RecordRules& rules);

// The reader's hook when the caller has none.
struct NoHook {
  template <class... A>
  void operator()(A&&...) const {}
};

// Writes r as an object.
template <class Records, class R>
void WriteRecord(Writer& w, const R& r);
// r as a document: indented, without a final newline.
template <class Records, class R>
Result<std::string> EncodeRecord(const R& r);

// Reads the members of d's object over r's fields: a key matches its field
// in any letter case, absent and null members leave the field as it is, a
// nested record is read over the one there, a list of records replaces the
// list once every element reads well (a null element is a record of default
// values), and the first fault is d's error (the fields after it are still
// read, but no time). After reading each field that is not a time, a record
// or a list of records, calls hook(d, key, field, option...) with the
// decoder of the field's record.
template <class Records, class R, class Hook = NoHook>
void ReadRecord(Decoder& d, R& r, const Hook& hook = {});
// A whole document over r: null changes nothing; anything but an object is
// "json: cannot unmarshal <type> into <what>"; r is read at path.
template <class Records, class R, class Hook = NoHook>
Status DecodeRecord(std::string_view text, std::string_view path, std::string_view what, R& r,
                    const Hook& hook = {});

// Copies the listed fields of from to to (a nested record or list whole);
// to's other members keep their values.
template <class Records, class R>
void CopyFields(const R& from, R& to);

// ---------------------------------------------------------------- details

namespace internal {

template <class Records>
constexpr RecordRules rulesOf() {
  if constexpr (requires { Records::kRules; }) {
    return Records::kRules;
  } else {
    return RecordRules{};
  }
}

template <class T>
constexpr bool isList = false;
template <class T>
constexpr bool isList<std::vector<T>> = true;
// A nested object: a record of its own, not a text, a time or a list.
template <class T>
constexpr bool isRecord =
    std::is_class_v<T> && !std::same_as<T, std::string> && !std::same_as<T, SysTime> && !isList<T>;

template <class T>
bool emptyField(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

// Whether a field's options leave it out when empty; options for others
// say nothing.
template <class O>
bool unlessEmpty(const O& option) {
  if constexpr (std::same_as<O, Written>) {
    return option == Written::UnlessEmpty;
  } else {
    return false;
  }
}
template <class... O>
bool leftOutWhenEmpty(const O&... option) {
  return (unlessEmpty(option) || ...);
}

template <class Records>
struct writer {
  Writer& w;
  template <class T, class... O>
  void operator()(std::string_view key, const T& field, const O&... option) const {
    if constexpr (!std::same_as<T, SysTime> && !isRecord<T>) {
      if (leftOutWhenEmpty(option...) && emptyField(field)) return;
    }
    w.Key(key);
    if constexpr (std::same_as<T, SysTime>) {
      w.String(TimeText(field, rulesOf<Records>()));
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      w.BeginArray();
      for (const auto& s : field) w.String(s);
      w.EndArray();
    } else if constexpr (isList<T>) {
      w.BeginArray();
      for (const auto& e : field) WriteRecord<Records>(w, e);
      w.EndArray();
    } else if constexpr (isRecord<T>) {
      WriteRecord<Records>(w, field);
    } else if constexpr (std::same_as<T, std::string>) {
      w.String(field);
    } else if constexpr (std::same_as<T, bool>) {
      w.Bool(field);
    } else if constexpr (std::same_as<T, float>) {
      w.Float32(field);
    } else if constexpr (std::is_floating_point_v<T>) {
      w.Float(field);
    } else if constexpr (std::is_signed_v<T>) {
      w.Int(field);
    } else {
      w.Uint(field);
    }
  }
};

// The path at which a record read at `path` reads its nested records and
// lists.
template <class Records, class R>
std::string nestedPath(const R& r, const std::string& path) {
  if constexpr (requires { Records::Name(r); }) {
    return std::string(Records::Name(r));
  } else {
    return path;
  }
}

// A time member; null leaves it. A fault is d's error.
void readTime(Decoder& d, std::string_view key, const RecordRules& rules, SysTime& out);
// "json: cannot unmarshal <type> into field <path> of type object", for a
// list element that is not an object.
Error notAnObject(const Value& v, const std::string& path);

template <class Records, class R, class Hook>
Status readObject(const Value& v, const std::string& path, R& out, const Hook& hook) {
  Decoder d(v, path);
  ReadRecord<Records>(d, out, hook);
  return d.status();
}

// A list of records; a null element is a record of default values. The
// list is replaced only when every element reads well.
template <class Records, class T, class Hook>
Status readList(const Value& arr, const std::string& path, std::vector<T>& out, const Hook& hook) {
  std::vector<T> list;
  for (const auto& e : arr.Items()) {
    T rec{};
    if (!e.IsNull()) {
      if (!e.IsObject()) return Fail(notAnObject(e, path));
      CW_TRY(readObject<Records>(e, path, rec, hook));
    }
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return {};
}

template <class Records, class Hook>
struct reader {
  Decoder& d;
  const Hook& hook;
  const std::string& nested;
  std::vector<std::pair<std::string_view, SysTime*>>& later;  // times read last
  template <class T, class... O>
  void operator()(std::string_view key, T& field, const O&... option) const {
    constexpr RecordRules rules = rulesOf<Records>();
    if constexpr (std::same_as<T, SysTime>) {
      if (rules.TimesLast) {
        later.emplace_back(key, &field);
      } else if (d.Ok()) {
        readTime(d, key, rules, field);
      }
    } else if constexpr (isList<T> && !std::same_as<T, std::vector<std::string>>) {
      d.With(key, Value::Type::Array,
             [&](const Value& a) { return readList<Records>(a, FieldPath(nested, key), field, hook); });
    } else if constexpr (isRecord<T>) {
      d.With(key, Value::Type::Object,
             [&](const Value& o) { return readObject<Records>(o, FieldPath(nested, key), field, hook); });
    } else {
      d.Get(key, field);
      hook(d, key, field, option...);
    }
  }
};

}  // namespace internal

template <class Records, class R>
void WriteRecord(Writer& w, const R& r) {
  w.BeginObject();
  Records::Fields(r, internal::writer<Records>{w});
  w.EndObject();
}

template <class Records, class R>
Result<std::string> EncodeRecord(const R& r) {
  Writer w(true);
  WriteRecord<Records>(w, r);
  return w.Finish();
}

template <class Records, class R, class Hook>
void ReadRecord(Decoder& d, R& r, const Hook& hook) {
  const std::string nested = internal::nestedPath<Records>(r, d.path());
  std::vector<std::pair<std::string_view, SysTime*>> later;
  Records::Fields(r, internal::reader<Records, Hook>{d, hook, nested, later});
  for (auto& [key, t] : later) {
    if (!d.Ok()) break;
    internal::readTime(d, key, internal::rulesOf<Records>(), *t);
  }
}

template <class Records, class R, class Hook>
Status DecodeRecord(std::string_view text, std::string_view path, std::string_view what, R& r, const Hook& hook) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return {};
  if (!doc->IsObject()) {
    return Fail(Error("json: cannot unmarshal " + std::string(Value::TypeName(doc->type())) + " into " +
                      std::string(what)));
  }
  return internal::readObject<Records>(*doc, std::string(path), r, hook);
}

template <class Records, class R>
void CopyFields(const R& from, R& to) {
  std::vector<const void*> at;
  Records::Fields(from, [&](std::string_view, const auto& field, const auto&...) { at.push_back(&field); });
  size_t i = 0;
  Records::Fields(to, [&]<class T>(std::string_view, T& field, const auto&...) {
    field = *static_cast<const T*>(at[i++]);
  });
}

}  // namespace cw::json
