// Build and query timings of the HNSW core on gaussian data, with the
// distances each insertion and each query computes and recall@10 against an
// exhaustive scan.
//
//   hnsw_core [n=20000] [dim=128] [metric=euclidean] [queries=200] [seed=1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hnsw/hnsw.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<double> gaussian(std::size_t count, std::size_t dim, std::mt19937_64& gen) {
  std::normal_distribution<double> normal;
  std::vector<double> v(count * dim);
  for (double& x : v) x = normal(gen);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::string metric = argc > 3 ? argv[3] : "euclidean";
  const std::size_t queries = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;
  const std::uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
  constexpr std::size_t k = 10;

  const auto fn = kelpra::HNSW::metric_from_name(metric);
  if (fn == nullptr) {
    std::fprintf(stderr, "unknown metric %s\n", metric.c_str());
    return 2;
  }
  std::mt19937_64 gen(seed);
  const std::vector<double> data = gaussian(n, dim, gen);
  const std::vector<double> qs = gaussian(queries, dim, gen);

  kelpra::HNSWParams params;
  params.dim = dim;
  kelpra::HNSW index(params, fn, std::nullopt);
  kelpra::Rng rng(seed);
  std::vector<kelpra::HNSW::Slice> slices;
  for (std::size_t i = 0; i < n; ++i) slices.emplace_back(data.data() + i * dim, dim);

  const auto t0 = Clock::now();
  if (!index.create(slices, {}, rng)) {
    std::fprintf(stderr, "create failed\n");
    return 1;
  }
  const double build = seconds_since(t0);
  const std::uint64_t build_distances = index.distance_count();

  std::uint64_t links = 0;
  for (std::size_t x = 0; x < n; ++x) links += index.neighbors(x, 0).size();

  double query_time = 0;
  double recall = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const kelpra::HNSW::Slice query(qs.data() + q * dim, dim);
    const auto t1 = Clock::now();
    auto hits = index.search(query, k, nullptr);
    query_time += seconds_since(t1);
    if (!hits) return 1;
    std::vector<std::pair<double, std::size_t>> exact(n);
    for (std::size_t i = 0; i < n; ++i) exact[i] = {fn(query, slices[i]), i};
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    std::size_t found = 0;
    for (const auto& h : hits.value())
      for (std::size_t i = 0; i < k; ++i) found += exact[i].second == h.id;
    recall += static_cast<double>(found) / k;
  }
  const double query_distances =
      static_cast<double>(index.distance_count() - build_distances) / static_cast<double>(queries);

  std::printf("n %zu dim %zu metric %s\n", n, dim, metric.c_str());
  std::printf("build %.2f s, %.1f us per insertion, %.0f distances per insertion (%.3f n)\n", build,
              build * 1e6 / n, static_cast<double>(build_distances) / n,
              static_cast<double>(build_distances) / n / n);
  std::printf("neighbours per node %.0f (distinct, layer 0)\n", static_cast<double>(links) / n);
  std::printf("query %.1f us, %.0f distances per query, recall@%zu %.4f\n",
              query_time * 1e6 / queries, query_distances, k, recall / queries);
  return 0;
}
