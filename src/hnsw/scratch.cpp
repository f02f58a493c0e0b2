#include "hnsw/scratch.hpp"

#include <algorithm>

namespace kelpra {

namespace {

thread_local std::vector<std::unique_ptr<Scratch>> pool;

}  // namespace

void NodeBits::reset(std::uint64_t n) {
  const std::uint64_t words = (n + 63) / 64;
  if (words_.size() < words) words_.resize(words);
  std::fill(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(words), 0);
}

void DistanceCache::reset(std::uint64_t n) {
  known_.reset(n);
  if (distances_.size() < n) distances_.resize(n);
}

void FilterCache::reset(std::uint64_t n) {
  if (stamps_.size() < n) stamps_.resize(n, 0);
  if (gen_ >= kLastGeneration) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    gen_ = 0;
  }
  ++gen_;
}

void Scratch::make_room(std::size_t count) {
  if (missing.size() < count) {
    missing.resize(count);
    rows.resize(count);
    abandonable.resize(count);
    abandonable_rows.resize(count);
  }
  if (sums.size() < count) sums.resize(count);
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
