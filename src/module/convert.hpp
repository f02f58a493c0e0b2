// Conversions of Python arguments into native values. Each returns false with
// a Python exception set when the value is refused.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata.hpp"
#include "metrics/metrics.hpp"
#include "module/ref.hpp"

namespace kelpra::py {

// The sentence that refuses a str where a list is expected.
inline constexpr const char* kStrRefusal = "a 'str' object cannot be extracted into a list";

// A list of vectors: either rows owned here (in one block, row i ending at
// ends[i]) or a borrowed C-contiguous float64 matrix held for the call.
class VectorBatch {
 public:
  VectorBatch() = default;
  VectorBatch(const VectorBatch&) = delete;
  VectorBatch& operator=(const VectorBatch&) = delete;
  ~VectorBatch();

  std::size_t count() const noexcept { return rows_; }
  metrics::Slice row(std::size_t i) const noexcept;
  // The length of the first row whose length is not n, or nullopt. The rows
  // of a matrix share its width, which is compared once.
  std::optional<std::size_t> length_other_than(std::size_t n) const noexcept;
  // Views of every row, in order.
  std::vector<metrics::Slice> slices() const;
  // The first value of row 0: rows lie one after another in one block.
  const double* values() const noexcept { return uniform_ ? base_ : data_.data(); }
  // A matrix (rows of one width one after another): its width; else nullopt.
  std::optional<std::size_t> width() const noexcept {
    return uniform_ ? std::optional<std::size_t>(cols_) : std::nullopt;
  }

 private:
  friend bool to_vector_list(PyObject*, VectorBatch&, bool);
  std::vector<double> data_;
  std::vector<std::size_t> ends_;   ///< ragged rows only: size rows_
  const double* base_ = nullptr;    ///< uniform rows only: rows_ * cols_ values
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  bool uniform_ = false;
  bool has_view_ = false;
  Py_buffer view_{};
};

// A (name, value) pair: UTF-8 text and a new reference to any object.
struct Pair {
  std::string name;
  Ref value;
};

// A list whose elements are released last to first from a destructor that
// lets a forced unwind through. Releasing a pair's value may run Python code
// (its __del__), in which the thread may be ended by a forced unwind; a
// vector's own destructor is noexcept and would turn that unwind into a
// terminate, so each element is moved out and destroyed here first.
template <class T>
class ReleasingList : public std::vector<T> {
 public:
  ReleasingList() = default;
  ReleasingList(ReleasingList&&) = default;
  ReleasingList& operator=(ReleasingList&&) = delete;  // would release the old elements inside a noexcept call
  ~ReleasingList() noexcept(false) { release(); }
  // Releases every element and empties the list.
  void release() noexcept(false) {
    while (!this->empty()) {
      T last = std::move(this->back());
      this->pop_back();
    }
  }
};

// Pairs in the order given, and one such list per vector.
using Pairs = ReleasingList<Pair>;
using PairLists = ReleasingList<Pairs>;

bool to_u64(PyObject* o, std::uint64_t& out);
bool to_text(PyObject* o, std::string& out);
bool to_float_list(PyObject* o, std::vector<double>& out);
// A C-contiguous float64 matrix is held rather than copied when `may_hold`:
// only when no Python code can run before the batch is consumed, since such
// code could write to the matrix after its conversion.
bool to_vector_list(PyObject* o, VectorBatch& out, bool may_hold);
bool to_text_list(PyObject* o, std::vector<std::string>& out);
bool to_pair(PyObject* o, Pair& out);
bool to_pair_list(PyObject* o, Pairs& out);
bool to_pair_lists(PyObject* o, PairLists& out);

// After a failed conversion of argument `name`: a pending exception of exactly
// TypeError is replaced by "argument '<name>': <its text>", keeping its cause;
// any other exception stays as it is. Returns null, which an entry point
// returns on failure, so that every refusal reads `return argument_error(...)`.
std::nullptr_t argument_error(const char* name);

// One Python value as Metadata: text, else a signed 64-bit integer, else a
// double. True with `out` set, or empty when none fits: the Exceptions of the
// failed attempts are dropped. An attempt that raises anything else
// (KeyboardInterrupt, SystemExit, GeneratorExit) ends the conversion: false
// with that exception pending, unchanged.
bool convert_metadata_value(PyObject* o, std::optional<Metadata>& out);

}  // namespace kelpra::py
