// Index files beyond the container: a graph and a store read back exactly,
// read or mapped, and contents whose checksums are right but whose values
// would send a read out of bounds (a link past the last row, a live bit past
// it, a string code past its table) refused as BadContents, read or mapped.
// A mapped file is checked for those values only (its bulk arrays are read
// in place, unchecked by their checksums): every byte of a small mapped
// index changed in turn either is refused or opens an index whose every
// lookup and walk stays inside it (AddressSanitizer watches).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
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

// A file of its own per test, removed at the end.
class TempFile {
 public:
  TempFile() : path_(::testing::TempDir() + "kelpra-io-index-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {}
  ~TempFile() { ::unlink(path_.c_str()); }
  // Rewritten in place, not truncated first: a file truncated and written
  // again is flushed to the disk on close (ext4), which the fuzz test below
  // would wait for at every byte.
  const std::string& write(std::span<const std::byte> bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ::close(fd);
    return path_;
  }

 private:
  static inline int next_ = 0;
  std::string path_;
};

// How a file's arrays reach the decoder: read and checked, or mapped.
enum class Way { Read, Mapped };

class Arrays {
 public:
  Arrays(std::span<const std::byte> bytes, Way way) {
    if (way == Way::Read) {
      auto r = Reader::from_bytes(bytes);
      if (r) reader_.emplace(std::move(r).value());
      else failure_.emplace(r.error());
      return;
    }
    auto m = Mapping::open(file_.write(bytes), Mapping::Verify::Header);
    if (m) mapping_ = std::move(m).value();
    else failure_.emplace(m.error());
  }
  const std::optional<FileFailure>& failure() const { return failure_; }
  ArraysIn in() const { return reader_ ? ArraysIn(*reader_) : ArraysIn(mapping_); }

 private:
  TempFile file_;
  std::optional<Reader> reader_;
  std::shared_ptr<const Mapping> mapping_;
  std::optional<FileFailure> failure_;
};

FileResult<std::unique_ptr<graph::Graph>> decode(std::span<const std::byte> bytes, Way way = Way::Read) {
  Arrays a(bytes, way);
  if (a.failure()) return *a.failure();
  return GraphCodec::decode(a.in());
}

class GraphFile : public ::testing::TestWithParam<Way> {};
INSTANTIATE_TEST_SUITE_P(ReadOrMapped, GraphFile, ::testing::Values(Way::Read, Way::Mapped));

TEST_P(GraphFile, ReadBackItAnswersAndGrowsAsTheSavedOne) {
  for (auto metric : {graph::GraphMetric::Euclidean, graph::GraphMetric::Cosine, graph::GraphMetric::InnerProduct}) {
    SmallGraph s = small_graph(metric);
    graph::Graph* g = s.g.get();
    Encoded e;
    ASSERT_TRUE(GraphCodec::encode(*g, e).ok());
    auto h = decode(encode(e.contents), GetParam());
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
    ASSERT_TRUE(back.remove(8).ok());
    EXPECT_TRUE(back.removed(8));
  }
}

TEST_P(GraphFile, ValuesAWalkWouldFollowOutOfBoundsAreRefused) {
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
    auto r = decode(c.bytes, GetParam());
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

class StoreFile : public ::testing::TestWithParam<Way> {};
INSTANTIATE_TEST_SUITE_P(ReadOrMapped, StoreFile, ::testing::Values(Way::Read, Way::Mapped));

FileResult<OpenedIndex> opened(std::span<const std::byte> bytes, Way way, std::string_view kind, const TempFile& file) {
  if (way == Way::Read) return OpenedIndex::from_bytes(bytes, kind);
  return OpenedIndex::open(file.write(bytes), true, kind);
}

TEST_P(StoreFile, ValuesOutsideTheirTablesAreRefused) {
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
    TempFile f;
    auto file = opened(bytes, GetParam(), "flat", f);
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
  TempFile f;
  ASSERT_TRUE(decode_flat(opened(bytes, GetParam(), "flat", f).value(), back).ok());
  EXPECT_EQ(back.store().live(), 10u);
  EXPECT_EQ(back.store().metadata().column(0).value(3), meta::Value(std::string("c")));
  EXPECT_EQ(OpenedIndex::from_bytes(bytes, "hnsw").error().error, FileError::WrongKind);
}

// Ctrl-C while a mapped file is checked: its arrays are read in place, so
// only the checks can see the raised flag, and they end the decoding with
// nothing made.
TEST(MappedFile, ARaisedStopEndsItsChecksAsStopped) {
  Encoded e;
  index::FlatIndex flat(3, metrics::Metric::Euclidean);
  const Bytes bytes = store_with("none", 0, 0, e, flat);
  TempFile f;
  const std::string path = f.write(bytes);
  for (const bool raised : {true, false}) {
    const std::atomic<bool> stop{raised};
    auto file = OpenedIndex::open(path, true, "flat", system_ops(), &stop);
    ASSERT_TRUE(file.ok());
    index::FlatIndex back(1, metrics::Metric::Euclidean);
    auto r = decode_flat(file.value(), back);
    if (raised) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().error, FileError::Stopped);
      EXPECT_EQ(back.store().rows(), 0u);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(back.store().live(), 10u);
    }
  }
}

// Points the graph at the store's rows, as the binding does after anything
// that may move them.
void attach(HnswParts& p) {
  const index::VectorRows r = p.store.vector_rows();
  p.graph->attach({r.f64, r.f32, r.roots});
}

// Adds rows to both parts as HNSWIndex.add does: the store puts the vectors
// in place, the graph links them.
void add_rows(HnswParts& p, const double* v, std::size_t n, std::span<meta::ColumnBatch> batches) {
  StopFlag stop{false};
  std::vector<std::uint64_t> replaced;
  auto link = [&](std::uint64_t, std::size_t count) -> std::size_t {
    attach(p);
    return p.graph->link(count).value();
  };
  EXPECT_TRUE(p.store.add_linked({v, n, nullptr, batches}, 1, stop, link, replaced).ok());
  attach(p);
}

// A small HNSWIndex's parts: 40 rows of 4 values with a string column, one
// row removed, the graph reading the store's rows as the binding has it.
Bytes small_hnsw_file() {
  HnswParts p;
  p.store = index::Store(4, metrics::Metric::Euclidean);
  graph::GraphParams gp;
  gp.dim = 4;
  gp.m = 3;
  gp.ef_construction = 10;
  p.graph = graph::Graph::create(gp).value();
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> v(40 * 4);
  for (double& x : v) x = normal(rng);
  std::vector<meta::ColumnBatch> batches(1);
  batches[0].name = "color";
  batches[0].type = meta::Type::Str;
  for (int i = 0; i < 40; ++i) batches[0].strs.push_back(i % 3 == 0 ? "red" : "blue");
  add_rows(p, v.data(), 40, batches);
  const std::uint64_t gone = 11;
  EXPECT_TRUE(p.store.remove({&gone, 1}).ok());
  EXPECT_TRUE(p.graph->remove(11).ok());
  Encoded e;
  EXPECT_TRUE(encode_hnsw(p.store, *p.graph, 10, e).ok());
  return encode(e.contents);
}

// Everything an index reads of its parts: every lookup, value and walk,
// then a removal and an addition.
void use(HnswParts& p) {
  attach(p);
  const index::Store& s = p.store;
  double sum = 0;
  for (std::uint64_t id = 0; id < s.rows() + 3; ++id) {
    const auto row = s.row_of(id);
    if (!row) continue;
    sum += s.vectors()[*row * s.dim() + s.dim() - 1];
    const meta::Column& c = s.metadata().column(0);
    if (c.has(*row)) sum += static_cast<double>(std::get<std::string>(c.value(*row)).size());
    sum += p.graph->vector(static_cast<graph::Row>(*row))[0];
  }
  meta::Wanted red;
  red.strs = {"red"};
  sum += static_cast<double>(s.metadata().column(0).count(red));
  std::vector<std::uint64_t> bits(s.live_bits().begin(), s.live_bits().end());
  s.metadata().column(0).keep_matching(red, bits);
  const double q[4] = {0.5, -0.5, 0.25, 0};
  std::vector<graph::GraphHit> hits(8);
  auto found = p.graph->search(q, 8, 16, nullptr, hits.data());
  ASSERT_TRUE(found.ok());
  for (std::size_t i = 0; i < found.value(); ++i) sum += static_cast<double>(s.id(hits[i].row));
  // Writes: the first of each copies what it changes.
  const std::uint64_t id = 3;
  if (auto row = s.row_of(id)) {
    ASSERT_TRUE(p.store.remove({&id, 1}).ok());
    ASSERT_TRUE(p.graph->remove(static_cast<graph::Row>(*row)).ok());
  }
  add_rows(p, q, 1, {});
  volatile double read = sum;  // what was read is used (any value: changed vectors may hold NaN)
  (void)read;
}

TEST(MappedFile, EveryChangedByteIsRefusedOrOpensAnIndexThatStaysInBounds) {
  const Bytes good = small_hnsw_file();
  TempFile f;
  {
    auto file = OpenedIndex::open(f.write(good), true, "hnsw");
    ASSERT_TRUE(file.ok());
    auto parts = decode_hnsw(file.value());
    ASSERT_TRUE(parts.ok());
    use(parts.value());
  }
  std::size_t opened = 0;
  for (std::size_t pos = 0; pos < good.size(); ++pos)
    for (unsigned flip : {0x01u, 0x80u}) {
      Bytes b = good;
      b[pos] ^= std::byte(flip);
      auto file = OpenedIndex::open(f.write(b), true, "hnsw");
      if (!file) continue;
      auto parts = decode_hnsw(file.value());
      if (!parts) continue;
      ++opened;
      use(parts.value());
      if (HasFatalFailure()) FAIL() << "byte " << pos << " ^ " << flip;
    }
  // The bulk arrays' bytes are not checked on opening: changes there open.
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace kelpra::io
