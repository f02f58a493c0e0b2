#include <gtest/gtest.h>

#include <vector>

#include "metrics/metrics.hpp"

using namespace kelpra::metrics;

TEST(Metrics, SummationIsSequentialLeftToRight) {
  std::vector<double> a{1e16, 1, -1e16, 1}, b{1, 1, 1, 1};
  EXPECT_EQ(dot_product(a, b), 1.0);
}
