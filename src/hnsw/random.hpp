// The random source of insertion: xoshiro256** seeded from the operating
// system's entropy, one generator per thread. Tests seed their own.
#pragma once

#include <cstdint>

namespace kelpra::io {
struct GraphCodec;  // io/graph_file.hpp: writes and reads these arrays
}

namespace kelpra {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept;
  // This thread's generator, seeded from std::random_device on first use.
  static Rng& for_this_thread();

  std::uint64_t next_u64() noexcept;
  // A uniform double in [0, 1) from the top 53 bits of one draw.
  double uniform() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  friend struct io::GraphCodec;
  std::uint64_t s_[4];
};

}  // namespace kelpra
