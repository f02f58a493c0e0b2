// The scalar kernel table and the choice of the table the public functions use.
#include "metrics/kernels.hpp"

#include "metrics/nan_order.hpp"

#include <array>
#include <cstddef>

namespace kelpra::metrics::kernels {
namespace {

// term: one component's term; nan: the sum when it is NaN (nan_order.hpp).
struct SqDiffTerm {
  static double term(double q, double x) noexcept {
    const double d = q - x;
    return d * d;
  }
  static double nan(const double* q, const double* r, std::size_t n) noexcept {
    return nan_order::sq_diff(q, 1, r, n);
  }
};
struct DotTerm {
  static double term(double q, double x) noexcept { return q * x; }
  static double nan(const double* q, const double* r, std::size_t n) noexcept {
    return nan_order::dot(q, 1, r, n);
  }
};

template <class T>
double row_sum(const double* q, const double* r, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s = s + T::term(q[j], r[j]);
  return s != s ? T::nan(q, r, n) : s;
}

template <class T>
void rows(const double* q, const double* const* r, std::size_t count, std::size_t n,
          double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = row_sum<T>(q, r[i], n);
}

template <class T>
void strided(const double* q, const double* base, std::size_t stride, std::size_t count,
             std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = row_sum<T>(q, base + i * stride, n);
}

void squares(const double* base, std::size_t stride, std::size_t count, std::size_t n,
             double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const double* x = base + i * stride;
    out[i] = row_sum<DotTerm>(x, x, n);
  }
}

// Checks the partial sum after every eighth component, as the vector tables do.
void bounded(const double* q, const double* const* r, std::size_t count, std::size_t n,
             double bound, double* out) noexcept {
  constexpr std::size_t kCheckEvery = 8;
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s = s + SqDiffTerm::term(q[j], r[i][j]);
      if ((j + 1) % kCheckEvery == 0 && s > bound) break;
    }
    // A NaN partial sum is never over the bound: a NaN row ran to the end.
    out[i] = s != s ? SqDiffTerm::nan(q, r[i], n) : s;
  }
}

const Table kScalar{
    "scalar",      &rows<SqDiffTerm>, &rows<DotTerm>, &strided<SqDiffTerm>,
    &strided<DotTerm>, &bounded,      &squares,
};

struct Available {
  std::array<const Table*, 3> tables{};
  std::size_t count = 0;
  Available() noexcept {
    tables[count++] = &kScalar;
    if (const Table* t = avx2()) tables[count++] = t;
    if (const Table* t = avx512()) tables[count++] = t;
  }
};

const Available& detect() noexcept {
  static const Available a;
  return a;
}

}  // namespace

const Table& scalar() noexcept { return kScalar; }

#if defined(__x86_64__) || defined(__i386__)
const Table* avx2() noexcept { return __builtin_cpu_supports("avx2") ? &avx2_table : nullptr; }
const Table* avx512() noexcept {
  return __builtin_cpu_supports("avx512f") ? &avx512_table : nullptr;
}
#else
const Table* avx2() noexcept { return nullptr; }
const Table* avx512() noexcept { return nullptr; }
#endif

std::span<const Table* const> available() noexcept {
  const Available& a = detect();
  return {a.tables.data(), a.count};
}

const Table& active() noexcept {
  static const Table& best = *available().back();
  return best;
}

}  // namespace kelpra::metrics::kernels
