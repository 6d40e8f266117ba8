// Dot products of one int8 template with a window. Each int8 x float product
// is exact in double, so the vector forms (several accumulators, a different
// summation order) differ from the reference only in the last bits of a sum.
// The vector forms are compiled with function-level target attributes and
// chosen at run time by a CPU check; the build itself stays portable.
#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "internal/index/index_internal.h"

namespace cw::index::internal {

double DotReference(const int8_t* q, const float* w, int n) {
  double d = 0;
  for (int j = 0; j < n; ++j)
    if (q[j] != 0) d += double(q[j]) * double(w[j]);
  return d;
}

namespace {

double dotPortable(const int8_t* q, const double* w, int n) {
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    a0 += double(q[j]) * w[j];
    a1 += double(q[j + 1]) * w[j + 1];
    a2 += double(q[j + 2]) * w[j + 2];
    a3 += double(q[j + 3]) * w[j + 3];
  }
  for (; j < n; ++j) a0 += double(q[j]) * w[j];
  return (a0 + a1) + (a2 + a3);
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) double dotAVX2(const int8_t* q, const double* w, int n) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256i lo = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j)));
    __m256i hi = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j + 8)));
    // The product of an int8 and a double-widened float is exact, so a fused
    // multiply-add rounds exactly as a separate add would.
    a0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(lo)), _mm256_loadu_pd(w + j), a0);
    a1 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1)), _mm256_loadu_pd(w + j + 4), a1);
    a2 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(hi)), _mm256_loadu_pd(w + j + 8), a2);
    a3 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1)), _mm256_loadu_pd(w + j + 12), a3);
  }
  __m256d s = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
  __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double d = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  for (; j < n; ++j) d += double(q[j]) * w[j];
  return d;
}

// GCC 12 warns about the deliberately undefined upper lanes inside its own
// AVX-512 conversion intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512dq"))) double dotAVX512(const int8_t* q, const double* w, int n) {
  __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m512d q0 = _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j))));
    __m512d q1 = _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j + 8))));
    __m512d q2 = _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j + 16))));
    __m512d q3 = _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j + 24))));
    a0 = _mm512_fmadd_pd(q0, _mm512_loadu_pd(w + j), a0);
    a1 = _mm512_fmadd_pd(q1, _mm512_loadu_pd(w + j + 8), a1);
    a2 = _mm512_fmadd_pd(q2, _mm512_loadu_pd(w + j + 16), a2);
    a3 = _mm512_fmadd_pd(q3, _mm512_loadu_pd(w + j + 24), a3);
  }
  double d = _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)));
  for (; j < n; ++j) d += double(q[j]) * w[j];
  return d;
}

// Two templates against one window: every window load serves both.
__attribute__((target("avx512f,avx512dq"))) void dot2AVX512(const int8_t* q, const int8_t* r, const double* w,
                                                          int n, double* out) {
  __m512d a0 = _mm512_setzero_pd(), a1 = a0, b0 = a0, b1 = a0;
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    // The template block streams from memory for large indexes: fetch ahead.
    if ((j & 63) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(q + j) + 2 * ptrdiff_t(n), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(r + j) + 2 * ptrdiff_t(n), _MM_HINT_T0);
    }
    __m512d w0 = _mm512_loadu_pd(w + j), w1 = _mm512_loadu_pd(w + j + 8);
    a0 = _mm512_fmadd_pd(_mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j)))), w0, a0);
    a1 = _mm512_fmadd_pd(_mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j + 8)))), w1, a1);
    b0 = _mm512_fmadd_pd(_mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + j)))), w0, b0);
    b1 = _mm512_fmadd_pd(_mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + j + 8)))), w1, b1);
  }
  double da = _mm512_reduce_add_pd(_mm512_add_pd(a0, a1));
  double db = _mm512_reduce_add_pd(_mm512_add_pd(b0, b1));
  for (; j < n; ++j) {
    da += double(q[j]) * w[j];
    db += double(r[j]) * w[j];
  }
  out[0] = da;
  out[1] = db;
}
#pragma GCC diagnostic pop

#endif

template <double (*dot)(const int8_t*, const double*, int)>
void pairOf(const int8_t* q, const int8_t* r, const double* w, int n, double* out) {
  out[0] = dot(q, w, n);
  out[1] = dot(r, w, n);
}

}  // namespace

std::vector<Kernel> AvailableKernels() {
  std::vector<Kernel> ks{{"portable", dotPortable, pairOf<dotPortable>}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ks.push_back({"avx2", dotAVX2, pairOf<dotAVX2>});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) ks.push_back({"avx512", dotAVX512, dot2AVX512});
#endif
  return ks;
}

const Kernel& BestKernel() {
  static const Kernel best = AvailableKernels().back();
  return best;
}

}  // namespace cw::index::internal
