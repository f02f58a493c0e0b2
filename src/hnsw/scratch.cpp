#include "hnsw/scratch.hpp"

#include <algorithm>

#include "common/reserve.hpp"

namespace kelpra {

namespace {

thread_local std::vector<std::unique_ptr<Scratch>> pool;

}  // namespace

void NodeBits::reset(std::uint64_t n) {
  const std::uint64_t words = (n + 63) / 64;
  grow_to(words_, words);
  std::fill(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(words), 0);
}

void DistanceCache::reset(std::uint64_t n) {
  known_.reset(n);
  grow_to(distances_, n);
}

void FilterCache::reset(std::uint64_t n) {
  grow_to(stamps_, n, std::uint32_t{0});
  if (gen_ >= kLastGeneration) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    gen_ = 0;
  }
  ++gen_;
}

void Scratch::make_room(std::size_t count) {
  // Each list on its own: after a failure to allocate, the lists that did
  // grow may be longer than the others.
  grow_to(missing, count);
  grow_to(rows, count);
  grow_to(abandonable, count);
  grow_to(abandonable_rows, count);
  grow_to(sums, count);
}

ScratchLease::ScratchLease() {
  if (pool.empty()) {
    s_ = std::make_unique<Scratch>();
  } else {
    s_ = std::move(pool.back());
    pool.pop_back();
  }
}

ScratchLease::~ScratchLease() {
  // Returning the scratch can only fail for lack of memory; then it is freed.
  try {
    pool.push_back(std::move(s_));
  } catch (...) {
  }
}

}  // namespace kelpra
