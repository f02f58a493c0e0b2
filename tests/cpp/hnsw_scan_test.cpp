// The vector scan of unvisited ids against the plain loop.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hnsw/scan.hpp"

namespace kelpra {
namespace {

struct ScanCase {
  std::size_t nodes, ids;
  double visited;  // share of nodes in the set
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, MatchesThePlainLoop) {
  const ScanCase& c = GetParam();
  std::mt19937_64 g(c.nodes * 31 + c.ids);
  std::vector<std::uint64_t> bits((c.nodes + 63) / 64, 0);
  std::bernoulli_distribution in_set(c.visited);
  for (std::uint32_t x = 0; x < c.nodes; ++x)
    if (in_set(g)) bits[x >> 6] |= std::uint64_t{1} << (x & 63);
  std::vector<std::uint32_t> ids(c.ids);
  for (auto& x : ids) x = static_cast<std::uint32_t>(g() % c.nodes);
  std::vector<std::uint32_t> want(c.ids + scan::kSlack), got(c.ids + scan::kSlack);
  const std::size_t nw = scan::unvisited_scalar(bits.data(), ids.data(), ids.size(), want.data());
  const std::size_t ng = scan::unvisited(bits.data(), ids.data(), ids.size(), got.data());
  ASSERT_EQ(nw, ng);
  want.resize(nw);
  got.resize(ng);
  EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Sets, ScanTest,
                         ::testing::Values(ScanCase{1, 0, 0.5}, ScanCase{1, 5, 0.0}, ScanCase{64, 15, 0.5},
                                           ScanCase{64, 16, 1.0}, ScanCase{65, 17, 0.5},
                                           ScanCase{1000, 333, 0.1}, ScanCase{1000, 1000, 0.9},
                                           ScanCase{100000, 4099, 0.5}));

}  // namespace
}  // namespace kelpra
