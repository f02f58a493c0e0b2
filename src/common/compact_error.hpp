// How a compaction (Store::compacted, graph::compacted) can fail. Either way
// the index it read is left exactly as it was.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelpra {

enum class CompactError : std::uint8_t {
  OutOfMemory,  ///< an allocation failed
  Stopped,      ///< the stop flag was raised before the compacted copy was whole
};

constexpr std::string_view name(CompactError e) noexcept {
  switch (e) {
    case CompactError::OutOfMemory: return "OutOfMemory";
    case CompactError::Stopped: return "Stopped";
  }
  return "Unknown";
}

}  // namespace kelpra
