// The bounded graph (hnsw/graph.hpp) as key/values and arrays of an index
// file, and back. Reading checks every value a walk follows: each link names
// an existing row that has the layer it is linked on, each list holds at
// most its capacity, the upper blocks lie where the levels put them, the
// entry is a row of the top level. A file whose checksums pass but whose
// graph fails one of these is refused as BadContents, so that no walk of a
// loaded graph can read outside its arrays.
#pragma once

#include <atomic>
#include <memory>

#include "hnsw/graph.hpp"
#include "io/store_file.hpp"

namespace kelpra::io {

struct GraphCodec {
  // The graph's keys and arrays, each name prefixed "graph.", added to `out`.
  static FileResult<Ok> encode(const graph::Graph& g, Encoded& out) noexcept;
  static FileResult<std::unique_ptr<graph::Graph>> decode(const ArraysIn& in) noexcept;

 private:
  static FileResult<std::unique_ptr<graph::Graph>> decode_graph(const ArraysIn& in);
  static FileResult<Ok> check_links(const graph::Graph& g, const std::atomic<bool>* stop);
};

}  // namespace kelpra::io
