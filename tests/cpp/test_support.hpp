// Helpers shared by the C++ core tests: the bits of a double, special
// values, small HNSW indexes described in one line, and the kernel paths a
// test runs on (each instruction set's table, and the public functions,
// which use the active table, as a table of their own; a path this build or
// CPU cannot run is reported as skipped, with the reason).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hnsw/block_kernel.hpp"
#include "hnsw/hnsw.hpp"
#include "hnsw/scan.hpp"
#include "metrics/kernels.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
// x with its quiet bit set: the NaN an operation makes from a NaN operand.
inline double quieted(double x) { return from_bits(bits_of(x) | std::uint64_t{1} << 51); }

using Ids = std::vector<std::uint64_t>;
using Vec = std::vector<double>;

inline HNSWParams params(std::uint64_t dim, std::uint64_t layers = 5, std::uint64_t efc = 200,
                         std::uint64_t efs = 50) {
  HNSWParams p;
  p.dim = dim;
  p.layers = layers;
  p.ef_construction = efc;
  p.ef_search = efs;
  return p;
}

// The node ids of a query's hits, in order.
inline Ids ids_of(const std::vector<HNSWHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// The literal search: the plain function for every live row, the documented
// transform, all pairs sorted by (distance with NaN last, id).
inline std::vector<std::pair<double, std::uint64_t>> literal(metrics::Metric metric, const std::vector<double>& rows,
                                                      const std::vector<std::uint64_t>& ids,
                                                      const std::vector<bool>& scanned, const double* q,
                                                      std::size_t dim, std::size_t k) {
  std::vector<std::pair<double, std::uint64_t>> all;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (!scanned[r]) continue;
    const metrics::Slice a(q, dim), b(rows.data() + r * dim, dim);
    double d = metrics::function(metric)(a, b);
    if (metric == metrics::Metric::Cosine) d = 1.0 - d;
    if (metric == metrics::Metric::Dot) d = -d;
    all.push_back({d, ids[r]});
  }
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    const bool xn = std::isnan(x.first), yn = std::isnan(y.first);
    if (xn != yn) return yn;
    if (!xn && x.first != y.first) return x.first < y.first;
    return x.second < y.second;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

namespace kn = metrics::kernels;

// The public functions as a kernel path of their own.
inline const kn::Table kPublicTable{
    "public",
    &metrics::batch_sq_diff,
    &metrics::batch_dot,
    &metrics::batch_sq_diff_strided,
    &metrics::batch_dot_strided,
    &metrics::batch_sq_diff_bounded,
    &metrics::batch_sum_of_squares_strided,
    &block::sq_diff,
    &block::dot,
    &scan::unvisited,
    &metrics::batch_sqrt,
    &metrics::cross_sq_diff,
    &metrics::cross_dot,
    &metrics::batch_sq_diff,
    &metrics::batch_dot,
    &metrics::batch_sq_diff_strided,
    &metrics::batch_dot_strided,
    &metrics::batch_sq_diff_bounded,
    &metrics::batch_sum_of_squares_strided,
    &block::sq_diff,
    &block::dot,
    &metrics::cross_sq_diff,
    &metrics::cross_dot,
    kn::active().screen,  // the exact scan calls the active table's directly
    static_cast<kn::RoughFn>(&metrics::rough_sq_diff),
    static_cast<kn::RoughF32Fn>(&metrics::rough_sq_diff),
};

// Every path by name: the known instruction sets, then "public".
inline std::vector<std::string> kernel_path_names() {
  std::vector<std::string> names;
  for (const kn::Path& p : kn::paths()) names.push_back(p.name);
  names.push_back(kPublicTable.name);
  return names;
}

// The table of the named path, or nullptr with `why` set.
inline const kn::Table* kernel_table(const std::string& name, std::string& why) {
  if (name == kPublicTable.name) return &kPublicTable;
  const kn::Path* p = kn::path(name.c_str());
  if (p == nullptr) {
    why = "unknown kernel path " + name;
    return nullptr;
  }
  if (p->table == nullptr) why = std::string(p->name) + " kernels not run: " + p->why_not;
  return p->table;
}

}  // namespace kelpra::test

// Declares `const Table* t` for the named path, or skips the test, saying why.
#define KELPRA_TABLE_OR_SKIP(t, name)                                  \
  std::string t##_why;                                                 \
  const ::kelpra::metrics::kernels::Table* t =                         \
      ::kelpra::test::kernel_table(name, t##_why);                     \
  if (t == nullptr) GTEST_SKIP() << t##_why
