// Working memory of one insertion or query, reused from call to call.
//
// Per-node sets are bit arrays, cleared for each layer search or call; filter
// outcomes are stamped with a generation number. Each thread keeps a pool of
// these, so calls on any number of indexes, and a call
// made while another is running on the same thread, never share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hnsw/state.hpp"

namespace kelpra {

// A scored node.
struct Scored {
  double distance;
  NodeId id;
};

// A set of node ids as one bit per node, emptied by clearing n / 8 bytes:
// small enough to stay in the first-level cache while a search tests it at
// random.
class NodeBits {
 public:
  // Empties the set and makes room for ids below n.
  void reset(std::uint64_t n);
  bool contains(NodeId x) const noexcept { return (words_[x >> 6] >> (x & 63)) & 1; }
  void insert(NodeId x) noexcept { words_[x >> 6] |= std::uint64_t{1} << (x & 63); }
  const std::uint64_t* words() const noexcept { return words_.data(); }
  // Inserts ids[0 .. count), gathering the bits of neighbouring ids that
  // share a word before writing it.
  void insert_all(const NodeId* ids, std::size_t count) noexcept {
    if (count == 0) return;
    std::size_t word = ids[0] >> 6;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t w = ids[i] >> 6;
      if (w != word) {
        words_[word] |= bits;
        word = w;
        bits = 0;
      }
      bits |= std::uint64_t{1} << (ids[i] & 63);
    }
    words_[word] |= bits;
  }
  // Inserts x; 1 when it was absent, else 0.
  std::uint64_t add(NodeId x) noexcept {
    std::uint64_t& w = words_[x >> 6];
    const std::uint64_t absent = ~(w >> (x & 63)) & 1;
    w |= std::uint64_t{1} << (x & 63);
    return absent;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// Distances to one vector (the query or the vector being inserted), exact
// values only, kept for the length of one call.
class DistanceCache {
 public:
  void reset(std::uint64_t n);
  bool find(NodeId x, double& d) const noexcept {
    if (!known_.contains(x)) return false;
    d = distances_[x];
    return true;
  }
  bool contains(NodeId x) const noexcept { return known_.contains(x); }
  void put(NodeId x, double d) noexcept {
    known_.insert(x);
    distances_[x] = d;
  }

 private:
  NodeBits known_;
  std::vector<double> distances_;  ///< meaningful where known_ holds the node
};

// A node's filter outcome as far as one call knows it.
enum class Tested : std::uint8_t { Unknown, Fails, Passes };

// Filter outcomes per node, kept for the length of one query (the predicate
// is pure, so a node's outcome never changes within a call).
class FilterCache {
 public:
  void reset(std::uint64_t n);
  Tested find(NodeId x) const noexcept {
    const std::uint32_t s = stamps_[x];
    if ((s >> 1) != gen_) return Tested::Unknown;
    return (s & 1) != 0 ? Tested::Passes : Tested::Fails;
  }
  void put(NodeId x, bool pass) noexcept { stamps_[x] = (gen_ << 1) | (pass ? 1u : 0u); }

  // A stamp is the generation shifted over the outcome bit, so generations
  // use 31 bits; after the last one every stamp is cleared and they restart.
  static constexpr std::uint32_t kLastGeneration = 0x7FFFFFFFu;

 private:
  std::vector<std::uint32_t> stamps_;  ///< per node: generation << 1 | passes
  std::uint32_t gen_ = 0;              ///< this call's generation, 1 to kLastGeneration
};

struct Scratch {
  NodeBits visited;      ///< the visited set of the running layer search
  NodeBits linked;       ///< nodes linked with the node being inserted
  DistanceCache scored;  ///< distances computed in this call
  FilterCache tested;    ///< filter outcomes of this call
  std::vector<Scored> result;       ///< the result list, ascending by the placement rule
  std::vector<Scored> candidates;   ///< binary min-heap under the pair order
  std::vector<NodeId> decoded;      ///< the expanded node's view, when it lies above layer 0
  std::vector<NodeId> batch;        ///< unvisited admissible neighbours of the expanded node (a prefix)
  // The lists below are written by index up to a count their user keeps,
  // and never shrunk, so that filling them costs no size bookkeeping.
  std::vector<std::uint32_t> missing;     ///< positions in batch scored in full
  std::vector<const double*> rows;        ///< their stored vectors
  std::vector<std::uint32_t> abandonable;      ///< positions in batch scored with abandonment
  std::vector<const double*> abandonable_rows; ///< their stored vectors
  std::vector<double> sums;               ///< the kernel's output for them

  // Makes each of those lists hold at least `count` entries.
  void make_room(std::size_t count);
};

// Borrows a Scratch from this thread's pool for the lifetime of the lease.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() noexcept { return *s_; }
  Scratch* operator->() noexcept { return s_.get(); }

 private:
  std::unique_ptr<Scratch> s_;
};

}  // namespace kelpra
