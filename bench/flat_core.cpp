// The core's batched exact search (index::exact_search) alone, without the
// binding: wall and CPU time of one call of many queries over stored rows of
// float64 or float32, best of a few, to profile and to compare the two row
// types on the same values (the float64 rows are the float32 ones widened).
//
//   flat_core [--rows 100000] [--dim 128] [--queries 1000] [--k 10]
//             [--threads 8] [--repeat 3] [--dtype float64|float32]
//             [--metric euclidean|cosine|inner_product]
//
// Prints one JSON line: seconds (best wall), cpu_s (mean CPU per search, the
// whole process), the kernel path, and a checksum of the ids found (equal
// for both row types when they find the same rows).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flat/exact_scan.hpp"
#include "metrics/kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t rows = 100000, dim = 128, queries = 1000, k = 10, threads = 8, repeat = 3;
  bool f32 = false;
  kelpra::metrics::Metric metric = kelpra::metrics::Metric::Euclidean;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rows") o.rows = v;
    else if (a == "--dim") o.dim = v;
    else if (a == "--queries") o.queries = v;
    else if (a == "--k") o.k = v;
    else if (a == "--threads") o.threads = v;
    else if (a == "--repeat") o.repeat = v;
    else if (a == "--dtype") o.f32 = std::string(argv[i + 1]) == "float32";
    else if (a == "--metric") {
      const std::string m = argv[i + 1];
      o.metric = m == "cosine"          ? kelpra::metrics::Metric::Cosine
                 : m == "inner_product" ? kelpra::metrics::Metric::Dot
                                        : kelpra::metrics::Metric::Euclidean;
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (o.rows == 0 || o.dim == 0 || o.queries == 0 || o.k == 0 || o.repeat == 0) {
    std::fprintf(stderr, "every size must be positive\n");
    std::exit(2);
  }
  return o;
}

// Values near a normal distribution (a sum of four uniforms), as floats.
struct Values {
  std::uint64_t state;
  float next() {
    float s = 0;
    for (int i = 0; i < 4; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      s += static_cast<float>(state >> 40) * 0x1p-24f;
    }
    return s - 2.0f;
  }
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Values values{1};
  std::vector<float> floats;
  std::vector<double> doubles;
  if (o.f32) {
    floats.resize(o.rows * o.dim);
    for (float& x : floats) x = values.next();
  } else {
    doubles.resize(o.rows * o.dim);
    for (double& x : doubles) x = values.next();
  }
  std::vector<double> queries(o.queries * o.dim);
  for (double& x : queries) x = values.next();
  std::vector<std::uint64_t> ids(o.rows);
  for (std::size_t i = 0; i < o.rows; ++i) ids[i] = i;

  // Cosine: each row's root of its sum of squares, as the store keeps it.
  std::vector<double> roots(o.rows);
  for (std::size_t r = 0; r < o.rows; ++r) {
    double s = 0.0;
    for (std::size_t j = 0; j < o.dim; ++j) {
      const double x = o.f32 ? static_cast<double>(floats[r * o.dim + j]) : doubles[r * o.dim + j];
      s = s + x * x;
    }
    roots[r] = std::sqrt(s);
  }
  kelpra::index::RowsView view{o.f32 ? nullptr : doubles.data(), o.dim, o.metric,
                               roots.data(), ids.data(), o.rows, o.f32 ? floats.data() : nullptr};
  std::vector<std::int64_t> hit_ids(o.queries * o.k);
  std::vector<double> hit_distances(o.queries * o.k);
  kelpra::StopFlag stop{false};
  double best = 1e300, cpu = 0;
  for (std::size_t r = 0; r <= o.repeat; ++r) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    kelpra::index::exact_search(view, {}, {queries.data(), o.queries}, {hit_ids.data(), hit_distances.data(), o.k},
                                o.threads, stop);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r == 0) continue;  // the first call warms the pages and the caches
    best = std::min(best, wall);
    cpu += cpu_seconds() - c0;
  }
  std::uint64_t sum = 0;
  for (std::int64_t id : hit_ids) sum = sum * 1000003 + static_cast<std::uint64_t>(id);
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("{\"metric\": \"%s\", \"rows\": %zu, \"dim\": %zu, \"queries\": %zu, \"k\": %zu, \"threads\": %zu, \"dtype\": \"%s\", "
              "\"seconds\": %.4f, \"cpu_s\": %.4f, \"kernels\": \"%s\", \"load\": %.1f, \"ids_checksum\": %llu}\n",
              o.metric == kelpra::metrics::Metric::Cosine ? "cosine"
              : o.metric == kelpra::metrics::Metric::Dot  ? "inner_product"
                                                          : "euclidean",
              o.rows, o.dim, o.queries, o.k, o.threads, o.f32 ? "float32" : "float64", best,
              cpu / static_cast<double>(o.repeat), kelpra::metrics::kernels::active().name, load,
              static_cast<unsigned long long>(sum));
  return 0;
}
