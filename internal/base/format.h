// Text formatting with the verbs and number forms the program's messages use:
//   %v  default form (floats shortest: 25, 0.05, 1e+06, 5e-05; float32 uses
//       its own shortest form; errors print their text; bools true/false)
//   %d  integer, %s text, %q double-quoted text with escapes, %t bool,
//   %f %e %g with precision (%.3f), %x %X %o %b %c %U, %w an error's text,
//   %% a percent sign; flags - + 0 space #, width and precision (also *).
// Width and precision count code points, as the messages are mostly Chinese.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace cw {

// A Go-style duration (nanoseconds), printed as "12ms", "1.5s", "2m3.004s".
struct Duration {
  int64_t ns = 0;
  Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  double Seconds() const { return double(ns) / 1e9; }
  int64_t Milliseconds() const { return ns / 1000000; }
};
std::string FormatDuration(Duration d);

class FmtArg {
 public:
  enum class Kind { Int, Uint, Float64, Float32, Str, Bool, Err, Dur, Ptr, Char };
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  FmtArg(char c) : kind_(Kind::Str), s_(&c_, 1), c_(c) {}
  FmtArg(double v) : kind_(Kind::Float64), d_(v) {}
  FmtArg(float v) : kind_(Kind::Float32), d_(v) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "<nil>") {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e.Text()) {}
  FmtArg(Duration d) : kind_(Kind::Dur), i_(d.ns) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : FmtArg(Duration(d)) {}
  FmtArg(const void* p) : kind_(Kind::Ptr), u_(reinterpret_cast<uintptr_t>(p)) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
  char c_ = 0;
};

std::string VFormat(std::string_view fmt, const FmtArg* args, size_t n);

// Sprintf("%s: %v", a, b). Arguments must outlive the call (they do in an
// ordinary expression).
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return VFormat(fmt, list, sizeof...(A));
}

inline const Error* FirstError(const Error& e) { return &e; }
template <class T>
const Error* FirstError(const T&) { return nullptr; }

// Error whose text is Sprintf(fmt, args...); a %w argument becomes the cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::string text = Sprintf(fmt, args...);
  const Error* cause = nullptr;
  ((cause = cause ? cause : FirstError(args)), ...);
  if (cause && fmt.find("%w") != std::string_view::npos) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text));
}

// Number forms.
std::string FormatFloat(double v, char fmt, int prec, int bitSize = 64);  // Go strconv.FormatFloat
std::string FormatFloatV(double v);                                      // %v of a float64
std::string FormatFloat32V(float v);                                     // %v of a float32
std::string Quote(std::string_view s);                                   // %q (Go strconv.Quote)

}  // namespace cw
