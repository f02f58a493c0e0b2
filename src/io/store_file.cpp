#include "io/store_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace kelpra::io {

// The store's part of a file:
//   keys   dim (u64), metric (string), rows (u64: live and removed), live
//          (u64), next_id (u64), columns (u64), and for column j:
//          "column.j.name" (string), "column.j.type" ("str", "int", "float",
//          "bool")
//          (the file's "dtype", beside "kind", says what vectors holds)
//   arrays vectors (f64 or f32 by dtype, rows * dim), roots (f64, rows; cosine only), ids
//          (u64, rows), live (u64, one bit per row: row r at bit r % 64 of
//          word r / 64), and for column j: "column.j.present" (u8, rows: 1
//          where the row has a value), "column.j.keys" (u64, rows: the
//          value's bits, or for str its code), for str columns
//          "column.j.text" (u8: the distinct strings one after another) and
//          "column.j.ends" (u64: where each string ends in text); id_map
//          (u64: the id map's slots as (id, row) pairs, a free slot's row all
//          ones)
// The per-value counts are rebuilt on reading, and so is the id map when
// its slots fail any check (it follows from ids and live: rebuilding it is
// always right, only slower).

void Encoded::add_owned(std::string name, ElemType type, std::vector<std::byte> bytes) {
  owned.push_back(std::move(bytes));
  contents.arrays.push_back({std::move(name), type, {std::span<const std::byte>(owned.back())}});
}

namespace {

std::string column_key(std::size_t j, const char* what) { return "column." + std::to_string(j) + "." + what; }

// Any array with data() and size(): a vector, a Slab.
template <class C>
ArraySource array_of(std::string name, const C& v) {
  using T = std::remove_cvref_t<decltype(*v.data())>;
  return ArraySource::of<T>(std::move(name), std::span<const T>(v.data(), v.size()));
}

std::optional<meta::Type> type_named(std::string_view name) {
  for (meta::Type t : {meta::Type::Str, meta::Type::Int, meta::Type::Float, meta::Type::Bool})
    if (meta::name(t) == name) return t;
  return std::nullopt;
}

std::optional<metrics::Metric> metric_named(std::string_view name) {
  for (metrics::Metric m : {metrics::Metric::Euclidean, metrics::Metric::Dot, metrics::Metric::Cosine})
    if (metrics::index_name(m) == name) return m;
  return std::nullopt;
}

bool is_live(std::span<const std::uint64_t> bits, std::uint64_t row) noexcept {
  return (bits[row / 64] >> (row % 64) & 1u) != 0;
}

}  // namespace

FileResult<Ok> StoreCodec::encode(const index::Store& s, Encoded& out) noexcept {
  try {
    auto& e = out.contents.entries;
    e.push_back({"dim", s.dim_});
    e.push_back({"metric", std::string(metrics::index_name(s.metric_))});
    e.push_back({"rows", s.rows()});
    e.push_back({"live", s.live()});
    e.push_back({"next_id", s.next_id_});
    e.push_back({"columns", std::uint64_t{s.columns_.size()}});
    auto& a = out.contents.arrays;
    if (s.dtype_ == index::Dtype::Float32)
      a.push_back(ArraySource::of<float>("vectors", {s.vectors32(), s.rows() * s.dim_}));
    else
      a.push_back(ArraySource::of<double>("vectors", {s.vectors(), s.rows() * s.dim_}));
    if (s.metric_ == metrics::Metric::Cosine) a.push_back(array_of("roots", s.roots_));
    a.push_back(array_of("ids", s.ids_));
    a.push_back(array_of("live", s.live_bits_));
    const auto& slots = s.map_.slots_;
    a.push_back(ArraySource::of<std::uint64_t>(
        "id_map", {reinterpret_cast<const std::uint64_t*>(slots.data()), slots.size() * 2}));
    for (std::size_t j = 0; j < s.columns_.size(); ++j) {
      const meta::Column& c = s.columns_.columns_[j];
      e.push_back({column_key(j, "name"), s.columns_.names_[j]});
      e.push_back({column_key(j, "type"), std::string(meta::name(c.type_))});
      a.push_back(array_of(column_key(j, "present"), c.present_));
      a.push_back(array_of(column_key(j, "keys"), c.keys_));
      if (c.type_ != meta::Type::Str) continue;
      std::vector<std::byte> text, ends;
      std::uint64_t end = 0;
      for (const std::string& str : c.strs_) end += str.size();
      text.reserve(end);
      ends.resize(c.strs_.size() * sizeof(std::uint64_t));
      end = 0;
      for (std::size_t i = 0; i < c.strs_.size(); ++i) {
        const auto bytes = std::as_bytes(std::span(c.strs_[i].data(), c.strs_[i].size()));
        text.insert(text.end(), bytes.begin(), bytes.end());
        end += bytes.size();
        std::memcpy(ends.data() + i * sizeof end, &end, sizeof end);
      }
      out.add_owned(column_key(j, "text"), ElemType::U8, std::move(text));
      out.add_owned(column_key(j, "ends"), ElemType::U64, std::move(ends));
    }
    return Ok{};
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

// Takes the id map's slots from the file. From a mapping they are read in
// place when their shape is right (a power of two of at least 16 slots, at
// most 3/4 full), unchecked: a lookup stops after as many probes as there
// are slots and the store takes a row it finds only when the row is live and
// holds the id (Store::row_of), and the first write copies them and checks
// them as below. Otherwise they are copied and kept when they hold exactly
// the live rows (`live` of them), each once, where a lookup finds it (one
// pass in slot order, where rebuilding would probe the table once per row at
// random). False (the map is then rebuilt) for a file without them or slots
// that fail a check; slots that fail their checksum fail the file, as any
// array does.
FileResult<bool> StoreCodec::adopt_id_map(const ArraysIn& in, index::Store& s, std::uint64_t live) {
  const ArrayInfo* info = in.header().array("id_map");
  if (info == nullptr || info->type != ElemType::U64 || live == 0) return false;
  const std::uint64_t cap = info->count() / 2;
  if (info->count() % 2 != 0 || cap < 16 || !std::has_single_bit(cap) || live * 4 > cap * 3) return false;
  IdMap& map = s.map_;
  if (in.mapping()) {
    map.borrow(in.mapping()->array<std::uint64_t>("id_map").value().data(), cap, live, in.mapping());
    return true;
  }
  // Read straight into the slots: a table of (id, row) pairs is as many
  // u64 as the array holds.
  std::vector<IdMap::Slot> slots(cap);
  if (auto r = in.reader()->read_bytes("id_map", ElemType::U64, std::as_writable_bytes(std::span(slots))); !r)
    return r.error();  // a failed checksum is refused
  map.slots_ = Slab<IdMap::Slot>(std::move(slots));
  map.size_ = live;
  const bool held = map.holds_exactly(s.ids_, s.live_bits_, live, in.stop());
  if (in.stopped()) return stopped_failure();
  return held;
}

// One metadata column, checked against the rows.
FileResult<meta::Column> StoreCodec::decode_column(const ArraysIn& in, std::size_t j, std::uint64_t rows) {
  const Header& h = in.header();
  const std::string type_key = column_key(j, "type");
  auto type_name = h.string(type_key);
  if (!type_name) return type_name.error();
  const auto type = type_named(type_name.value());
  if (!type) return FileFailure(FileError::BadContents, type_key);
  meta::Column c(*type, 0);
  if (auto r = in.place(column_key(j, "present"), rows, c.present_); !r) return r.error();
  if (auto r = in.place(column_key(j, "keys"), rows, c.keys_); !r) return r.error();
  if (*type == meta::Type::Str) {
    std::vector<std::uint8_t> text;
    std::vector<std::uint64_t> ends;
    const std::string text_key = column_key(j, "text"), ends_key = column_key(j, "ends");
    const ArrayInfo* t = h.array(text_key);
    const ArrayInfo* n = h.array(ends_key);
    if (t == nullptr || n == nullptr) return FileFailure(FileError::MissingArray, t == nullptr ? text_key : ends_key);
    if (auto r = in.copy(text_key, t->count(), text); !r) return r.error();
    if (auto r = in.copy(ends_key, n->count(), ends); !r) return r.error();
    std::uint64_t begin = 0;
    c.strs_.reserve(ends.size());
    for (const std::uint64_t end : ends) {
      if (c.strs_.size() % 4096 == 0 && in.stopped()) return stopped_failure();
      if (end < begin || end > text.size()) return FileFailure(FileError::BadContents, ends_key);
      c.strs_.emplace_back(reinterpret_cast<const char*>(text.data() + begin), end - begin);
      if (!c.code_of_.emplace(c.strs_.back(), c.strs_.size() - 1).second)
        return FileFailure(FileError::BadContents, text_key);  // a string twice
      begin = end;
    }
  }
  const std::string keys_key = column_key(j, "keys");
  if (in.mapping()) {
    // Read in place: only what a read could follow out of bounds, a string
    // code past its table.
    if (*type == meta::Type::Str)
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (r % kStopRows == 0 && in.stopped()) return stopped_failure();
        if (c.present_[r] != 0 && c.keys_[r] >= c.strs_.size()) return FileFailure(FileError::BadContents, keys_key);
      }
    return c;
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kStopRows == 0 && in.stopped()) return stopped_failure();
    const std::uint8_t has = c.present_[r];
    const std::uint64_t key = c.keys_[r];
    if (has > 1 || (has == 0 && key != 0)) return FileFailure(FileError::BadContents, keys_key);
    if (has == 0) continue;
    if ((*type == meta::Type::Str && key >= c.strs_.size()) || (*type == meta::Type::Bool && key > 1) ||
        (*type == meta::Type::Float && key == std::bit_cast<std::uint64_t>(-0.0)))
      return FileFailure(FileError::BadContents, keys_key);
  }
  return c;
}

FileResult<index::Store> StoreCodec::decode_store(const ArraysIn& in) {
  const Header& h = in.header();
  auto dim = h.u64("dim");
  auto metric_name = h.string("metric");
  auto rows = h.u64("rows");
  auto live = h.u64("live");
  auto next_id = h.u64("next_id");
  auto columns = h.u64("columns");
  for (const auto* r : {&dim, &rows, &live, &next_id, &columns})
    if (!*r) return r->error();
  if (!metric_name) return metric_name.error();
  const auto metric = metric_named(metric_name.value());
  if (!metric) return FileFailure(FileError::BadContents, "metric");
  if (dim.value() == 0) return FileFailure(FileError::BadContents, "dim");
  const std::uint64_t n = rows.value();
  std::uint64_t values = 0;
  if (__builtin_mul_overflow(n, dim.value(), &values)) return FileFailure(FileError::BadContents, "rows");

  auto dtype_name = h.string("dtype");
  if (!dtype_name) return dtype_name.error();
  const bool f32 = dtype_name.value() == "float32";
  if (!f32 && dtype_name.value() != "float64") return FileFailure(FileError::BadContents, "dtype");
  index::Store s(dim.value(), *metric, f32 ? index::Dtype::Float32 : index::Dtype::Float64);
  if (auto r = f32 ? in.place("vectors", values, s.vectors32_) : in.place("vectors", values, s.vectors_); !r)
    return r.error();
  if (*metric == metrics::Metric::Cosine)
    if (auto r = in.place("roots", n, s.roots_); !r) return r.error();
  if (auto r = in.place("ids", n, s.ids_); !r) return r.error();
  if (auto r = in.copy("live", (n + 63) / 64, s.live_bits_.owned()); !r) return r.error();
  // No bit past the last row, and as many live rows as the header says.
  if (n % 64 != 0 && (s.live_bits_.back() >> (n % 64)) != 0) return FileFailure(FileError::BadContents, "live");
  std::uint64_t count = 0;
  for (const std::uint64_t w : s.live_bits_) count += static_cast<std::uint64_t>(std::popcount(w));
  if (count != live.value()) return FileFailure(FileError::BadContents, "live");

  s.next_id_ = next_id.value();
  for (std::uint64_t r = 0; r < n; ++r) {
    if (r % kStopRows == 0 && in.stopped()) return stopped_failure();
    if (s.ids_[r] > index::kMaxId || s.ids_[r] >= s.next_id_) return FileFailure(FileError::BadContents, "ids");
  }
  auto adopted = adopt_id_map(in, s, count);
  if (!adopted) return adopted.error();
  if (!adopted.value()) {
    s.map_ = IdMap();
    s.map_.reserve_more(count);
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r % kStopRows == 0 && in.stopped()) return stopped_failure();
      if (!is_live(s.live_bits_, r)) continue;
      if (s.map_.contains(s.ids_[r])) return FileFailure(FileError::BadContents, "ids");  // live twice
      s.map_.put(s.ids_[r], r);
    }
  }

  if (columns.value() > h.entries.size()) return FileFailure(FileError::BadContents, "columns");
  for (std::size_t j = 0; j < columns.value(); ++j) {
    auto name = h.string(column_key(j, "name"));
    if (!name) return name.error();
    if (s.columns_.find(name.value())) return FileFailure(FileError::BadContents, column_key(j, "name"));
    auto c = decode_column(in, j, n);
    if (!c) return c.error();
    s.columns_.names_.emplace_back(name.value());
    s.columns_.columns_.push_back(std::move(c).value());
  }
  // The per-value counts follow from the keys and the live bits: made on
  // first need (Store::metadata), not here.
  if (s.columns_.size() != 0) s.uncounted_ = std::make_unique<index::Store::Uncounted>();
  return s;
}

FileResult<index::Store> StoreCodec::decode(const ArraysIn& in) noexcept {
  try {
    return decode_store(in);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

}  // namespace kelpra::io
