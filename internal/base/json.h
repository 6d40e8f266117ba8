// JSON with the program's rules.
//
// Writing (Writer): members in the order the caller emits them, integers in
// plain decimal, floats in the shortest form that reads back (no point when
// integral; exponent form below 1e-6 and from 1e21, as "1e-07" -> "1e-7"),
// float32 values in their own shortest form, and <, >, &, U+2028, U+2029 as
// \u escapes; invalid UTF-8 becomes U+FFFD. Compact or indented (prefix "",
// indent two spaces: "{\n  \"a\": 1\n}"); empty containers print "{}"/"[]".
//
// Reading (Parse + Value + Decoder): a DOM that keeps object members in
// order and each value's raw text. Decoder applies the lenient rules: a key
// matches a field regardless of letter case, and the members that match are
// applied in document order (so the last non-null one is in effect), unknown
// keys are ignored, null leaves the field as it was, a value of the wrong type
// is an error (the first one is reported). Integer fields take only an
// integer literal in range (2, -7), not 2.0, 1e3 or 1.5; float fields refuse
// numbers beyond their range.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace cw::json {

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  bool AsBool() const { return b_; }
  double AsDouble() const;                 // number as float64 (may be inf if out of range)
  const std::string& AsString() const { return s_; }  // unescaped string; number: its literal
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }

  // The exact source text of this value (as it stood in the document).
  // Thread-safe; for objects and arrays it is cut from the document on first use.
  const std::string& Raw() const;

  // Object lookup: exact key first, then the last case-insensitive match.
  const Value* Find(std::string_view key) const;

  static const char* TypeName(Type t);  // "string", "number", "bool", "array", "object", "null"

 private:
  friend class Parser;
  // Containers share the document text and cut their raw text lazily, so a
  // deeply nested document costs memory in proportion to its size, not to
  // size times depth.
  struct RawText;
  Type type_ = Type::Null;
  bool b_ = false;
  std::string s_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
  std::string raw_;                    // scalars
  std::shared_ptr<RawText> rawText_;  // objects and arrays
};

// Parses one JSON document (surrounding white space allowed, nothing else).
// Errors read like "invalid character 'x' looking for beginning of value" or
// "unexpected end of JSON input".
Result<Value> Parse(std::string_view text);

// Lenient field decoding. Each Get leaves `out` unchanged when the key is
// absent or null; a wrong type gives
// "json: cannot unmarshal <type> into field <path> of type <kind>".
class Decoder {
 public:
  Decoder(const Value& object, std::string path = "");
  bool Ok() const { return !err_.has_value(); }
  const Error& error() const { return *err_; }
  Status status() const;
  // Where the object lies, as error texts name it ("" for the document).
  const std::string& path() const { return path_; }

  // The member in effect for key: the last non-null match (exact or by
  // case), else the last null match, else nullptr.
  const Value* Find(std::string_view key) const;

  Decoder& Get(std::string_view key, std::string& out);
  Decoder& Get(std::string_view key, bool& out);
  Decoder& Get(std::string_view key, int& out);      // a fraction or out of range is an error
  Decoder& Get(std::string_view key, int64_t& out);
  Decoder& Get(std::string_view key, uint32_t& out);
  Decoder& Get(std::string_view key, double& out);
  Decoder& Get(std::string_view key, float& out);
  Decoder& Get(std::string_view key, std::vector<std::string>& out);
  // Nested object or array: fn is called with the member when it is present
  // and not null; a member of another kind than `want` is a type error.
  Decoder& With(std::string_view key, Value::Type want, const std::function<Status(const Value&)>& fn);

  void SetError(Error e);

 private:
  bool TypeError(std::string_view key, const Value& v, const char* kind);
  const Value& obj_;
  std::string path_;
  std::optional<Error> err_;
};

// A member's path in error texts: "<path>.<key>", or the key alone when
// path is empty.
std::string FieldPath(std::string_view path, std::string_view key);

// Conversions used by Decoder, also for array elements.
Result<int64_t> ToInt64(const Value& v, std::string_view what = "");
Result<double> ToDouble(const Value& v, std::string_view what = "");

class Writer {
 public:
  explicit Writer(bool indent = false, std::string indentUnit = "  ");

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);    // float64 form; a non-finite value marks the writer failed
  Writer& Float32(float v);   // float32 form
  Writer& String(std::string_view s);
  // Already-encoded JSON text, compacted (re-indented in indented form) with
  // <, >, & and U+2028/9 escaped in its strings; empty text writes null;
  // invalid JSON marks the writer failed.
  Writer& RawValue(std::string_view json);

  // Shorthands: Key + value.
  Writer& Field(std::string_view k, std::string_view s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const char* s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const std::string& s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, bool b) { return Key(k).Bool(b); }
  Writer& Field(std::string_view k, int v) { return Key(k).Int(v); }
  Writer& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  Writer& Field(std::string_view k, uint32_t v) { return Key(k).Uint(v); }
  Writer& Field(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  Writer& Field(std::string_view k, double v) { return Key(k).Float(v); }
  Writer& Field(std::string_view k, float v) { return Key(k).Float32(v); }

  // The document text; fails with "json: unsupported value: NaN" (or +Inf,
  // -Inf) when a non-finite float was written.
  Result<std::string> Finish() const;
  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();
  void Newline();
  bool indent_;
  std::string unit_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::optional<std::string> bad_;
};

// Encodes s as a JSON string literal with the escaping rules above.
std::string Quote(std::string_view s);
// The JSON number form of a float64 / float32 (caller ensures finiteness).
std::string FormatNumber(double v);
std::string FormatNumber32(float v);
// Re-indents compact JSON (Go's json.Indent with prefix "" and the given unit).
std::string Indent(std::string_view compact, std::string_view unit = "  ");

}  // namespace cw::json
