// The HNSW search's vector kernels against plain loops, on every kernel path:
// the scan of unvisited ids, and the block sums of several vectors against
// the same rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hnsw/block_kernel.hpp"
#include "hnsw/scan.hpp"
#include "test_support.hpp"

namespace kelpra {
namespace {

using test::bits_of;
using test::from_bits;
using test::quieted;

struct ScanCase {
  std::size_t nodes, ids;
  double visited;  // share of nodes in the set
};

// Each case runs once per kernel path name.
class ScanTest : public ::testing::TestWithParam<std::tuple<std::string, ScanCase>> {};

// Fills a random bitset and a random id list, then requires the path's kernel to return the same
// count and the same ids in the same order as the scalar scan.
TEST_P(ScanTest, MatchesThePlainLoop) {
  KELPRA_TABLE_OR_SKIP(t, std::get<0>(GetParam()));
  const ScanCase& c = std::get<1>(GetParam());
  // Seeded from the case alone, so every path gets the same input.
  std::mt19937_64 g(c.nodes * 31 + c.ids);
  // One bit per node, rounded up to whole words: 64 nodes take 1 word, 65 take 2.
  std::vector<std::uint64_t> bits((c.nodes + 63) / 64, 0);
  std::bernoulli_distribution in_set(c.visited);
  for (std::uint32_t x = 0; x < c.nodes; ++x)
    if (in_set(g)) bits[x >> 6] |= std::uint64_t{1} << (x & 63);
  std::vector<std::uint32_t> ids(c.ids);
  // Ids may repeat, and the scan must treat each occurrence on its own. The modulus needs at least
  // one node, so no case has 0.
  for (auto& x : ids) x = static_cast<std::uint32_t>(g() % c.nodes);
  // The outputs have kSlack entries more than there are ids. Whatever lies past the returned count
  // is cut off by the resize calls before the comparison.
  std::vector<std::uint32_t> want(c.ids + scan::kSlack), got(c.ids + scan::kSlack);
  const std::size_t nw = scan::unvisited_scalar(bits.data(), ids.data(), ids.size(), want.data());
  const std::size_t ng = t->unvisited(bits.data(), ids.data(), ids.size(), got.data());
  ASSERT_EQ(nw, ng);
  want.resize(nw);
  got.resize(ng);
  EXPECT_EQ(want, got);
}

// Covers an empty id list, shares of 0 and 1, a bitset that just fills a word and one that spills
// into the next, and id counts around 16.
const ScanCase kScanCases[] = {{1, 0, 0.5},      {1, 5, 0.0},        {64, 15, 0.5},
                               {64, 16, 1.0},    {65, 17, 0.5},      {1000, 333, 0.1},
                               {1000, 1000, 0.9}, {100000, 4099, 0.5}};

// gtest names: the path, then the case's position in its list.
template <class Case, std::size_t N>
auto path_and_case(const Case (&)[N]) {
  // The last list given to Combine varies fastest, so index % N is the position in the case list.
  // With 8 cases, index 10 is case2 on the second path.
  return [](const ::testing::TestParamInfo<std::tuple<std::string, Case>>& info) {
    return std::get<0>(info.param) + "_case" + std::to_string(info.index % N);
  };
}

INSTANTIATE_TEST_SUITE_P(Sets, ScanTest,
                         ::testing::Combine(::testing::ValuesIn(test::kernel_path_names()),
                                            ::testing::ValuesIn(kScanCases)),
                         path_and_case(kScanCases));

// ---------------------------------------------------------------------------
// The block kernel, bit for bit, a NaN's sign and payload included.

// The written loops' operations with every operand in its place: the first
// operand's NaN, else the second's, quieted; else the plain result.
double op(double a, double b, double r) {
  // r is used only when neither operand is NaN. It may itself be NaN, as for infinity minus
  // infinity, and then keeps the bits the arithmetic gave it.
  if (std::isnan(a)) return quieted(a);
  if (std::isnan(b)) return quieted(b);
  return r;
}
double ref_sq_diff(const std::vector<double>& q, const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double d = op(q[j], x[j], q[j] - x[j]);
    // The running sum is the first operand, so once s is NaN no later NaN replaces it: the first
    // one met decides the result.
    s = op(s, d * d, s + d * d);
  }
  return s;
}
double ref_dot(const std::vector<double>& q, const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    // The query value comes first, so its NaN wins over the row's.
    const double t = op(q[j], x[j], q[j] * x[j]);
    s = op(s, t, s + t);
  }
  return s;
}

// Finite values, infinities, and NaNs of both signs, quiet and signalling,
// with several payloads, often enough that many sums meet several NaNs.
double block_value(std::mt19937_64& g) {
  static const std::uint64_t nans[] = {0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123,
                                       0xFFF80000000ABCDE, 0x7FF0000000000005, 0xFFF4000000000077};
  // Picks 0 to 5 give a NaN (15% of draws), 6 to 8 the infinities and zero. The other 31 of 40
  // give a multiple of 1/128 between -7.8125 and 7.8125.
  const std::uint64_t pick = g() % 40;
  if (pick < std::size(nans)) return from_bits(nans[pick]);
  if (pick == 6) return INFINITY;
  if (pick == 7) return -INFINITY;
  if (pick == 8) return 0.0;
  return std::ldexp(static_cast<double>(static_cast<std::int64_t>(g() % 2001) - 1000), -7);
}

struct BlockCase {
  std::size_t rows, n;
};

class BlockKernelTest : public ::testing::TestWithParam<std::tuple<std::string, BlockCase>> {};

// Runs kLanes vectors against all rows in one kernel call and compares each sum with the reference
// loop for that vector and row.
TEST_P(BlockKernelTest, MatchesThePlainLoopBitForBit) {
  KELPRA_TABLE_OR_SKIP(t, std::get<0>(GetParam()));
  const BlockCase& c = std::get<1>(GetParam());
  std::mt19937_64 g(c.rows * 131 + c.n);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::vector<double>> vectors(block::kLanes, std::vector<double>(c.n));
    std::vector<double> interleaved(c.n * block::kLanes);
    for (std::size_t l = 0; l < block::kLanes; ++l)
      for (std::size_t j = 0; j < c.n; ++j)
        interleaved[j * block::kLanes + l] = vectors[l][j] = block_value(g);
    // The extra element keeps the store non-empty when n is 0.
    std::vector<double> store(c.rows * c.n + 1);
    for (double& x : store) x = block_value(g);
    std::vector<const double*> rows;
    // Row pointers are drawn with repetition and in no order, so the kernel must follow the
    // pointers and not assume consecutive rows.
    for (std::size_t r = 0; r < c.rows; ++r) rows.push_back(store.data() + (g() % c.rows) * c.n);
    // The last element is a guard with a known value, checked after both calls. dot starts as a
    // copy of sq, guard included.
    std::vector<double> sq(c.rows * block::kLanes + 1, -1.0), dot(sq);
    t->block_sq_diff(interleaved.data(), rows.data(), c.rows, c.n, sq.data());
    t->block_dot(interleaved.data(), rows.data(), c.rows, c.n, dot.data());
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t l = 0; l < block::kLanes; ++l) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " row " + std::to_string(r) + " lane " +
                     std::to_string(l));
        // Compares bits, as == would reject equal NaNs and accept -0.0 for 0.0.
        EXPECT_EQ(bits_of(sq[r * block::kLanes + l]), bits_of(ref_sq_diff(vectors[l], rows[r], c.n)));
        EXPECT_EQ(bits_of(dot[r * block::kLanes + l]), bits_of(ref_dot(vectors[l], rows[r], c.n)));
      }
    }
    EXPECT_EQ(bits_of(sq.back()), bits_of(-1.0)) << "wrote past the rows";
    EXPECT_EQ(bits_of(dot.back()), bits_of(-1.0)) << "wrote past the rows";
  }
}

// Length 0 must still write 0.0 over the initial -1.0. Lengths such as 5, 13 and 129 leave a
// remainder after any even step width.
const BlockCase kBlockCases[] = {{1, 0},   {1, 1},  {3, 5},  {4, 8},   {5, 13},
                                 {9, 3},   {17, 32}, {33, 7}, {16, 129}};

INSTANTIATE_TEST_SUITE_P(Blocks, BlockKernelTest,
                         ::testing::Combine(::testing::ValuesIn(test::kernel_path_names()),
                                            ::testing::ValuesIn(kBlockCases)),
                         path_and_case(kBlockCases));

}  // namespace
}  // namespace kelpra
