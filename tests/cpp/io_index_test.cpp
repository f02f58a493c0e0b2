// Index files beyond the container: a graph and a store read back exactly,
// and contents whose checksums are right but whose values would send a read
// out of bounds (a link past the last row, a live bit past it, a string code
// past its table) refused as BadContents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "hnsw/graph.hpp"
#include "io/graph_file.hpp"
#include "io/index_file.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::io {
namespace {

using Bytes = std::vector<std::byte>;

// A graph over rows it reads in place, as HNSWIndex's graph reads its
// store's: 200 rows linked, two more there to be linked later.
struct SmallGraph {
  std::vector<double> v, roots;
  std::unique_ptr<graph::Graph> g;
  graph::Rows rows() const { return {v.data(), nullptr, roots.data()}; }
};

SmallGraph small_graph(graph::GraphMetric metric = graph::GraphMetric::Euclidean) {
  graph::GraphParams p;
  p.dim = 4;
  p.m = 4;
  p.ef_construction = 20;
  p.seed = 9;
  p.metric = metric;
  SmallGraph s;
  s.g = graph::Graph::create(p).value();
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  s.v.resize(202 * 4);
  for (double& x : s.v) x = normal(rng);
  for (std::size_t r = 0; r < 202; ++r) s.roots.push_back(std::sqrt(metrics::sum_of_squares({s.v.data() + r * 4, 4})));
  s.g->attach(s.rows());
  EXPECT_TRUE(s.g->link(200).ok());
  EXPECT_TRUE(s.g->remove(7).ok());
  return s;
}

Bytes encode(const Contents& c) {
  Bytes out(encoded_size(c).value());
  EXPECT_TRUE(encode_into(c, out).ok());
  return out;
}

// The graph's contents with one value of the array `name` (of T) replaced:
// checksums right, values wrong.
template <class T>
Bytes with_value(const graph::Graph& g, const char* name, std::size_t at, T value, Encoded& e) {
  EXPECT_TRUE(GraphCodec::encode(g, e).ok());
  for (ArraySource& a : e.contents.arrays) {
    if (a.name != name) continue;
    std::vector<std::byte> copy(a.pieces[0].begin(), a.pieces[0].end());
    std::memcpy(copy.data() + at * sizeof(T), &value, sizeof(T));
    e.owned.push_back(std::move(copy));
    a.pieces = {std::span<const std::byte>(e.owned.back())};
  }
  return encode(e.contents);
}

FileResult<std::unique_ptr<graph::Graph>> decode(std::span<const std::byte> bytes) {
  auto r = Reader::from_bytes(bytes);
  if (!r) return r.error();
  return GraphCodec::decode(ArraysIn(r.value()));
}

TEST(GraphFile, ReadBackItAnswersAndGrowsAsTheSavedOne) {
  for (auto metric : {graph::GraphMetric::Euclidean, graph::GraphMetric::Cosine, graph::GraphMetric::InnerProduct}) {
    SmallGraph s = small_graph(metric);
    graph::Graph* g = s.g.get();
    Encoded e;
    ASSERT_TRUE(GraphCodec::encode(*g, e).ok());
    auto h = decode(encode(e.contents));
    ASSERT_TRUE(h.ok()) << name(h.error().error) << " " << h.error().subject_view();
    graph::Graph& back = *h.value();
    back.attach(s.rows());
    const double q[4] = {0.1, -0.2, 0.3, 0.0};
    std::vector<graph::GraphHit> a(10), b(10);
    ASSERT_EQ(g->search(q, 10, 30, nullptr, a.data()).value(), back.search(q, 10, 30, nullptr, b.data()).value());
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(a[i].row, b[i].row);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].distance), std::bit_cast<std::uint64_t>(b[i].distance));
    }
    // The level generator goes on where it was: the same rows get the same levels.
    ASSERT_TRUE(g->link(2).ok());
    ASSERT_TRUE(back.link(2).ok());
    EXPECT_EQ(g->level(200), back.level(200));
    EXPECT_EQ(g->level(201), back.level(201));
    EXPECT_TRUE(back.removed(7));
  }
}

TEST(GraphFile, ValuesAWalkWouldFollowOutOfBoundsAreRefused) {
  SmallGraph s = small_graph();
  const auto& g = s.g;
  const graph::Row n = static_cast<graph::Row>(g->size());
  struct Case {
    const char* array;
    Bytes bytes;
  };
  std::vector<Encoded> keep(7);
  std::vector<Case> cases;
  cases.push_back({"graph.links0", with_value<graph::Row>(*g, "graph.links0", 1, n, keep[0])});  // a link past the end
  cases.push_back({"graph.links0", with_value<graph::Row>(*g, "graph.links0", 0, 99, keep[1])});  // a count past capacity
  cases.push_back({"graph.levels", with_value<std::uint8_t>(*g, "graph.levels", 0, 200, keep[2])});
  cases.push_back({"graph.upper_at", with_value<std::uint64_t>(*g, "graph.upper_at", 3, 1u << 30, keep[3])});
  cases.push_back({"graph.tombstones", with_value<std::uint64_t>(*g, "graph.tombstones", 3, ~0ull, keep[4])});
  // A row of level 0 linked on layer 1: the first neighbour of the first row
  // with neighbours on layer 1 replaced by a row without that layer.
  graph::Row low = 0;
  while (g->level(low) != 0) ++low;
  std::size_t upper_at = 0;
  graph::Row high = 0;
  for (; g->level(high) == 0 || g->neighbors(high, 1).empty(); ++high) upper_at += g->level(high) * (1 + g->params().m);
  cases.push_back({"graph.upper", with_value<graph::Row>(*g, "graph.upper", upper_at + 1, low, keep[5])});
  cases.push_back({"graph.entry", [&] {
                     keep[6].contents.entries.clear();
                     EXPECT_TRUE(GraphCodec::encode(*g, keep[6]).ok());
                     for (Entry& en : keep[6].contents.entries)
                       if (en.key == "graph.entry") en.value = std::uint64_t{low};
                     return encode(keep[6].contents);
                   }()});
  for (const Case& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.array;
    EXPECT_EQ(r.error().error, FileError::BadContents) << c.array << " " << name(r.error().error);
    EXPECT_EQ(r.error().subject_view(), c.array);
  }
}

// A store with a string column, encoded with one array's value replaced.
Bytes store_with(const char* array, std::size_t at, std::uint64_t value, Encoded& e, index::FlatIndex& flat) {
  std::vector<double> v(10 * 3, 1.0);
  std::vector<meta::ColumnBatch> batches(1);
  batches[0].name = "color";
  batches[0].type = meta::Type::Str;
  batches[0].strs = {"a", "b", "a", "c", "a", "b", "a", "c", "a", "b"};
  index::AddBatch batch{v.data(), 10, nullptr, batches};
  StopFlag stop{false};
  EXPECT_TRUE(flat.store().add(batch, 1, stop).ok());
  EXPECT_TRUE(encode_flat(flat, e).ok());
  for (ArraySource& a : e.contents.arrays) {
    if (a.name != array) continue;
    std::vector<std::byte> copy(a.pieces[0].begin(), a.pieces[0].end());
    std::memcpy(copy.data() + at * sizeof value, &value, sizeof value);
    e.owned.push_back(std::move(copy));
    a.pieces = {std::span<const std::byte>(e.owned.back())};
  }
  return encode(e.contents);
}

TEST(StoreFile, ValuesOutsideTheirTablesAreRefused) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"column.0.keys", 3},     // a string code past the three strings
      {"live", ~0ull},          // live bits past the tenth row
      {"ids", std::uint64_t{1} << 63},
      {"column.0.ends", 1000},  // a string ending past the text
  };
  for (auto [array, value] : cases) {
    Encoded e;
    index::FlatIndex flat(3, metrics::Metric::Euclidean);
    const Bytes bytes = store_with(array, 0, value, e, flat);
    auto file = OpenedIndex::from_bytes(bytes, "flat");
    ASSERT_TRUE(file.ok());
    index::FlatIndex back(1, metrics::Metric::Euclidean);
    auto r = decode_flat(file.value(), back);
    ASSERT_FALSE(r.ok()) << array;
    EXPECT_EQ(r.error().error, FileError::BadContents) << array;
  }
  // Unchanged, it reads back.
  Encoded e;
  index::FlatIndex flat(3, metrics::Metric::Euclidean);
  const Bytes bytes = store_with("none", 0, 0, e, flat);
  index::FlatIndex back(1, metrics::Metric::Euclidean);
  ASSERT_TRUE(decode_flat(OpenedIndex::from_bytes(bytes, "flat").value(), back).ok());
  EXPECT_EQ(back.store().live(), 10u);
  EXPECT_EQ(OpenedIndex::from_bytes(bytes, "hnsw").error().error, FileError::WrongKind);
}

}  // namespace
}  // namespace kelpra::io
