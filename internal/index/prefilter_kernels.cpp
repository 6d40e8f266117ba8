// Integer dot products of int8 templates with the int8 form of a window, the
// first stage of the two-stage search. Every product and sum is an exact
// integer, so all forms give the same values; the vector forms are compiled
// with function-level target attributes and chosen at run time.
#include <immintrin.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/index/index_internal.h"

namespace cw::index::internal {

namespace {

// The products of the last dim % 64 values, which the vector forms leave.
int32_t tailDot(const int8_t* q, const int8_t* w, int from, int dim) {
  int32_t d = 0;
  for (int j = from; j < dim; ++j) d += int32_t(q[j]) * int32_t(w[j]);
  return d;
}

void dotsScalar(const int8_t* q, size_t count, int dim, const Window8& w, const int32_t*, int32_t* out) {
  for (size_t t = 0; t < count; ++t) out[t] = tailDot(q + t * size_t(dim), w.w.data(), 0, dim);
}

void dotsBatchScalar(const int8_t* q, size_t count, int dim, const Window8* const* w, int windows,
                     const int32_t* qsum, int32_t* out) {
  for (int k = 0; k < windows; ++k) dotsScalar(q, count, dim, *w[k], qsum, out + size_t(k) * count);
}

#if defined(__x86_64__)

// The unsigned operand of VNNI is the window biased by 128; the bias is taken
// off with the template's own sum over the same values. The sums wrap in
// 32 bits, which is harmless: the true value fits (the plan bounds dim).
inline int32_t unbias(int32_t acc, int32_t qsum) { return int32_t(uint32_t(acc) - (uint32_t(qsum) << 7)); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dotsAVX512VNNI(const int8_t* q, size_t count, int dim,
                                                                           const Window8& w, const int32_t* qsum,
                                                                           int32_t* out) {
  const int body = dim & ~63;
  const uint8_t* b = w.biased.data();
  const size_t row = size_t(dim);
  size_t t = 0;
  for (; t + 4 <= count; t += 4) {
    const int8_t* q0 = q + t * row;
    const int8_t* q1 = q0 + row;
    const int8_t* q2 = q1 + row;
    const int8_t* q3 = q2 + row;
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < body; j += 64) {
      const __m512i wv = _mm512_loadu_si512(b + j);
      a0 = _mm512_dpbusd_epi32(a0, wv, _mm512_loadu_si512(q0 + j));
      a1 = _mm512_dpbusd_epi32(a1, wv, _mm512_loadu_si512(q1 + j));
      a2 = _mm512_dpbusd_epi32(a2, wv, _mm512_loadu_si512(q2 + j));
      a3 = _mm512_dpbusd_epi32(a3, wv, _mm512_loadu_si512(q3 + j));
    }
    out[t] = unbias(_mm512_reduce_add_epi32(a0), qsum[t]) + tailDot(q0, w.w.data(), body, dim);
    out[t + 1] = unbias(_mm512_reduce_add_epi32(a1), qsum[t + 1]) + tailDot(q1, w.w.data(), body, dim);
    out[t + 2] = unbias(_mm512_reduce_add_epi32(a2), qsum[t + 2]) + tailDot(q2, w.w.data(), body, dim);
    out[t + 3] = unbias(_mm512_reduce_add_epi32(a3), qsum[t + 3]) + tailDot(q3, w.w.data(), body, dim);
  }
  for (; t < count; ++t) {
    const int8_t* q0 = q + t * row;
    __m512i a0 = _mm512_setzero_si512();
    for (int j = 0; j < body; j += 64)
      a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(b + j), _mm512_loadu_si512(q0 + j));
    out[t] = unbias(_mm512_reduce_add_epi32(a0), qsum[t]) + tailDot(q0, w.w.data(), body, dim);
  }
}

// kBatch windows against two templates at a time: each template row is read
// once for all of them, and the windows stay in the first-level cache.
// Unused window slots repeat the last window; their sums are dropped. (The
// loops over the slots are unrolled so that the sums stay in registers.)
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dotsBatchAVX512VNNI(const int8_t* q, size_t count, int dim,
                                                                                const Window8* const* w, int windows,
                                                                                const int32_t* qsum, int32_t* out) {
  const int body = dim & ~63;
  const uint8_t* b[kBatch];
  for (int k = 0; k < kBatch; ++k) b[k] = w[std::min(k, windows - 1)]->biased.data();
  auto store = [&](size_t t, int k, int32_t sum) {
    out[size_t(k) * count + t] = unbias(sum, qsum[t]) + tailDot(q + t * size_t(dim), w[k]->w.data(), body, dim);
  };
  size_t t = 0;
  for (; t + 2 <= count; t += 2) {
    const int8_t* r0 = q + t * size_t(dim);
    const int8_t* r1 = r0 + dim;
    __m512i a[kBatch], c[kBatch];
#pragma GCC unroll 8
    for (int k = 0; k < kBatch; ++k) a[k] = c[k] = _mm512_setzero_si512();
    for (int j = 0; j < body; j += 64) {
      const __m512i q0 = _mm512_loadu_si512(r0 + j), q1 = _mm512_loadu_si512(r1 + j);
#pragma GCC unroll 8
      for (int k = 0; k < kBatch; ++k) {
        const __m512i wv = _mm512_loadu_si512(b[k] + j);
        a[k] = _mm512_dpbusd_epi32(a[k], wv, q0);
        c[k] = _mm512_dpbusd_epi32(c[k], wv, q1);
      }
    }
    for (int k = 0; k < windows; ++k) {
      store(t, k, _mm512_reduce_add_epi32(a[k]));
      store(t + 1, k, _mm512_reduce_add_epi32(c[k]));
    }
  }
  for (; t < count; ++t) {
    const int8_t* r0 = q + t * size_t(dim);
    __m512i a[kBatch];
#pragma GCC unroll 8
    for (int k = 0; k < kBatch; ++k) a[k] = _mm512_setzero_si512();
    for (int j = 0; j < body; j += 64) {
      const __m512i q0 = _mm512_loadu_si512(r0 + j);
#pragma GCC unroll 8
      for (int k = 0; k < kBatch; ++k) a[k] = _mm512_dpbusd_epi32(a[k], _mm512_loadu_si512(b[k] + j), q0);
    }
    for (int k = 0; k < windows; ++k) store(t, k, _mm512_reduce_add_epi32(a[k]));
  }
}

__attribute__((target("avx512f"))) inline __m256i round8(__m512d v, __m512d inv, __m512d lo, __m512d hi) {
  const __m512d r = _mm512_roundscale_pd(_mm512_mul_pd(v, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm512_cvtpd_epi32(_mm512_min_pd(_mm512_max_pd(r, lo), hi));
}

// QuantizeWindowScalar sixteen values at a time: the same products, the
// same rounding (to nearest, halves to even) and the same clamp.
__attribute__((target("avx512f,avx512dq"))) void quantizeAVX512(std::span<const float> window, Window8& w) {
  const size_t n = window.size(), body = n & ~size_t(15);
  const float* x = window.data();
  __m512 mv = _mm512_setzero_ps();
  for (size_t j = 0; j < body; j += 16) mv = _mm512_max_ps(mv, _mm512_abs_ps(_mm512_loadu_ps(x + j)));
  float mf = _mm512_reduce_max_ps(mv);
  for (size_t j = body; j < n; ++j) mf = std::max(mf, std::fabs(x[j]));
  const double m = double(mf);
  w.maxAbs = m;
  w.step = m > 0 ? m / 127 : 0;
  const double inv = m > 0 ? 127 / m : 0;
  const __m512d vinv = _mm512_set1_pd(inv), lo = _mm512_set1_pd(-127), hi = _mm512_set1_pd(127);
  const __m128i flip = _mm_set1_epi8(char(0x80));
  for (size_t j = 0; j < body; j += 16) {
    const __m512 v = _mm512_loadu_ps(x + j);
    const __m512d a = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    const __m512d b = _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1));
    _mm512_storeu_pd(w.wide.data() + j, a);
    _mm512_storeu_pd(w.wide.data() + j + 8, b);
    const __m128i q = _mm512_cvtepi32_epi8(
        _mm512_inserti64x4(_mm512_castsi256_si512(round8(a, vinv, lo, hi)), round8(b, vinv, lo, hi), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.w.data() + j), q);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.biased.data() + j), _mm_xor_si128(q, flip));
  }
  for (size_t j = body; j < n; ++j) {
    const double v = double(x[j]);
    const int8_t r = int8_t(std::clamp(std::nearbyint(v * inv), -127.0, 127.0));
    w.wide[j] = v;
    w.w[j] = r;
    w.biased[j] = uint8_t(int(r) + 128);
  }
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) inline __m256i ld(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline int32_t hsum256(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

__attribute__((target("avx2,avxvnni"))) void dotsAVXVNNI(const int8_t* q, size_t count, int dim, const Window8& w,
                                                         const int32_t* qsum, int32_t* out) {
  const int body = dim & ~63;
  const uint8_t* b = w.biased.data();
  const size_t row = size_t(dim);
  size_t t = 0;
  for (; t + 2 <= count; t += 2) {
    const int8_t* q0 = q + t * row;
    const int8_t* q1 = q0 + row;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, c0 = a0, c1 = a0;
    for (int j = 0; j < body; j += 64) {
      const __m256i lo = ld(b + j), hi = ld(b + j + 32);
      a0 = _mm256_dpbusd_avx_epi32(a0, lo, ld(q0 + j));
      a1 = _mm256_dpbusd_avx_epi32(a1, hi, ld(q0 + j + 32));
      c0 = _mm256_dpbusd_avx_epi32(c0, lo, ld(q1 + j));
      c1 = _mm256_dpbusd_avx_epi32(c1, hi, ld(q1 + j + 32));
    }
    out[t] = unbias(hsum256(_mm256_add_epi32(a0, a1)), qsum[t]) + tailDot(q0, w.w.data(), body, dim);
    out[t + 1] = unbias(hsum256(_mm256_add_epi32(c0, c1)), qsum[t + 1]) + tailDot(q1, w.w.data(), body, dim);
  }
  for (; t < count; ++t) {
    const int8_t* q0 = q + t * row;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    for (int j = 0; j < body; j += 64) {
      a0 = _mm256_dpbusd_avx_epi32(a0, ld(b + j), ld(q0 + j));
      a1 = _mm256_dpbusd_avx_epi32(a1, ld(b + j + 32), ld(q0 + j + 32));
    }
    out[t] = unbias(hsum256(_mm256_add_epi32(a0, a1)), qsum[t]) + tailDot(q0, w.w.data(), body, dim);
  }
}

__attribute__((target("avx2,avxvnni"))) void dotsBatchAVXVNNI(const int8_t* q, size_t count, int dim,
                                                              const Window8* const* w, int windows,
                                                              const int32_t* qsum, int32_t* out) {
  const int body = dim & ~63;
  const uint8_t* b[kBatch];
  for (int k = 0; k < kBatch; ++k) b[k] = w[std::min(k, windows - 1)]->biased.data();
  for (size_t t = 0; t < count; ++t) {
    const int8_t* row = q + t * size_t(dim);
    __m256i a[kBatch];
#pragma GCC unroll 8
    for (int k = 0; k < kBatch; ++k) a[k] = _mm256_setzero_si256();
    for (int j = 0; j < body; j += 64) {
      const __m256i lo = ld(row + j), hi = ld(row + j + 32);
#pragma GCC unroll 8
      for (int k = 0; k < kBatch; ++k) {
        a[k] = _mm256_dpbusd_avx_epi32(a[k], ld(b[k] + j), lo);
        a[k] = _mm256_dpbusd_avx_epi32(a[k], ld(b[k] + j + 32), hi);
      }
    }
    for (int k = 0; k < windows; ++k)
      out[size_t(k) * count + t] = unbias(hsum256(a[k]), qsum[t]) + tailDot(row, w[k]->w.data(), body, dim);
  }
}

// vpmaddubsw multiplies unsigned by signed bytes and saturates its pair sums
// at 16 bits. The template's magnitude is the unsigned operand and its sign
// moves onto the window value, so every pair sum stays within 2 x 128 x 127.
__attribute__((target("avx2"))) inline __m256i signedStep(__m256i acc, __m256i qv, __m256i x, __m256i ones) {
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(qv), _mm256_sign_epi8(x, qv));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
}

__attribute__((target("avx2"))) void dotsAVX2(const int8_t* q, size_t count, int dim, const Window8& w, const int32_t*,
                                              int32_t* out) {
  const int body = dim & ~63;
  const int8_t* wv = w.w.data();
  const size_t row = size_t(dim);
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t t = 0; t < count; ++t) {
    const int8_t* q0 = q + t * row;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    for (int j = 0; j < body; j += 64) {
      a0 = signedStep(a0, ld(q0 + j), ld(wv + j), ones);
      a1 = signedStep(a1, ld(q0 + j + 32), ld(wv + j + 32), ones);
    }
    out[t] = hsum256(_mm256_add_epi32(a0, a1)) + tailDot(q0, wv, body, dim);
  }
}

__attribute__((target("avx2"))) void dotsBatchAVX2(const int8_t* q, size_t count, int dim, const Window8* const* w,
                                                   int windows, const int32_t*, int32_t* out) {
  const int body = dim & ~63;
  const int8_t* x[kBatch];
  for (int k = 0; k < kBatch; ++k) x[k] = w[std::min(k, windows - 1)]->w.data();
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t t = 0; t < count; ++t) {
    const int8_t* row = q + t * size_t(dim);
    __m256i a[kBatch];
#pragma GCC unroll 8
    for (int k = 0; k < kBatch; ++k) a[k] = _mm256_setzero_si256();
    for (int j = 0; j < body; j += 32) {
      const __m256i qv = ld(row + j);
#pragma GCC unroll 8
      for (int k = 0; k < kBatch; ++k) a[k] = signedStep(a[k], qv, ld(x[k] + j), ones);
    }
    for (int k = 0; k < windows; ++k)
      out[size_t(k) * count + t] = hsum256(a[k]) + tailDot(row, w[k]->w.data(), body, dim);
  }
}

// AVX-VNNI (CPUID leaf 7, subleaf 1, EAX bit 4), which clang 16's
// __builtin_cpu_supports does not know; the operating system's support of
// the registers is that of AVX2, checked beside it.
bool cpuHasAVXVNNI() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
}

#endif

}  // namespace

std::vector<ApproxKernel> AvailableApproxKernels() {
  std::vector<ApproxKernel> ks{{"scalar", dotsScalar, dotsBatchScalar}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) ks.push_back({"avx2", dotsAVX2, dotsBatchAVX2});
  if (__builtin_cpu_supports("avx2") && cpuHasAVXVNNI()) ks.push_back({"avx-vnni", dotsAVXVNNI, dotsBatchAVXVNNI});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni"))
    ks.push_back({"avx512-vnni", dotsAVX512VNNI, dotsBatchAVX512VNNI});
#endif
  return ks;
}

void QuantizeWindow(std::span<const float> window, Window8& out) {
#if defined(__x86_64__)
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }();
  if (wide) {
    out.w.resize(window.size());
    out.biased.resize(window.size());
    out.wide.resize(window.size());
    quantizeAVX512(window, out);
    return;
  }
#endif
  QuantizeWindowScalar(window, out);
}

const ApproxKernel& BestApproxKernel() {
  static const ApproxKernel best = AvailableApproxKernels().back();
  return best;
}

}  // namespace cw::index::internal
