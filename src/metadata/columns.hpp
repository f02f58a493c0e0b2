// Columnar metadata: one column per attribute, one entry per row of the
// index (dead rows included), each entry a value of the column's type or
// absent. Every column also counts, for each value, the live rows that hold
// it, so that a filter knows how many rows it can match before it scans.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/slab.hpp"

namespace kelpra::io {
struct StoreCodec;  // io/store_file.hpp: writes and reads these arrays
}

namespace kelpra::meta {

enum class Type : std::uint8_t { Str, Int, Float, Bool };

constexpr std::string_view name(Type t) noexcept {
  switch (t) {
    case Type::Str: return "str";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Bool: return "bool";
  }
  return "unknown";
}

// One attribute's values for the rows of one call, all of one type: `present`
// says which rows have a value (empty: all of them), and the vector of the
// column's type holds one entry per row (any value where absent).
struct ColumnBatch {
  std::string name;
  Type type = Type::Int;
  std::vector<std::uint8_t> present;
  std::vector<std::string> strs;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;
  std::vector<std::uint8_t> bools;

  std::size_t rows() const noexcept;
  bool has(std::size_t i) const noexcept { return present.empty() || present[i] != 0; }
};

// One stored value, as metadata() reports it.
using Value = std::variant<std::string, std::int64_t, double, bool>;

// A filter value: the values of every type that a Python value compares
// equal to. Python's == across numbers holds here: 1 == 1.0 == True, and an
// integer equals a float only when the two are the same number exactly.
struct Wanted {
  std::vector<std::string> strs;
  std::vector<std::int64_t> ints;
  std::vector<double> floats;  ///< never NaN (NaN equals nothing)
  std::vector<std::uint8_t> bools;
};

class Column {
 public:
  Column(Type type, std::uint64_t rows);

  Type type() const noexcept { return type_; }
  std::uint64_t rows() const noexcept { return present_.size(); }
  bool has(std::uint64_t row) const noexcept { return present_[row] != 0; }
  Value value(std::uint64_t row) const;

  // Makes room for `rows` more rows and for every value of `batch` among the
  // counted ones, so that the appends and sets that follow allocate nothing.
  // False when `stop` was raised first (read every few thousand values):
  // some of the values may then be counted, at zero rows.
  bool reserve_for(std::size_t rows, const ColumnBatch* batch, const std::atomic<bool>* stop = nullptr);
  // Appends a row: batch's value i (batch null or without it: absent).
  // `live` says whether the row counts (a row is live when it is added).
  void append(const ColumnBatch* batch, std::size_t i);
  // Replaces live row `row`'s value by batch's value i, or absent.
  void set(std::uint64_t row, const ColumnBatch* batch, std::size_t i);
  // The row stops counting (it was removed).
  void forget(std::uint64_t row) noexcept;

  // Counts each value again among the rows whose bit is set in `live` (bit
  // r at bit r % 64 of live[r / 64]). Throws only std::bad_alloc, leaving
  // the counts as they were.
  void recount(std::span<const std::uint64_t> live);

  // Live rows holding one of the wanted values (an upper bound when `wanted`
  // repeats a value).
  std::uint64_t count(const Wanted& wanted) const;
  // Clears, among the rows whose bit is set in `bits`, those that hold none
  // of the wanted values (bit r at bit r % 64 of bits[r / 64]).
  void keep_matching(const Wanted& wanted, std::span<std::uint64_t> bits) const;

  // The column of the live rows `kept` (ascending), renumbered from 0, with
  // only the values some live row holds (columns_compact.cpp). Throws only
  // std::bad_alloc.
  Column compacted(std::span<const std::uint64_t> kept) const;

 private:
  friend struct io::StoreCodec;
  // The code of each wanted value under this column's type, where one exists.
  std::vector<std::uint64_t> wanted_keys(const Wanted& wanted) const;
  std::uint64_t key_of(const ColumnBatch& batch, std::size_t i) const;
  void count_key(std::uint64_t key, std::int64_t delta) noexcept;

  Type type_;
  // present_ and keys_ may be read in place from a mapped file (Slab).
  Slab<std::uint8_t> present_;          ///< size rows: 1 where the row has a value
  /// size rows: the row's value as a 64-bit key: a string's code in strs_, an
  /// integer's bits, a float's bits (-0.0 stored as 0.0), 0 or 1 for a bool
  Slab<std::uint64_t> keys_;
  std::vector<std::string> strs_;       ///< Str only: the distinct strings, by code
  std::unordered_map<std::string, std::uint64_t> code_of_;     ///< Str only: the inverse of strs_
  std::unordered_map<std::uint64_t, std::uint64_t> live_of_;  ///< key -> live rows holding it
};

// Every attribute's column, in the order the attributes first appeared.
class Columns {
 public:
  std::size_t size() const noexcept { return columns_.size(); }
  const std::string& name(std::size_t j) const noexcept { return names_[j]; }
  const Column& column(std::size_t j) const noexcept { return columns_[j]; }
  std::optional<std::size_t> find(std::string_view name) const noexcept;

  // The first batch whose values cannot go into its attribute's column, if
  // any: a type other than the column's, except int values for a float
  // column, which `widen` converts.
  std::optional<std::size_t> type_conflict(std::span<const ColumnBatch> batches) const;
  // Converts each int batch headed for a float column into floats.
  void widen(std::span<ColumnBatch> batches) const;

  // Each column's batch (null: none in this call), one entry per column.
  using Plan = std::vector<const ColumnBatch*>;
  // Creates the batches' new columns (absent for the `rows` rows held so
  // far) and makes room for `extra` more rows holding the batches' values;
  // returns the plan the appends and sets below take. Throws only
  // std::bad_alloc, and then holds no value it did not hold before (a new
  // column may remain, absent in every row). Nothing when `stop` was raised
  // first: the new columns are then gone again.
  std::optional<Plan> prepare(std::span<const ColumnBatch> batches, std::uint64_t rows, std::size_t extra,
                              const std::atomic<bool>* stop = nullptr);
  // Once prepared: appends a row holding value i of each batch (absent in
  // the other columns), or makes live row `row` hold them instead of its own.
  void append(const Plan& plan, std::size_t i);
  void set(std::uint64_t row, const Plan& plan, std::size_t i);
  // Removed row `row` stops counting.
  void forget(std::uint64_t row) noexcept;
  // Column::recount for every column.
  void recount(std::span<const std::uint64_t> live);

  // Every column compacted to the live rows `kept` (Column::compacted).
  Columns compacted(std::span<const std::uint64_t> kept) const;

 private:
  friend struct io::StoreCodec;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
};

}  // namespace kelpra::meta
