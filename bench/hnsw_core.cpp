// The HNSW core on its own: build time, distances computed per insertion and
// per query, time per query against the time the same number of distances
// takes with the kernel alone, and recall@10 against an exhaustive scan.
//
//   hnsw_core [--n 20000] [--dim 128] [--data gaussian|clustered]
//             [--metric euclidean|angular|inner_product] [--queries 200]
//             [--seed 1] [--one-by-one] [--json]
//   hnsw_core --kernels    # prints the kernel path this CPU runs, and exits
//
// Defaults as PyHNSW's: layers 5, ef_construction 200, ef_search 50. The
// index is filled with one create call, as PyHNSW.create does, or with one
// insert call per vector (--one-by-one), as a loop of PyHNSW.insert does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "hnsw/hnsw.hpp"
#include "metrics/kernels.hpp"
#include "metrics/metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kK = 10;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Options {
  std::size_t n = 20000, dim = 128, queries = 200;
  std::string data = "gaussian", metric = "euclidean";
  std::uint64_t seed = 1;
  bool json = false;
  bool one_by_one = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--kernels") {
      std::printf("%s\n", kelpra::metrics::kernels::active().name);
      std::exit(0);
    }
    if (a == "--json" || a == "--one-by-one") {
      (a == "--json" ? o.json : o.one_by_one) = true;
      continue;
    }
    if (a == "--n") o.n = std::strtoull(v, nullptr, 10);
    else if (a == "--dim") o.dim = std::strtoull(v, nullptr, 10);
    else if (a == "--queries") o.queries = std::strtoull(v, nullptr, 10);
    else if (a == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--data") o.data = v;
    else if (a == "--metric") o.metric = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
    ++i;
  }
  return o;
}

// n + extra rows: gaussian, or 64 gaussian blobs of different widths.
std::vector<double> make_data(const Options& o, std::size_t rows, std::mt19937_64& gen) {
  std::normal_distribution<double> normal;
  std::vector<double> v(rows * o.dim);
  if (o.data == "gaussian") {
    for (double& x : v) x = normal(gen);
    return v;
  }
  constexpr std::size_t kBlobs = 64;
  std::vector<double> centers(kBlobs * o.dim), widths(kBlobs);
  for (double& c : centers) c = normal(gen) * 4.0;
  std::uniform_real_distribution<double> width(0.3, 1.5);
  for (double& w : widths) w = width(gen);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t b = gen() % kBlobs;
    for (std::size_t j = 0; j < o.dim; ++j)
      v[r * o.dim + j] = centers[b * o.dim + j] + normal(gen) * widths[b];
  }
  return v;
}

// Seconds the batched kernel takes for `count` distances to the index's own
// rows, in batches of 32 as a layer search scores them. The rows are distinct,
// drawn at random without replacement (from a fresh shuffle once every row is
// drawn), as a query's are: it computes each node's distance at most once.
// When a query scores most of the index, about a third of as many draws with
// replacement would repeat a row already read in the same timing, which the
// cache may still hold (20,000 rows of 128 doubles, 20 MB, fit a 32 MB
// last-level cache).
double kernel_seconds(const Options& o, const kelpra::HNSW& index, const double* query,
                      std::size_t count, std::mt19937_64& gen) {
  std::vector<std::size_t> ids(o.n);
  for (std::size_t i = 0; i < o.n; ++i) ids[i] = i;
  std::vector<const double*> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i % o.n;
    std::swap(ids[at], ids[at + gen() % (o.n - at)]);
    rows[i] = index.vector(ids[at]).data();
  }
  std::vector<double> out(count);
  const bool dot = o.metric != "euclidean";
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < count; at += 32) {
    const std::size_t len = std::min<std::size_t>(32, count - at);
    if (dot) {
      kelpra::metrics::batch_dot(query, rows.data() + at, len, o.dim, out.data() + at);
    } else {
      kelpra::metrics::batch_sq_diff(query, rows.data() + at, len, o.dim, out.data() + at);
    }
  }
  return seconds_since(t0);
}

// Bytes the allocator has handed out and not had back (glibc; 0 elsewhere).
std::size_t heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto metric = kelpra::HNSW::metric_from_name(o.metric);
  if (!metric || o.n == 0 || o.dim == 0) {
    std::fprintf(stderr, "bad metric, n or dim\n");
    return 2;
  }
  const kelpra::metrics::DistanceFn fn = kelpra::metrics::function(*metric);
  std::mt19937_64 gen(o.seed);
  const std::vector<double> all = make_data(o, o.n + o.queries, gen);
  const std::vector<double> data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(o.n * o.dim));
  const double* queries = all.data() + o.n * o.dim;

  kelpra::HNSWParams params;
  params.dim = o.dim;
  kelpra::HNSW index(params, *metric, std::nullopt);
  kelpra::Rng rng(o.seed);
  std::vector<kelpra::HNSW::Slice> slices;
  for (std::size_t i = 0; i < o.n; ++i) slices.emplace_back(data.data() + i * o.dim, o.dim);

  const std::size_t heap_before = heap_in_use();
  const auto t0 = Clock::now();
  bool ok = true;
  if (o.one_by_one) {
    for (const auto& v : slices) ok = ok && index.insert(v, std::nullopt, rng).ok();
  } else {
    ok = index.create(slices, {}, rng).ok();
  }
  if (!ok) {
    std::fprintf(stderr, "insertion failed\n");
    return 1;
  }
  const double build = seconds_since(t0);
  const double heap_per_vector =
      static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(o.n);
  const std::uint64_t build_distances = index.distance_count();
  std::uint64_t links = 0;
  for (std::size_t x = 0; x < o.n; ++x) links += index.neighbors(x, 0).size();
  const double id_bytes_per_vector =
      static_cast<double>(index.adjacency_bytes()) / static_cast<double>(o.n);

  std::vector<double> query_times, kernel_times;
  std::uint64_t before = build_distances;
  double recall = 0;
  for (std::size_t q = 0; q < o.queries; ++q) {
    const kelpra::HNSW::Slice query(queries + q * o.dim, o.dim);
    // The exact answers, from the benchmark's own copy of the data. The scan
    // also puts the search and the kernel alone on an equal footing: each
    // starts after it, with the index's rows as far from the cache as the
    // scan leaves them.
    std::vector<std::pair<double, std::size_t>> exact(o.n);
    const auto scan = [&] {
      for (std::size_t i = 0; i < o.n; ++i) exact[i] = {fn(query, slices[i]), i};
    };
    scan();
    const auto t1 = Clock::now();
    const auto hits = index.search(query, kK, nullptr);
    query_times.push_back(seconds_since(t1));
    if (!hits) return 1;
    const std::uint64_t computed = index.distance_count() - before;
    before = index.distance_count();
    scan();
    kernel_times.push_back(kernel_seconds(o, index, query.data(), computed, gen));

    const std::size_t k = std::min(kK, o.n);
    std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(k), exact.end());
    std::size_t found = 0;
    for (const auto& h : hits.value())
      for (std::size_t i = 0; i < k; ++i) found += exact[i].second == h.id;
    recall += static_cast<double>(found) / static_cast<double>(k);
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double nq = static_cast<double>(std::max<std::size_t>(o.queries, 1));
  const double per_insert = static_cast<double>(build_distances) / static_cast<double>(o.n);
  const double per_query = static_cast<double>(index.distance_count() - build_distances) / nq;
  const double query_us = median(query_times) * 1e6;
  const double kernel_us = median(kernel_times) * 1e6;

  if (o.json) {
    std::printf(
        "{\"n\": %zu, \"dim\": %zu, \"data\": \"%s\", \"metric\": \"%s\", \"build_s\": %.3f, "
        "\"dist_per_insert\": %.1f, \"dist_per_query\": %.1f, \"query_us\": %.1f, "
        "\"kernel_us\": %.1f, \"recall\": %.4f, \"neighbours_per_node\": %.1f, "
        "\"heap_bytes_per_vector\": %.0f, \"adjacency_id_bytes_per_vector\": %.0f, "
        "\"kernels\": \"%s\"}\n",
        o.n, o.dim, o.data.c_str(), o.metric.c_str(), build, per_insert, per_query, query_us,
        kernel_us, recall / nq, static_cast<double>(links) / static_cast<double>(o.n),
        heap_per_vector, id_bytes_per_vector, kelpra::metrics::kernels::active().name);
    return 0;
  }
  std::printf("n %zu dim %zu %s %s, %s\n", o.n, o.dim, o.data.c_str(), o.metric.c_str(),
              o.one_by_one ? "one insert per vector" : "one create");
  std::printf("build %.2f s, %.1f us per insertion, %.0f distances per insertion (%.3f n)\n", build,
              build * 1e6 / static_cast<double>(o.n), per_insert, per_insert / static_cast<double>(o.n));
  std::printf("neighbours per node %.0f (distinct, layer 0); heap in use after the build %.0f bytes "
              "per vector, of which adjacency ids %.0f\n",
              static_cast<double>(links) / static_cast<double>(o.n), heap_per_vector, id_bytes_per_vector);
  std::printf("kernels: %s\n", kelpra::metrics::kernels::active().name);
  std::printf("query %.0f us (median), %.0f distances; the kernel alone %.0f us (%.2fx); recall@%zu %.4f\n",
              query_us, per_query, kernel_us, kernel_us > 0 ? query_us / kernel_us : 0.0, kK, recall / nq);
  return 0;
}
