// The exhaustive index: every vector in one contiguous array, every search a
// full scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "flat/storage.hpp"
#include "metrics/metrics.hpp"

namespace kelpra {

enum class FlatError : std::uint8_t {
  EmptyIndex,
  EmptyVectors,
  MetadataMismatch,
  NoSchema,
  EmptySchema,
  AttributeNotFound,
  // A guard of this implementation, after the declared variants:
  DimensionMismatch,  ///< a vector or query whose length is not dim
};

constexpr std::string_view name(FlatError e) noexcept {
  switch (e) {
    case FlatError::EmptyIndex: return "EmptyIndex";
    case FlatError::EmptyVectors: return "EmptyVectors";
    case FlatError::MetadataMismatch: return "MetadataMismatch";
    case FlatError::NoSchema: return "NoSchema";
    case FlatError::EmptySchema: return "EmptySchema";
    case FlatError::AttributeNotFound: return "AttributeNotFound";
    case FlatError::DimensionMismatch: return "DimensionMismatch";
  }
  return "Unknown";
}

struct FlatHit {
  std::uint64_t id;
  double distance;
};

class Flat {
 public:
  using Slice = metrics::Slice;
  using DistanceFn = metrics::DistanceFn;
  using Metric = metrics::Metric;

  static double euclidean_distance(Slice a, Slice b) noexcept { return metrics::euclidean_distance(a, b); }
  static double dot_product(Slice a, Slice b) noexcept { return metrics::dot_product(a, b); }
  static double cosine_similarity(Slice a, Slice b) noexcept { return metrics::cosine_similarity(a, b); }

  // "cosine" and "inner_product" select their metrics; any other name, and
  // no name, select Euclidean.
  static Metric metric_from_name(std::optional<std::string_view> name) noexcept;

  Flat(std::uint64_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  std::uint64_t dim() const noexcept { return dim_; }
  Metric metric() const noexcept { return metric_; }
  // Number of stored vectors (0 for an index of dimension 0).
  std::uint64_t size() const noexcept;

  // Appends one vector; DimensionMismatch, storing nothing, unless it holds
  // dim() values.
  Result<Ok, FlatError> insert(Slice v);
  // Appends every vector in order, after checking the whole batch:
  // EmptyVectors for an empty list, DimensionMismatch for a vector whose
  // length is not dim(); either stores nothing. Vectors that lie one after
  // another in memory are copied as one block.
  Result<Ok, FlatError> create(std::span<const Slice> vectors);
  // The same for `rows` vectors of `length` values each, one after another
  // from `values` (a matrix): the one length is checked once.
  Result<Ok, FlatError> create(const double* values, std::uint64_t rows, std::uint64_t length);

  // The min(k, size()) nearest vectors: ascending distance, ties by ascending
  // id, NaN last. DimensionMismatch unless the query holds dim() values, then
  // EmptyIndex when no value is stored.
  Result<std::vector<FlatHit>, FlatError> search(Slice query, std::uint64_t k) const;

 private:
  // Makes room for nrows more vectors (and their roots under Cosine), so
  // that appending them cannot fail.
  void reserve_rows(std::uint64_t nrows);
  // Appends nrows vectors stored contiguously, row after row (nrows * dim() values).
  void append_rows(const double* data, std::uint64_t nrows);
  // keys[c] = the metric of query and vector first + c, for c < count, from
  // the batched kernels (the same bits as the plain function); under
  // Euclidean, the square of that (the sum before its root).
  void block_keys(Slice query, double query_root, std::uint64_t first, std::size_t count,
                  double* keys) const noexcept;

  std::uint64_t dim_;           ///< components per vector
  Metric metric_;              ///< chosen once at construction
  std::vector<double, flat::PageAllocator<double>> vectors_;  ///< all vectors, row-major: vector i at [i*dim, (i+1)*dim)
  std::vector<double> roots_;   ///< Cosine only: sqrt(sum_of_squares(vector i)) at i, size() entries
};

}  // namespace kelpra
