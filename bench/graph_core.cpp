// The bounded graph (src/hnsw/graph.hpp) timed on its own, for
// bench/graph.py: reads n rows and q queries of dim float64 values from raw
// files, builds with the given threads, then for each ef answers the queries
// one at a time on one thread and writes their k ids to <out>.<ef>.
//   graph_core rows.f64 queries.f64 dim m ef_construction threads k out ef...
// Prints one JSON object per line: the build, then each ef's latency.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hnsw/graph.hpp"
#include "metrics/kernels.hpp"

namespace {
std::vector<double> read_all(const char* path) {
  std::vector<double> v;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return v;
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  v.resize(static_cast<std::size_t>(bytes) / sizeof(double));
  if (std::fread(v.data(), sizeof(double), v.size(), f) != v.size()) v.clear();
  std::fclose(f);
  return v;
}
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kelpra::graph;
  if (argc < 10) {
    std::fprintf(stderr, "usage: %s rows queries dim m efc threads k out ef...\n", argv[0]);
    return 2;
  }
  const std::size_t dim = std::strtoull(argv[3], nullptr, 10);
  GraphParams p;
  p.dim = dim;
  p.m = std::strtoull(argv[4], nullptr, 10);
  p.ef_construction = std::strtoull(argv[5], nullptr, 10);
  p.seed = 1;
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
  const std::size_t k = std::strtoull(argv[7], nullptr, 10);
  const std::string out = argv[8];
  const auto rows = read_all(argv[1]);
  const auto queries = read_all(argv[2]);
  auto made = Graph::create(p);
  if (!made.ok() || rows.empty() || queries.empty()) return 1;
  Graph& g = *made.value();
  const auto t0 = std::chrono::steady_clock::now();
  if (!g.add(rows.data(), rows.size() / dim, threads).ok()) return 1;
  std::printf("{\"build_s\": %.4f, \"rows\": %zu, \"threads\": %u, \"isa\": \"%s\", \"bytes\": %llu}\n",
              seconds_since(t0), rows.size() / dim, threads,
              kelpra::metrics::kernels::active().name,
              static_cast<unsigned long long>(g.storage_bytes()));
  const std::size_t nq = queries.size() / dim;
  std::vector<GraphHit> hits(k);
  std::vector<long long> ids(nq * k);
  for (int a = 9; a < argc; ++a) {
    const std::size_t ef = std::strtoull(argv[a], nullptr, 10);
    const auto t = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      const std::size_t got = g.search(queries.data() + q * dim, k, ef, nullptr, hits.data()).value();
      for (std::size_t i = 0; i < k; ++i) ids[q * k + i] = i < got ? hits[i].row : -1;
    }
    const double s = seconds_since(t);
    std::printf("{\"ef\": %zu, \"latency_us\": %.2f}\n", ef, s / nq * 1e6);
    FILE* f = std::fopen((out + "." + std::to_string(ef)).c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(ids.data(), sizeof(long long), ids.size(), f);
    std::fclose(f);
  }
  return 0;
}
