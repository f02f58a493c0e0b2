// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it): the
// checksum of every part of an index file. Computed with the SSE 4.2 crc32
// instruction where the CPU has it (chosen at run time), else with a
// table-driven loop over 8 bytes at a time; both give the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelpra::io {

// The checksum of `bytes` continued from `crc` (0 to start): the CRC of a
// concatenation is crc32c(b, crc32c(a)).
std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc = 0) noexcept;

// The same with the table-driven loop only, whatever the CPU: the reference
// the instruction path is tested against.
std::uint32_t crc32c_portable(std::span<const std::byte> bytes, std::uint32_t crc = 0) noexcept;

// "sse4.2" or "portable": the path crc32c takes on this CPU and build.
const char* crc32c_path() noexcept;

}  // namespace kelpra::io
