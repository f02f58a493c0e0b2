// Metadata values attached to HNSW nodes, and the per-node store of their rows.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/reserve.hpp"

namespace kelpra {

// One attribute value: text, signed 64-bit integer or double. Values compare
// only for equality, never across variants; doubles compare as IEEE numbers
// (NaN equals nothing, 0.0 equals -0.0).
struct Metadata {
  using Value = std::variant<std::string, std::int64_t, double>;
  Value value;

  Metadata() = default;
  template <class T>
  Metadata(std::in_place_type_t<T> type, T v) noexcept : value(type, std::move(v)) {}
  // A copy makes the new text before the variant takes it over. libstdc++'s
  // variant copy (GCC 12) treats a variant holding a string as never
  // valueless: when copying the string throws (out of memory), it destroys
  // an alternative it never constructed, which is undefined behaviour.
  Metadata(const Metadata& other) : value(copied(other.value)) {}
  Metadata(Metadata&&) noexcept = default;
  Metadata& operator=(const Metadata& other) {
    value = copied(other.value);
    return *this;
  }
  Metadata& operator=(Metadata&&) noexcept = default;
  ~Metadata() = default;

  static Metadata String(std::string s) { return {std::in_place_type<std::string>, std::move(s)}; }
  static Metadata Int(std::int64_t i) { return {std::in_place_type<std::int64_t>, i}; }
  static Metadata Float(double d) { return {std::in_place_type<double>, d}; }

  friend bool operator==(const Metadata& a, const Metadata& b) noexcept {
    return a.value == b.value;
  }

 private:
  static Value copied(const Value& v) {
    if (const std::string* text = std::get_if<std::string>(&v)) {
      std::string copy = *text;
      return Value(std::in_place_type<std::string>, std::move(copy));
    }
    return v;  // a number: copying it cannot fail
  }
};

// Moving a value never fails, so a row moves into reserved room safely.
static_assert(std::is_nothrow_move_constructible_v<Metadata>);

// The rows of all nodes, in node order. Every node has an entry: its row of
// values, or no row at all (a node inserted without metadata), so each
// node's own row stays findable whatever its neighbours carry.
class MetadataStore {
 public:
  MetadataStore() : ends_{0} {}

  // Appends node `nodes()`'s row, moving its values in: after a
  // reserve_more with room for them, nothing here allocates or fails.
  void append_row(std::vector<Metadata>&& row) {
    values_.insert(values_.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
    ends_.push_back(values_.size());
  }
  // Appends a node without a row: an empty one, which holds no value.
  void append_none() { ends_.push_back(values_.size()); }

  // Removes the last node's entry and its values; allocates nothing.
  void pop_node() noexcept {
    ends_.pop_back();
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(ends_.back()), values_.end());
  }

  // Makes room for `count` more nodes' entries and `values` more values, so
  // that the appends that follow cannot fail half-way.
  void reserve_more(std::size_t count, std::size_t values = 0) {
    kelpra::reserve_more(ends_, count);
    kelpra::reserve_more(values_, values);
  }

  std::uint64_t nodes() const noexcept { return ends_.size() - 1; }
  // The value at attribute position j of node's row, or nullptr when the node
  // has no row or its row is shorter than j + 1.
  const Metadata* value(std::uint64_t node, std::size_t j) const noexcept {
    if (node >= nodes()) return nullptr;
    const std::uint64_t begin = ends_[node];
    if (j >= ends_[node + 1] - begin) return nullptr;
    return &values_[begin + j];
  }

 private:
  std::vector<Metadata> values_;       ///< all rows' values, concatenated
  std::vector<std::uint64_t> ends_;    ///< size nodes + 1: node n's row is [ends_[n], ends_[n+1])
};

}  // namespace kelpra
