// Distances per second of each batched kernel on rows that stay in cache, on
// every kernel path this CPU runs: the rate each kernel reaches when memory
// does not limit it, to compare with what the flat scan and the graph's
// searches reach on real data.
//
//   kernel_rates [--dim 128] [--rows 256] [--seconds 1]
//
// Rows kernels score batches of 32 rows through pointers, as a layer search
// does; the strided kernel scores contiguous rows, as the flat scan does; the
// block kernel scores a block of 8 vectors against each row, as a batch
// insertion does (8 distances per row); the cross kernel scores a block of 64
// queries against the contiguous rows, as a batched flat search does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "metrics/kernels.hpp"

namespace {

namespace kernels = kelpra::metrics::kernels;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t dim = 128, rows = 256;
  double seconds = 1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dim") o.dim = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rows") o.rows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seconds") o.seconds = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (o.dim == 0 || o.rows < 32) {
    std::fprintf(stderr, "dim must be positive and rows at least 32\n");
    std::exit(2);
  }
  return o;
}

// Millions of distances per second of one slice of about 5 ms of passes,
// each computing `per_pass` distances.
template <class Pass>
double slice(double per_pass, Pass&& pass) {
  std::size_t passes = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  do {
    pass();
    ++passes;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < 0.005);
  return per_pass * static_cast<double>(passes) / elapsed / 1e6;
}

// One kernel's rate on every table: the machine may be shared, so the tables
// take turns, one slice each, for about o.seconds, and each keeps its best
// slice (a slice that another process interrupted is slower, never faster,
// than the kernel alone; taking turns lets every table meet the same load).
template <class Pass>
std::vector<double> rates(const Options& o, std::span<const kernels::Table* const> tables,
                          double per_pass, Pass&& pass) {
  std::vector<double> best(tables.size(), 0.0);
  const auto start = Clock::now();
  do {
    for (std::size_t i = 0; i < tables.size(); ++i)
      best[i] = std::max(best[i], slice(per_pass, [&] { pass(*tables[i]); }));
  } while (std::chrono::duration<double>(Clock::now() - start).count() < o.seconds);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> data(o.rows * o.dim), query(o.dim);
  for (double& x : data) x = normal(gen);
  for (double& x : query) x = normal(gen);
  std::vector<const double*> rows(o.rows);
  for (std::size_t r = 0; r < o.rows; ++r) rows[r] = data.data() + r * o.dim;
  // Rows in the order a search meets them, not the order they lie in.
  std::shuffle(rows.begin(), rows.end(), gen);
  std::vector<double> block(o.dim * kernels::kBlockLanes);
  for (double& x : block) x = normal(gen);
  constexpr std::size_t kCrossQueries = 64;
  std::vector<double> queries(kCrossQueries * o.dim);
  for (double& x : queries) x = normal(gen);
  std::vector<double> out(o.rows * kCrossQueries);
  volatile double sink = 0;

  std::printf("kernel rates in cache: dim %zu, %zu rows (%zu KiB), M distances/s, best 5 ms slice, the paths taking turns\n", o.dim,
              o.rows, o.rows * o.dim * sizeof(double) / 1024);
  std::printf("%-8s %12s %12s %12s %12s %12s %12s\n", "path", "rows", "bounded", "strided", "block",
              "cross", "cross dot");
  const double n = static_cast<double>(o.rows);
  const auto tables = kernels::available();
  using T = const kernels::Table&;
  const std::vector<double> by_rows = rates(o, tables, n, [&](T t) {
    for (std::size_t at = 0; at < o.rows; at += 32) t.sq_diff(query.data(), rows.data() + at, 32, o.dim, out.data() + at);
    sink = sink + out[0];
  });
  // A bound no row exceeds: the bounded kernel's cost when it abandons nothing.
  const std::vector<double> bounded = rates(o, tables, n, [&](T t) {
    for (std::size_t at = 0; at < o.rows; at += 32)
      t.sq_diff_bounded(query.data(), rows.data() + at, 32, o.dim, 1e300, out.data() + at);
    sink = sink + out[0];
  });
  const std::vector<double> strided = rates(o, tables, n, [&](T t) {
    t.sq_diff_strided(query.data(), data.data(), o.dim, o.rows, o.dim, out.data());
    sink = sink + out[0];
  });
  const std::vector<double> blocked = rates(o, tables, n * static_cast<double>(kernels::kBlockLanes), [&](T t) {
    t.block_sq_diff(block.data(), rows.data(), o.rows, o.dim, out.data());
    sink = sink + out[0];
  });
  const std::vector<double> cross = rates(o, tables, n * kCrossQueries, [&](T t) {
    t.cross_sq_diff(queries.data(), o.dim, kCrossQueries, data.data(), o.dim, o.rows, o.dim, out.data());
    sink = sink + out[0];
  });
  const std::vector<double> cross_dot = rates(o, tables, n * kCrossQueries, [&](T t) {
    t.cross_dot(queries.data(), o.dim, kCrossQueries, data.data(), o.dim, o.rows, o.dim, out.data());
    sink = sink + out[0];
  });
  for (std::size_t i = 0; i < tables.size(); ++i)
    std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f%s\n", tables[i]->name, by_rows[i], bounded[i],
                strided[i], blocked[i], cross[i], cross_dot[i], tables[i] == &kernels::active() ? "   (active)" : "");
  for (const kernels::Path& p : kernels::paths())
    if (p.table == nullptr) std::printf("%-8s not run: %s\n", p.name, p.why_not);
  return 0;
}
