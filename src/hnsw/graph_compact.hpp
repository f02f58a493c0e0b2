// Compaction of a bounded graph (graph.hpp): a new graph of the rows not
// removed, renumbered from 0 in their order, so that removal gives its
// space back.
//
// Two ways to make it:
// - relinking: every kept row keeps its level and every neighbour list
//   without removed rows as it is; a list that held removed rows is chosen
//   anew by the neighbour-selection heuristic, up to the layer's capacity,
//   from the kept rows among its neighbours and its removed neighbours'
//   neighbours, then, while they are fewer than ef_construction, among
//   the rows two steps past a removed neighbour and the neighbours' other
//   neighbours (all on the same layer); and
//   each row it chose links back to it (pruned by the heuristic when full),
//   so that a relinked row stays reachable; a row no layer-0 list holds any
//   more is linked to from its own neighbours. A removed entry is replaced
//   by a kept row of the highest level.
// - rebuilding: the kept rows inserted into an empty graph in their order.
// Auto relinks, unless at least kRebuildShare of the rows are removed: the
// kept rows are then few enough that a rebuild costs about what relinking
// does and finds better lists (measured: bench/compact.py, and the notes of
// the change that added it).
#pragma once

#include <memory>

#include "common/compact_error.hpp"
#include "common/parallel.hpp"
#include "common/result.hpp"
#include "hnsw/graph.hpp"

namespace kelpra::graph {

enum class CompactWay : std::uint8_t { Auto, Relink, Rebuild };

// The removed share of the rows from which Auto rebuilds.
inline constexpr double kRebuildShare = 0.75;

// The compacted copy of g, made with `threads` threads; g is not changed.
// The stop flag is read between blocks of rows (relinking) or rows
// (rebuilding). The copy draws the levels of later rows from where g's
// generator stands. A graph that reads attached rows (Graph::attach) is
// given `kept`, the kept rows compacted in their order (row r of the copy at
// row r there, as Store::compacted makes them), which the copy reads; a graph
// with rows of its own copies them.
Result<std::unique_ptr<Graph>, CompactError> compacted(const Graph& g, unsigned threads, StopFlag& stop,
                                                       CompactWay way = CompactWay::Auto,
                                                       const Rows* kept = nullptr) noexcept;

}  // namespace kelpra::graph
