/*
 * Reduces a list of ids to those whose bit is clear in a bit set, keeping their order. The first
 * call picks the 16-lane AVX-512 routine or the plain loop by what the processor supports, and
 * later calls reuse that choice. The vector routine leaves its last ids, fewer than 16, to the
 * plain loop.
 */
#include "hnsw/scan.hpp"

#include <immintrin.h>

namespace kelpra::scan {

namespace {

using Fn = std::size_t (*)(const std::uint64_t*, const std::uint32_t*, std::size_t, std::uint32_t*) noexcept;

// Sixteen ids at a time: gather the 32-bit word holding each id's bit (the
// set's 64-bit words, read as pairs of little-endian halves), test the bit,
// and compress the ids whose bit is clear.
__attribute__((target("avx512f"))) std::size_t unvisited_avx512(const std::uint64_t* bits,
                                                                const std::uint32_t* ids,
                                                                std::size_t count,
                                                                std::uint32_t* out) noexcept {
  typedef std::uint32_t U __attribute__((vector_size(64)));
  const __m512i one = _mm512_set1_epi32(1);
  std::size_t i = 0, k = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i v = _mm512_loadu_si512(ids + i);
    // Id 70 gathers 32-bit word 2, the low half of bits[1], whose bit 6 is then tested.
    const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF,
                                                      reinterpret_cast<__m512i>(U(v) >> 5), bits, 4);
    const __m512i shifted = reinterpret_cast<__m512i>(U(words) >> (U(v) & 31));
    const __mmask16 fresh = _mm512_testn_epi32_mask(shifted, one);
    // k never exceeds i, so this full store ends within count entries; the zeros after the kept
    // ids are overwritten or lie past the returned count.
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi32(fresh, v));
    k += static_cast<std::size_t>(__builtin_popcount(fresh));
  }
  return k + unvisited_scalar(bits, ids + i, count - i, out + k);
}

Fn choose() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? &unvisited_avx512 : &unvisited_scalar;
}

}  // namespace

std::size_t unvisited_scalar(const std::uint64_t* bits, const std::uint32_t* ids, std::size_t count,
                             std::uint32_t* out) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t x = ids[i];
    out[k] = x;
    // k moves only past an id whose bit is clear, so a visited id is overwritten by the next.
    k += ~(bits[x >> 6] >> (x & 63)) & 1;
  }
  return k;
}

std::size_t unvisited(const std::uint64_t* bits, const std::uint32_t* ids, std::size_t count,
                      std::uint32_t* out) noexcept {
  static const Fn fn = choose();
  return fn(bits, ids, count, out);
}

}  // namespace kelpra::scan
