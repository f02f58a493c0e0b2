// The core of kelpra_index's rows: parallel_for, the id map, the metadata
// columns and their counts, filter resolution, the Store's add and remove,
// and the exact scan against a literal search with the plain functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/id_map.hpp"
#include "common/parallel.hpp"
#include "filter/row_set.hpp"
#include "flat/exact_scan.hpp"
#include "flat/flat_index.hpp"
#include "flat/top_k.hpp"
#include "metadata/columns.hpp"
#include "metrics/metrics.hpp"
#include "test_support.hpp"

namespace kelpra::index {
namespace {

using IdTopK = flat::BasicTopK<false>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each index has its own counter, so a skipped index reads 0 and a repeated one 2. The pairs
// include more threads than indices, such as 64 over 1, and an empty range, which must still end
// in Done.
TEST(ParallelFor, RunsEveryIndexOnceOnAnyNumberOfThreads) {
  for (std::size_t threads : {1u, 2u, 7u, 64u}) {
    for (std::size_t n : {0u, 1u, 5u, 1000u}) {
      std::vector<std::atomic<int>> seen(n);
      StopFlag stop{false};
      EXPECT_EQ(parallel_for(n, threads, stop, [&](std::size_t i) { seen[i]++; }), ParallelEnd::Done);
      for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
  }
}

TEST(ParallelFor, AStopEndsItWithoutStartingMoreBodies) {
  StopFlag stop{false};
  std::atomic<std::size_t> ran{0};
  const ParallelEnd end = parallel_for(10'000, 4, stop, [&](std::size_t i) {
    ran++;
    // The flag is raised from inside a body, through the same StopFlag that parallel_for was
    // handed. How many bodies run depends on timing, so the check below only asks for fewer than
    // 10,000.
    if (i == 10) stop = true;
  });
  EXPECT_EQ(end, ParallelEnd::Stopped);
  EXPECT_LT(ran.load(), 10'000u);
}

TEST(ParallelFor, TheFirstExceptionIsRethrownAfterEveryThreadJoined) {
  StopFlag stop{false};
  std::atomic<std::size_t> running{0}, ran{0};
  EXPECT_THROW(parallel_for(1'000, 4, stop,
                            [&](std::size_t i) {
                              running++;
                              ran++;
                              // Lowered before the throw, so the throwing body leaves nothing
                              // behind. A nonzero value after the call would mean that some thread
                              // was still inside a body.
                              running--;
                              if (i == 3) throw std::bad_alloc();
                            }),
               std::bad_alloc);
  EXPECT_EQ(running.load(), 0u);
  // Nothing in this test sets the flag: parallel_for raises the caller's own flag when a body
  // throws. The same flag would therefore stop a later call as well.
  EXPECT_TRUE(stop.load());
}

// Applies the same random puts, erases and lookups to IdMap and to a standard map, comparing the
// sizes after each step and all surviving keys at the end. The seed is fixed, so a failure repeats
// at the same step.
TEST(IdMap, AgreesWithAnUnorderedMapUnderRandomOperations) {
  std::mt19937_64 gen(3);
  IdMap map;
  std::unordered_map<std::uint64_t, std::uint64_t> model;
  for (int step = 0; step < 200'000; ++step) {
    // Keys from a small range collide and wrap around the table; a few are huge.
    const std::uint64_t key = gen() % 8 == 0 ? gen() : gen() % 5'000;
    switch (gen() % 3) {
      case 0:
        // A put on a key that is already there has to overwrite its row, as the model does. A
        // second entry for the key would show up in the size check below.
        map.put(key, step);
        model[key] = step;
        break;
      case 1:
        // The standard erase returns 0 or 1 for a single key, and the map's own erase must report
        // the same fact as a bool.
        EXPECT_EQ(map.erase(key), model.erase(key) == 1);
        break;
      default: {
        const auto found = map.find(key);
        const auto it = model.find(key);
        ASSERT_EQ(found.has_value(), it != model.end()) << key;
        if (found) {
          EXPECT_EQ(*found, it->second);
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  // An empty lookup result compares unequal to any row, so a lost key fails here just as a wrong
  // row does.
  for (const auto& [key, row] : model) EXPECT_EQ(map.find(key), row);
}

// `present` holds one byte per value, 0 where the row has no value. Left empty, it means that each
// row has one.
meta::ColumnBatch ints(std::string name, std::vector<std::int64_t> v, std::vector<std::uint8_t> present = {}) {
  meta::ColumnBatch b;
  b.name = std::move(name);
  b.type = meta::Type::Int;
  b.ints = std::move(v);
  b.present = std::move(present);
  return b;
}

meta::ColumnBatch strs(std::string name, std::vector<std::string> v) {
  meta::ColumnBatch b;
  b.name = std::move(name);
  b.type = meta::Type::Str;
  b.strs = std::move(v);
  return b;
}

// Adds `batch` rows with the given metadata to a store of dimension 1.
void add_rows(Store& store, std::vector<meta::ColumnBatch> md, std::vector<std::uint64_t> ids = {}) {
  // The first column sets the number of rows, and the ids do so only when there is no metadata.
  // The vectors are all the same because these tests look at metadata alone.
  const std::size_t n = md.empty() ? ids.size() : md[0].rows();
  std::vector<double> v(n, 1.0);
  StopFlag stop{false};
  // A null id pointer makes the store number the rows itself, from 0 in a fresh store. With ids
  // given, a row whose id is already stored is replaced in place.
  const auto r = store.add({v.data(), n, ids.empty() ? nullptr : ids.data(), md}, 1, stop);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().complete);
}

// Returns the live rows that pass all the terms, as row numbers in ascending order, and checks on
// the way that the set's own count agrees with the rows it lists.
std::vector<std::uint64_t> matching(const Store& store, std::vector<filter::Term> terms) {
  const auto set = filter::resolve(store.metadata(), terms, store.live_bits());
  EXPECT_TRUE(set.ok());
  const auto rows = set.value().rows();
  EXPECT_EQ(rows.size(), set.value().count);
  return rows;
}

meta::Wanted wanted_ints(std::vector<std::int64_t> v) {
  meta::Wanted w;
  w.ints = std::move(v);
  return w;
}

filter::Term term(std::string attribute, std::vector<std::int64_t> wanted) {
  filter::Term t;
  t.attribute = std::move(attribute);
  t.wanted = wanted_ints(std::move(wanted));
  return t;
}

TEST(Columns, CountsFollowAppendsReplacementsAndRemovals) {
  Store store(1, metrics::Metric::Euclidean);
  add_rows(store, {ints("a", {1, 1, 2, 3}, {1, 1, 1, 0})});
  // The column is looked up again after each add, which may move it.
  auto count = [&](std::int64_t v) { return store.metadata().column(0).count(wanted_ints({v})); };
  EXPECT_EQ(count(1), 2u);
  EXPECT_EQ(count(3), 0u);  // absent in row 3
  add_rows(store, {ints("a", {2})}, {0});  // row 0 now holds 2
  // A replacement takes the old value out of the counts as it puts the new one in. The column now
  // reads 2, 1, 2, absent, so the value 1 falls from two rows to one and the value 2 rises from
  // one to two.
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(count(2), 2u);
  const std::uint64_t gone[] = {2};
  ASSERT_TRUE(store.remove(gone).ok());
  // Removing row 2 takes its value out of the counts too, which leaves row 0 as the only live 2.
  EXPECT_EQ(count(2), 1u);
  EXPECT_EQ(matching(store, {term("a", {2})}), (std::vector<std::uint64_t>{0}));
  // The values within one term are alternatives: row 0 matches by its 2 and row 1 by its 1.
  EXPECT_EQ(matching(store, {term("a", {1, 2})}), (std::vector<std::uint64_t>{0, 1}));
}

TEST(Filter, ResolvesTheAndOfItsTermsOverLiveRows) {
  std::mt19937_64 gen(11);
  const std::size_t n = 5'000;
  std::vector<std::int64_t> x(n), y(n);
  std::vector<std::string> z(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<std::int64_t>(gen() % 10);
    y[i] = static_cast<std::int64_t>(gen() % 300);
    z[i] = std::string(1, static_cast<char>('a' + gen() % 5));
  }
  Store store(1, metrics::Metric::Euclidean);
  add_rows(store, {ints("x", x), ints("y", y), strs("z", z)});
  std::vector<std::uint64_t> removed;
  // The store numbered the rows 0 to 4,999 as they came in, so an id equals its row here. The
  // literal loop below leaves out the same rows with i % 7.
  for (std::uint64_t i = 0; i < n; i += 7) removed.push_back(i);
  ASSERT_TRUE(store.remove(removed).ok());
  filter::Term zt;
  zt.attribute = "z";
  // No row holds "q", since z is drawn from a to e. A wanted value that the column has never seen
  // adds no rows and is not an error.
  zt.wanted.strs = {"b", "e", "q"};
  const std::vector<filter::Term> terms = {term("x", {1, 2, 3}), term("y", {5, 6, 7, 8, 9, 10, 11}), zt};
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 7 == 0) continue;
    if (x[i] >= 1 && x[i] <= 3 && y[i] >= 5 && y[i] <= 11 && (z[i] == "b" || z[i] == "e")) want.push_back(i);
  }
  EXPECT_EQ(matching(store, terms), want);
  // Keeps the comparison above from passing on two empty lists. The terms let through about 3/10 *
  // 7/300 * 2/5 of the rows, or 14 of 5,000, and the removals leave about 12.
  EXPECT_FALSE(want.empty());
  const auto unknown = filter::resolve(store.metadata(), std::vector<filter::Term>{term("x", {1}), term("w", {1})},
                                       store.live_bits());
  ASSERT_FALSE(unknown.ok());
  // Terms are counted from 0, so the error points at "w", the attribute that no column has. An
  // unknown attribute fails the whole filter, unlike an unknown value.
  EXPECT_EQ(unknown.error().term, 1u);
}

// The first argument is the number of matching rows and the second the number of all rows. With
// the last two held at 16 and 64, these calls place the change from scan to walk somewhere between
// 10,000 and 100,000 matches in a million.
TEST(Filter, ScanIsChosenForFewMatchingRows) {
  EXPECT_TRUE(filter::scan_is_cheaper(filter::kAlwaysScan, 1'000'000, 16, 64));
  // 1% and 0.1% of a million rows: fewer distances than a walk needs.
  EXPECT_TRUE(filter::scan_is_cheaper(10'000, 1'000'000, 16, 64));
  EXPECT_TRUE(filter::scan_is_cheaper(1'000, 1'000'000, 16, 64));
  // 10% and 50%: the walk.
  EXPECT_FALSE(filter::scan_is_cheaper(100'000, 1'000'000, 16, 64));
  EXPECT_FALSE(filter::scan_is_cheaper(500'000, 1'000'000, 16, 64));
}

TEST(Store, ARefusedBatchStoresNothing) {
  Store store(2, metrics::Metric::Cosine);
  const double ok[] = {1.0, 2.0, 3.0, 4.0};
  StopFlag stop{false};
  ASSERT_TRUE(store.add({ok, 2, nullptr, {}}, 1, stop).ok());
  const double bad[] = {1.0, 2.0, 3.0, kNaN, 5.0, kInf};
  const auto r = store.add({bad, 3, nullptr, {}}, 2, stop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, StoreError::NonFinite);
  // In pairs of two the rows are (1, 2), (3, NaN) and (5, inf). Rows 1 and 2 are both bad, and the
  // lower one is reported.
  EXPECT_EQ(r.error().at, 1u);
  const std::uint64_t repeated[] = {5, 6, 5};
  const auto rep = store.add({bad, 3, repeated, {}}, 1, stop);
  ASSERT_FALSE(rep.ok());
  // The vectors still hold the NaN, so this also fixes the order of the checks: a repeated id is
  // reported before a non-finite value. The position given is that of the second 5.
  EXPECT_EQ(rep.error().error, StoreError::RepeatedId);
  EXPECT_EQ(rep.error().at, 2u);
  std::vector<meta::ColumnBatch> md = {ints("a", {1})};
  const auto len = store.add({ok, 2, nullptr, md}, 1, stop);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().error, StoreError::MetadataLength);
  // Only the first batch counts. next_id() is still 2, so the refused batches used up no ids, not
  // even the explicit 5 and 6.
  EXPECT_EQ(store.rows(), 2u);
  EXPECT_EQ(store.live(), 2u);
  EXPECT_EQ(store.next_id(), 2u);
}

TEST(Store, ARaisedStopFlagKeepsTheRowsStoredSoFar) {
  Store store(1, metrics::Metric::Euclidean);
  std::vector<double> v(10'000, 1.0);
  StopFlag stop{true};
  const auto r = store.add({v.data(), v.size(), nullptr, {}}, 1, stop);
  // Raised before the checks: nothing at all.
  ASSERT_FALSE(r.ok());
  // A stop this early comes back as an error and not as a result with `complete` unset.
  EXPECT_EQ(r.error().error, StoreError::Stopped);
  EXPECT_EQ(store.rows(), 0u);
}

using kelpra::test::literal;

// Compares bit for bit, so 0.0 differs from -0.0 and a difference in the last digit fails. Two
// NaNs count as equal whatever their bits, since == would never match them.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct ScanCase {
  metrics::Metric metric;
  std::size_t threads;
  bool floats = false;  ///< rows stored as float32 (values a float holds exactly)
};

class ExactScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ExactScan, EqualsTheLiteralSearchOnEveryChoiceOfRows) {
  const auto [metric, threads, floats] = GetParam();
  // More queries than the scan takes per pass over a block of rows.
  const std::size_t n = 20'000, dim = 6, queries = 70, k = 12;
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<int> small(-1, 1);
  std::vector<double> rows(n * dim);
  for (double& x : rows) x = small(gen);  // ties and zero vectors
  std::vector<std::uint64_t> ids(n);
  // 100,003 is prime and larger than n, so the ids are distinct, which the order of ties depends
  // on. Row 12 gets 95,028 and row 13 gets 102,947 - 100,003 = 2,944, so a later row can have the
  // smaller id.
  for (std::size_t i = 0; i < n; ++i) ids[i] = (i * 7919) % 100'003;  // not in row order
  std::vector<double> q(queries * dim);
  for (double& x : q) x = small(gen) * 0.5;
  // Index 6 + 2 = 8 is component 2 of query 1. All distances of that query become NaN, and the
  // scan has to treat them as the literal search does.
  q[dim + 2] = kNaN;
  RowsView view{rows.data(), dim, metric, nullptr, ids.data(), n};
  const std::vector<float> narrow(rows.begin(), rows.end());
  if (floats) {
    // One of the two vector pointers is set and the other null. The rows hold only -1, 0 and 1,
    // which a float holds exactly, so the results must match the double search bit for bit.
    view.vectors = nullptr;
    view.vectors32 = narrow.data();
  }
  std::vector<double> roots(n);
  for (std::size_t r = 0; r < n; ++r) roots[r] = std::sqrt(metrics::sum_of_squares({rows.data() + r * dim, dim}));
  // The view holds plain pointers, so the rows, ids, narrow copy and roots must all outlive it.
  view.roots = roots.data();

  // One bit for each row, rounded up to whole words: 20,000 rows take 313 words, of which the last
  // uses 32 bits.
  std::vector<std::uint64_t> bits((n + 63) / 64, 0), list;
  std::vector<bool> in_bits(n), in_list(n), all(n, true);
  for (std::size_t r = 0; r < n; ++r) {
    if (gen() % 3 != 0) {
      bits[r / 64] |= std::uint64_t{1} << (r % 64);
      in_bits[r] = true;
    }
    if (gen() % 50 == 0) {
      list.push_back(r);
      in_list[r] = true;
    }
  }
  struct Choice {
    RowChoice choice;
    const std::vector<bool>* scanned;
  };
  // The empty choice scans all rows, the second goes by the bitmap, and the third by the ascending
  // list with its flag set. Each is paired with the same rows as a vector<bool> for the literal
  // search.
  const Choice choices[] = {{{}, &all}, {{bits, {}, false}, &in_bits}, {{{}, list, true}, &in_list}};
  for (const Choice& c : choices) {
    std::vector<std::int64_t> out_ids(queries * k);
    std::vector<double> out_dist(queries * k);
    StopFlag stop{false};
    ASSERT_EQ(exact_search(view, c.choice, {q.data(), queries}, {out_ids.data(), out_dist.data(), k}, threads, stop),
              ParallelEnd::Done);
    for (std::size_t i = 0; i < queries; ++i) {
      const auto want = literal(metric, rows, ids, *c.scanned, q.data() + i * dim, dim, k);
      for (std::size_t j = 0; j < k; ++j) {
        // Ranks beyond the end of the literal result must hold the padding, id -1 at an infinite
        // distance.
        const std::int64_t want_id = j < want.size() ? static_cast<std::int64_t>(want[j].second) : -1;
        const double want_d = j < want.size() ? want[j].first : kInf;
        ASSERT_EQ(out_ids[i * k + j], want_id) << "query " << i << " rank " << j;
        ASSERT_TRUE(same(out_dist[i * k + j], want_d)) << "query " << i << " rank " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MetricsAndThreads, ExactScan,
                         ::testing::Values(ScanCase{metrics::Metric::Euclidean, 1}, ScanCase{metrics::Metric::Euclidean, 5},
                                           ScanCase{metrics::Metric::Cosine, 1}, ScanCase{metrics::Metric::Cosine, 16},
                                           ScanCase{metrics::Metric::Dot, 1}, ScanCase{metrics::Metric::Dot, 3},
                                           ScanCase{metrics::Metric::Euclidean, 5, true},
                                           ScanCase{metrics::Metric::Cosine, 1, true},
                                           ScanCase{metrics::Metric::Dot, 3, true}));

TEST(ExactScan, ShortResultsArePadded) {
  const std::vector<double> rows = {0.0, 1.0, 2.0};
  const std::vector<std::uint64_t> ids = {4, 5, 6};
  const RowsView view{rows.data(), 1, metrics::Metric::Euclidean, nullptr, ids.data(), 3};
  const double q[] = {1.0};
  std::int64_t out_ids[5];
  double out_dist[5];
  StopFlag stop{false};
  exact_search(view, {}, {q, 1}, {out_ids, out_dist, 5}, 1, stop);
  // The distances to 1.0 are 1, 0 and 1, so id 5 comes first and ids 4 and 6 tie, the smaller
  // going ahead. Three rows cannot fill five places, and the last two are padded.
  EXPECT_EQ(std::vector<std::int64_t>(out_ids, out_ids + 5), (std::vector<std::int64_t>{5, 4, 6, -1, -1}));
  EXPECT_EQ(out_dist[3], kInf);
  EXPECT_EQ(out_dist[4], kInf);
}

TEST(IdTopK, TiesGoToTheSmallerIdInAnyOfferOrder) {
  IdTopK keep(3, 10);
  const std::pair<double, std::uint64_t> offers[] = {{1.0, 9}, {kNaN, 0}, {0.0, 8}, {1.0, 2}, {-0.0, 7}, {1.0, 5}};
  for (const auto& [d, id] : offers) keep.offer(d, id);
  const auto kept = std::move(keep).take_sorted();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 7u);  // -0.0 == 0.0, smaller id first
  EXPECT_EQ(kept[1].id, 8u);
  // Three offers tie at 1.0 for the last place, and id 2 must outlast both the earlier 9 and the
  // later 5. The NaN came with id 0, the smallest of all, and still gets no place.
  EXPECT_EQ(kept[2].id, 2u);
}

TEST(IdTopK, RootsOfSumsAtTheWorstDistanceStillCompareIds) {
  // sqrt(2) rounds to w, and so do sums just above 2 whose roots round to w:
  // a sum skipped without its root would lose the tie with a smaller id.
  const double w = std::sqrt(2.0);
  IdTopK keep(1, 10);
  keep.offer_root(2.0, 10);
  const double above = std::nextafter(2.0, 3.0);
  // A precondition of the test: if the two roots differed there would be no tie, and id 3 would
  // rightly lose.
  ASSERT_EQ(std::sqrt(above), w);
  keep.offer_root(above, 3);
  const auto kept = std::move(keep).take_sorted();
  EXPECT_EQ(kept[0].id, 3u);
}

}  // namespace
}  // namespace kelpra::index
