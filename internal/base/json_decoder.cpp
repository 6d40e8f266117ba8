// Field decoding: the lenient rules of Decoder and the number conversions.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace cw::json {
namespace {

bool keyMatches(std::string_view key, std::string_view field) { return key == field || foldEqual(key, field); }

Error unmarshalError(std::string_view what, std::string_view path, std::string_view kind) {
  std::string t = "json: cannot unmarshal ";
  t += what;
  if (path.empty()) {
    t += " into value of type ";
  } else {
    t += " into field ";
    t += path;
    t += " of type ";
  }
  t += kind;
  return Error(std::move(t));
}

// The integer an integer literal ("-" and digits, as the parser took it)
// stands for, when it lies in [lo, hi].
bool literalToInt(std::string_view lit, int64_t lo, int64_t hi, int64_t* out) {
  const bool neg = !lit.empty() && lit[0] == '-';
  std::string_view digits = lit.substr(neg ? 1 : 0);
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));  // "0" and "-0"
  if (digits.size() > 19) return false;
  unsigned __int128 mag = 0;
  for (char c : digits) mag = mag * 10 + unsigned(c - '0');
  __int128 v = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  if (v < lo || v > hi) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

Result<int64_t> toInteger(const Value& v, std::string_view what, std::string_view kind, int64_t lo, int64_t hi) {
  if (!v.IsNumber()) return Fail(unmarshalError(Value::TypeName(v.type()), what, kind));
  int64_t n;
  // Like Go, an integer field takes only an integer literal: 2.0 and 1e3 are refused.
  if (v.AsString().find_first_of(".eE") != std::string::npos || !literalToInt(v.AsString(), lo, hi, &n))
    return Fail(unmarshalError("number " + v.AsString(), what, kind));
  return n;
}

}  // namespace

// ---------------------------------------------------------------- Decoder

std::string FieldPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

Decoder::Decoder(const Value& object, std::string path) : obj_(object), path_(std::move(path)) {
  if (!obj_.IsObject() && !obj_.IsNull()) err_ = unmarshalError(Value::TypeName(obj_.type()), path_, "object");
}

Status Decoder::status() const {
  if (err_) return Fail(*err_);
  return {};
}

void Decoder::SetError(Error e) {
  if (!err_) err_ = std::move(e);
}

bool Decoder::TypeError(std::string_view key, const Value& v, const char* kind) {
  SetError(unmarshalError(Value::TypeName(v.type()), FieldPath(path_, key), kind));
  return false;
}

// The standard decoder applies every key that names a field (exactly or by
// case folding) in document order, and null changes nothing; so the value in
// effect is the last non-null match.
const Value* Decoder::Find(std::string_view key) const {
  const Value* last = nullptr;
  const Value* lastNonNull = nullptr;
  for (const auto& [k, v] : obj_.Members()) {
    if (!keyMatches(k, key)) continue;
    last = &v;
    if (!v.IsNull()) lastNonNull = &v;
  }
  return lastNonNull ? lastNonNull : last;
}

namespace {

// Calls fn for each non-null member that names `key`, in document order, so
// that earlier members' errors are reported like the standard decoder does.
template <class Fn>
void eachMatch(const Value& obj, std::string_view key, Fn fn) {
  for (const auto& [k, v] : obj.Members()) {
    if (!v.IsNull() && keyMatches(k, key)) fn(v);
  }
}

// One integer field of type T: every matching member in turn, range-checked.
template <class T>
void getInteger(Decoder& d, const Value& obj, const std::string& path, std::string_view key, const char* kind,
                T& out) {
  eachMatch(obj, key, [&](const Value& v) {
    auto n = toInteger(v, FieldPath(path, key), kind, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (n) {
      out = static_cast<T>(*n);
    } else {
      d.SetError(n.error());
    }
  });
}

}  // namespace

Decoder& Decoder::Get(std::string_view key, std::string& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.IsString()) {
      out = v.AsString();
    } else {
      TypeError(key, v, "string");
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, bool& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.IsBool()) {
      out = v.AsBool();
    } else {
      TypeError(key, v, "bool");
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, int& out) {
  getInteger<int>(*this, obj_, path_, key, "int", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, int64_t& out) {
  getInteger<int64_t>(*this, obj_, path_, key, "int64", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, uint32_t& out) {
  getInteger<uint32_t>(*this, obj_, path_, key, "uint32", out);
  return *this;
}

Decoder& Decoder::Get(std::string_view key, double& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    auto d = ToDouble(v, FieldPath(path_, key));
    if (d) {
      out = *d;
    } else {
      SetError(d.error());
    }
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, float& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (!v.IsNumber()) {
      TypeError(key, v, "float32");
      return;
    }
    // Rounded once, from the literal, to 32 bits.
    float f = strtof_l(v.AsString().c_str(), nullptr, cLocale());
    if (std::isinf(f)) {
      SetError(unmarshalError("number " + v.AsString(), FieldPath(path_, key), "float32"));
      return;
    }
    out = f;
  });
  return *this;
}

Decoder& Decoder::Get(std::string_view key, std::vector<std::string>& out) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (!v.IsArray()) {
      TypeError(key, v, "list of strings");
      return;
    }
    std::vector<std::string> list;
    list.reserve(v.Items().size());
    for (const Value& item : v.Items()) {
      if (item.IsString()) {
        list.push_back(item.AsString());
      } else if (item.IsNull()) {
        list.emplace_back();
      } else {
        TypeError(key, item, "string");
        return;
      }
    }
    out = std::move(list);
  });
  return *this;
}

Decoder& Decoder::With(std::string_view key, Value::Type want, const std::function<Status(const Value&)>& fn) {
  eachMatch(obj_, key, [&](const Value& v) {
    if (v.type() != want) {
      TypeError(key, v, Value::TypeName(want));
      return;
    }
    Status st = fn(v);
    if (!st) SetError(st.error());
  });
  return *this;
}

Result<int64_t> ToInt64(const Value& v, std::string_view what) {
  return toInteger(v, what, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Result<double> ToDouble(const Value& v, std::string_view what) {
  if (!v.IsNumber()) return Fail(unmarshalError(Value::TypeName(v.type()), what, "float64"));
  double d = v.AsDouble();
  if (std::isinf(d)) return Fail(unmarshalError("number " + v.AsString(), what, "float64"));
  return d;
}

}  // namespace cw::json
