#include "io/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if !defined(KELPRA_PORTABLE) && defined(__x86_64__)
#include <nmmintrin.h>
#define KELPRA_CRC_SSE42 1
#endif

#include "metrics/target.hpp"

namespace kelpra::io {
namespace {

// The polynomial 0x1EDC6F41 with its bits reversed: the CRC is computed
// least significant bit first.
constexpr std::uint32_t kPoly = 0x82F63B78u;

// table[k][b]: the CRC of byte b followed by k zero bytes, so that eight
// bytes are folded with eight lookups and no dependency between them.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) != 0 ? kPoly : 0u);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr auto kTables = make_tables();

std::uint32_t portable_update(const unsigned char* p, std::size_t n, std::uint32_t c) noexcept {
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    w ^= c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
  return c;
}

}  // namespace

#if defined(KELPRA_CRC_SSE42)
KELPRA_TARGET_BEGIN("sse4.2")
namespace {
// Three independent chains would hide the instruction's latency further; one
// chain already checks several GB/s, well above any disk's rate.
std::uint32_t sse42_update(const unsigned char* p, std::size_t n, std::uint32_t c) noexcept {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = _mm_crc32_u64(c64, w);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return c;
}
}  // namespace
KELPRA_TARGET_END
#endif

namespace {
bool use_sse42() noexcept {
#if defined(KELPRA_CRC_SSE42)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}
}  // namespace

std::uint32_t crc32c_portable(std::span<const std::byte> bytes, std::uint32_t crc) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return ~portable_update(p, bytes.size(), ~crc);
}

std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc) noexcept {
#if defined(KELPRA_CRC_SSE42)
  if (use_sse42()) return ~sse42_update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~crc);
#endif
  return crc32c_portable(bytes, crc);
}

const char* crc32c_path() noexcept { return use_sse42() ? "sse4.2" : "portable"; }

}  // namespace kelpra::io
