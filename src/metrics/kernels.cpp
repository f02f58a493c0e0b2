// The scalar kernel table, and the choice of the table the public functions
// use: the one place that looks at the CPU.
#include "metrics/kernels.hpp"

#include "metrics/nan_order.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace kelpra::metrics::kernels {
namespace {

// term: one component's term; nan: the sum when it is NaN (nan_order.hpp).
// Rows are of double or of float (E), each value widened exactly to double.
struct SqDiffTerm {
  static double term(double q, double x) noexcept {
    const double d = q - x;
    return d * d;
  }
  template <class E>
  static double nan(const double* q, const E* r, std::size_t n) noexcept {
    return nan_order::sq_diff(q, 1, r, n);
  }
  template <class E>
  static double nan_strided(const double* q, const E* r, std::size_t n) noexcept {
    return nan_order::sq_diff(q, kBlockLanes, r, n);
  }
};
struct DotTerm {
  static double term(double q, double x) noexcept { return q * x; }
  template <class E>
  static double nan(const double* q, const E* r, std::size_t n) noexcept {
    return nan_order::dot(q, 1, r, n);
  }
  template <class E>
  static double nan_strided(const double* q, const E* r, std::size_t n) noexcept {
    return nan_order::dot(q, kBlockLanes, r, n);
  }
};

template <class T, class E>
double row_sum(const double* q, const E* r, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s = s + T::term(q[j], static_cast<double>(r[j]));
  return s != s ? T::nan(q, r, n) : s;
}

template <class T, class E>
void rows(const double* q, const E* const* r, std::size_t count, std::size_t n,
          double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = row_sum<T>(q, r[i], n);
}

template <class T, class E>
void strided(const double* q, const E* base, std::size_t stride, std::size_t count,
             std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = row_sum<T>(q, base + i * stride, n);
}

template <class T, class E>
void cross(const double* queries, std::size_t query_stride, std::size_t query_count,
           const E* base, std::size_t stride, std::size_t count, std::size_t n,
           double* out) noexcept {
  for (std::size_t q = 0; q < query_count; ++q)
    strided<T>(queries + q * query_stride, base, stride, count, n, out + q * count);
}

double square_sum(const double* x, std::size_t n) noexcept { return row_sum<DotTerm>(x, x, n); }
double square_sum(const float* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double v = x[j];
    s = s + v * v;
  }
  return s != s ? nan_order::squares(x, n) : s;
}

template <class E>
void squares(const E* base, std::size_t stride, std::size_t count, std::size_t n,
             double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = square_sum(base + i * stride, n);
}

// Checks the partial sum after every eighth component, as the vector tables do.
template <class E>
void bounded(const double* q, const E* const* r, std::size_t count, std::size_t n,
             double bound, double* out) noexcept {
  constexpr std::size_t kCheckEvery = 8;
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s = s + SqDiffTerm::term(q[j], static_cast<double>(r[i][j]));
      if ((j + 1) % kCheckEvery == 0 && s > bound) break;
    }
    // A NaN partial sum is never over the bound: a NaN row ran to the end.
    out[i] = s != s ? SqDiffTerm::nan(q, r[i], n) : s;
  }
}

// The block kernels' plain loops: lane l of row r adds vector l's terms in
// component order. The lanes are independent, so the compiler may run them
// side by side with the baseline's vectors; which NaN a NaN sum holds then
// depends on its operand order, so NaN sums are recomputed.
template <class T, class E>
void block(const double* qt, const E* const* rows, std::size_t count, std::size_t n,
           double* out) noexcept {
  for (std::size_t r = 0; r < count; ++r) {
    const E* x = rows[r];
    double acc[kBlockLanes] = {};
    for (std::size_t j = 0; j < n; ++j) {
      const double v = static_cast<double>(x[j]);
      for (std::size_t l = 0; l < kBlockLanes; ++l)
        acc[l] = acc[l] + T::term(qt[j * kBlockLanes + l], v);
    }
    for (std::size_t l = 0; l < kBlockLanes; ++l)
      out[r * kBlockLanes + l] = acc[l] != acc[l] ? T::nan_strided(qt + l, x, n) : acc[l];
  }
}

// The screening test's plain loop: each (row, query) float32 dot in
// component order, sixteen queries side by side.
void screen(const float* qt, std::size_t groups, const float* base, std::size_t stride, std::size_t count,
            std::size_t n, const float* half, const float* limit, std::uint16_t* masks) noexcept {
  for (std::size_t r = 0; r < count; ++r) {
    const float* x = base + r * stride;
    for (std::size_t g = 0; g < groups; ++g) {
      const float* q = qt + g * n * kScreenLanes;
      float acc[kScreenLanes] = {};
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t l = 0; l < kScreenLanes; ++l) acc[l] = acc[l] + q[j * kScreenLanes + l] * x[j];
      std::uint32_t bits = 0;
      for (std::size_t l = 0; l < kScreenLanes; ++l)
        bits |= static_cast<std::uint32_t>(!(half[r] - acc[l] > limit[g * kScreenLanes + l])) << l;
      masks[g * count + r] = static_cast<std::uint16_t>(bits);
    }
  }
}

// The rough sums' plain loop, in the rows' own precision.
template <class E>
void rough(const E* q, const E* const* rows, std::size_t count, std::size_t n, E* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    E s = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const E d = q[j] - rows[i][j];
      s = s + d * d;
    }
    out[i] = s;
  }
}

void roots(double* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sqrt(v[i]);
}

const Table kScalar{
    "scalar",
    &rows<SqDiffTerm, double>,
    &rows<DotTerm, double>,
    &strided<SqDiffTerm, double>,
    &strided<DotTerm, double>,
    &bounded<double>,
    &squares<double>,
    &block<SqDiffTerm, double>,
    &block<DotTerm, double>,
    &unvisited_scalar,
    &roots,
    &cross<SqDiffTerm, double>,
    &cross<DotTerm, double>,
    &rows<SqDiffTerm, float>,
    &rows<DotTerm, float>,
    &strided<SqDiffTerm, float>,
    &strided<DotTerm, float>,
    &bounded<float>,
    &squares<float>,
    &block<SqDiffTerm, float>,
    &block<DotTerm, float>,
    &cross<SqDiffTerm, float>,
    &cross<DotTerm, float>,
    &screen,
    &rough<double>,
    &rough<float>,
};

// A vector path: its table when this build has it and the CPU runs it, else
// the reason it cannot run.
Path vector_path(const char* name, const Table* table, bool cpu_runs, const char* cpu_lacks) {
  if (table == nullptr) {
#if defined(KELPRA_PORTABLE)
    return {name, nullptr, "built with KELPRA_PORTABLE: no x86 vector kernels"};
#else
    return {name, nullptr, "not an x86 build: no x86 vector kernels"};
#endif
  }
  return cpu_runs ? Path{name, table, nullptr} : Path{name, nullptr, cpu_lacks};
}

struct Known {
  std::array<Path, 3> paths{};
  std::array<const Table*, 3> tables{};
  std::size_t count = 0;
  Known() noexcept {
    paths[0] = {"scalar", &kScalar, nullptr};
#if defined(KELPRA_X86_KERNELS)
    __builtin_cpu_init();
    paths[1] = vector_path("avx2", &avx2_table, __builtin_cpu_supports("avx2"), "this CPU lacks AVX2");
    paths[2] = vector_path("avx512", &avx512_table, __builtin_cpu_supports("avx512f"),
                           "this CPU lacks AVX-512F");
#else
    paths[1] = vector_path("avx2", nullptr, false, nullptr);
    paths[2] = vector_path("avx512", nullptr, false, nullptr);
#endif
    for (const Path& p : paths)
      if (p.table != nullptr) tables[count++] = p.table;
  }
};

const Known& known() noexcept {
  static const Known k;
  return k;
}

}  // namespace

std::size_t unvisited_scalar(const std::uint64_t* bits, const std::uint32_t* ids,
                             std::size_t count, std::uint32_t* out) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t x = ids[i];
    out[k] = x;
    k += ~(bits[x >> 6] >> (x & 63)) & 1;
  }
  return k;
}

const Table& scalar() noexcept { return kScalar; }
const Table* avx2() noexcept { return known().paths[1].table; }
const Table* avx512() noexcept { return known().paths[2].table; }

std::span<const Path> paths() noexcept { return known().paths; }

const Path* path(const char* name) noexcept {
  for (const Path& p : paths())
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

std::span<const Table* const> available() noexcept {
  const Known& k = known();
  return {k.tables.data(), k.count};
}

const Table& active() noexcept {
  static const Table& best = *available().back();
  return best;
}

}  // namespace kelpra::metrics::kernels
