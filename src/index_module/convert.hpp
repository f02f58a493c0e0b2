// Conversions of kelpra_index's arguments into native values. Each refusal
// is a Python exception that names the argument: TypeError for a value of
// the wrong kind, ValueError for a wrong value.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter/row_set.hpp"
#include "flat/store.hpp"
#include "metadata/columns.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::nbi {

namespace nb = nanobind;

// Loops over Python objects hold the interpreter lock; every kPollEvery
// steps they run the signal handlers, so that Ctrl-C ends a conversion of
// millions of items within a few milliseconds: poll_signals(i) raises what a
// handler raised (KeyboardInterrupt) as a C++ exception.
inline constexpr std::size_t kPollEvery = 4096;
inline void poll_signals(std::size_t i) {
  if (i % kPollEvery == kPollEvery - 1 && PyErr_CheckSignals() != 0) throw nb::python_error();
}

// Rows of float64 values, C-contiguous, read from any array-like of numbers
// (numpy arrays of any real dtype, nested sequences). `owner` keeps them
// alive; a float64 C-contiguous numpy array is read in place.
struct Matrix {
  nb::object owner;
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  bool one = false;  ///< given as one 1-D vector
};

// `value` as vectors of `dim` values: a 1-D array is one vector, a 2-D array
// one vector per row. `name` is the argument's name in messages.
Matrix to_matrix(nb::handle value, const char* name, std::size_t dim);

// Ids as unsigned 64-bit keys: an integer (when `allow_scalar`, reported by
// `scalar`) or a 1-D array-like of integers, never negative, bool or float.
std::vector<std::uint64_t> to_ids(nb::handle value, const char* name, bool allow_scalar,
                                  bool* scalar = nullptr);

// One id for __contains__: nothing for a value that is no integer or lies
// outside the unsigned 64-bit range.
std::optional<std::uint64_t> to_id_or_none(nb::handle value);

// threads=None: every CPU this process may run on; else an int >= 1.
std::size_t to_threads(nb::handle value);
// A positive int argument (k, ef, ...), refused below `least`.
std::size_t to_count(nb::handle value, const char* name, std::size_t least);

// "metadata['name']": an attribute as the refusals of a call name it (its
// repr, so that a quote or a NUL character in it reads as in Python).
std::string attribute_where(const char* what, const std::string& name);

// HNSWIndex's seed: an int in [0, 2**64) (not a bool); anything else is
// refused naming the seed.
std::uint64_t to_seed(nb::handle value);

// A metric's name, refused (ValueError listing them) unless one of
// "euclidean", "cosine", "inner_product".
metrics::Metric to_metric(nb::handle value);

// metadata: a mapping from attribute name to one value per row (`rows`); a
// single vector (`one`) may give bare values. None is no metadata.
std::vector<meta::ColumnBatch> to_metadata(nb::handle value, std::size_t rows, bool one);

// filter: a mapping from attribute name to a value or a collection of values
// (list, tuple, set, frozenset): attribute == value, or attribute in values.
// None and {} are no filter.
std::vector<filter::Term> to_filter(nb::handle value);

// A stored value as a Python object.
nb::object to_python(const meta::Value& value);

// Raises ValueError naming the first term whose attribute has no column.
[[noreturn]] void raise_unknown_attribute(const meta::Columns& columns, const filter::Term& term);

// New numpy arrays, written in place: shape (rows, cols), or (cols,) when
// `one`.
template <class T>
struct OutArray {
  nb::object array;
  T* data;
};
OutArray<std::int64_t> new_int64(std::size_t rows, std::size_t cols, bool one);
OutArray<double> new_float64(std::size_t rows, std::size_t cols, bool one);
OutArray<float> new_float32(std::size_t rows, std::size_t cols, bool one);

// The element type of stored vectors: "float64" or "float32", as a name or
// as a numpy dtype (numpy.float32, numpy.dtype("float32")); any other value
// is refused (ValueError listing them).
index::Dtype to_dtype(nb::handle value);
// ", dtype='float32'" for a float32 index in a repr, nothing for float64.
std::string dtype_repr(index::Dtype dtype);

// "3 vectors" style counts.
std::string plural(std::size_t n, const char* word);

}  // namespace kelpra::nbi
