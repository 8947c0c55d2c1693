// CsrGraph: the in-memory relation graph of one data directory, and its
// snapshot file graph.json.
//
// A directed multigraph over memory ids in two tiers: a compressed part (one
// compressed-sparse-row structure for outgoing, one compressed-sparse-column
// structure for incoming edges) that only a loaded snapshot fills and that is
// written back unchanged, and an append-only list of delta edges that takes
// every edge added at run time. Tombstones mask compressed entries.
//
// graph.json (compact JSON, one object, keys in this order):
//   id_to_idx      {"<uuid>": index, ...}   live nodes (written in index order)
//   idx_to_id      ["<uuid>", ...]          id of every index ever handed out
//   csr, csc       {"row_offsets":[..],"col_indices":[..],"edge_data":[edge..]}
//   delta_edges    [{"source_idx":s,"target_idx":t,"data":edge}, ...]
//   removed_edges  [[s,t], ...]
// where edge is {"edge_type":"Related","weight":1.0,"created_at":N} followed
// by "valid_from", "valid_until" and "label" when present. Readers accept
// keys in any order, skip unknown keys and refuse repeated ones.
//
// Invariants:
//   1. Node indexes are dense (0, 1, 2, ... as idx_to_id grows) and never
//      reused; removing a node only drops it from id_to_idx.
//   2. csr and csc are never built or changed at run time.
//   3. A tombstone masks every compressed entry of its (source, target) pair
//      and never a delta edge.
//   4. Every stored weight is finite, so a snapshot always reads back.
//   5. A loaded snapshot has passed validate(): every offset and index is in
//      range, so no lookup reads out of bounds.
//
// Thread safety: none of its own. Const methods may run in parallel with
// each other; mutators need exclusive access (GraphManager provides both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb::graph {

// The payload of one edge: a MemoryEdge without its endpoints.
struct StoredEdge {
  EdgeType edge_type = EdgeType::Related;
  float weight = 0.0f;
  uint64_t created_at = 0;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  std::optional<std::string> label;

  static StoredEdge from_edge(const MemoryEdge& e);
  MemoryEdge to_edge(const MemoryId& source, const MemoryId& target) const;

  bool operator==(const StoredEdge&) const = default;
};

// One compressed adjacency structure. Row i spans positions
// [row_offsets[i], row_offsets[i+1]); only i + 1 < row_offsets.size() has one.
struct CompressedStorage {
  std::vector<uint32_t> row_offsets;
  std::vector<uint32_t> col_indices;
  std::vector<StoredEdge> edge_data;

  bool operator==(const CompressedStorage&) const = default;
};

struct DeltaEdge {
  uint32_t source_idx = 0;
  uint32_t target_idx = 0;
  StoredEdge data;

  bool operator==(const DeltaEdge&) const = default;
};

// (other end, payload copy): the results of outgoing and incoming.
using Neighbor = std::pair<MemoryId, StoredEdge>;

// "edge weight must be finite: {}" as Serialization, or success.
Result<> check_edge_weight(float weight);

class CsrGraph {
 public:
  CsrGraph() = default;

  // The node's index, handing out the next one for a new id. Fails with
  // CapacityExceeded only once all 2^32 indexes have been handed out.
  Result<uint32_t> add_node(const MemoryId& id);
  std::optional<uint32_t> get_idx(const MemoryId& id) const;
  bool contains_node(const MemoryId& id) const;

  // Adds both endpoints as nodes, then the edge as a delta edge unless the
  // source already has an edge to the same target, of the same type, with no
  // end of validity (that edge is kept unchanged). A non-finite weight fails
  // with Serialization before anything changes.
  Result<> add_edge(const MemoryEdge& edge);

  // Tombstones the node's compressed entries, drops its delta edges and its
  // id. Unknown id: no change.
  void remove_node(const MemoryId& id);

  // Undo of a change that did not become durable (GraphManager). Changes
  // are taken back newest first, so each finds the graph as it left it,
  // but for node removals and strengthened weights made since.
  // take_back_edge drops the last delta edge from index s to index t whose
  // payload equals data in all but its weight (a strengthen may have moved
  // that); false when there is none (a removal of an end took it already).
  bool take_back_edge(uint32_t s, uint32_t t, const StoredEdge& data);
  // Takes back an add_node that handed out idx: the id is no longer a node,
  // and the index is handed out again when it was the last one.
  void take_back_node(const MemoryId& id, uint32_t idx);

  // Raises the weight of the first edge source -> target by delta, capped at
  // 1.0 (a NaN sum gives 1.0). Unknown ids, no such edge, or a result that is
  // not finite: no change. A compressed edge moves into the delta edges
  // together with the other visible compressed edges of its pair.
  void strengthen_edge(const MemoryId& source, const MemoryId& target, float delta);

  // Compressed entries in row order first, then delta edges in insertion
  // order. No filtering by time, type or weight. Unknown id: empty.
  std::vector<Neighbor> outgoing(const MemoryId& id) const;
  std::vector<Neighbor> outgoing_by_idx(uint32_t idx) const;
  std::vector<Neighbor> incoming(const MemoryId& id) const;
  // Calls fn(payload) for each of incoming's edges in its order, without
  // copying them, until fn returns true; returns whether one did. Unknown
  // id: false. (A recall asks this of every hit.)
  template <class F>
  bool any_incoming(const MemoryId& id, F&& fn) const {
    const auto found = get_idx(id);
    return found.has_value() &&
           any_incoming_at(*found, [&](uint32_t, const StoredEdge& e) { return fn(e); });
  }
  // Asks for the lines any_incoming(id) reads after the id's index: its row
  // offsets and delta list, or with `entries` its first compressed entries
  // (which reads the offsets). A pass of each over many ids before their
  // any_incoming calls overlaps what would be one miss after another.
  void prefetch_incoming(const MemoryId& id, bool entries) const {
    const auto found = get_idx(id);
    if (!found.has_value()) return;
    const uint32_t i = *found;
    const bool rowed = size_t{i} + 1 < csc_.row_offsets.size();
    if (!entries) {
      if (rowed) __builtin_prefetch(&csc_.row_offsets[i]);
      if (i < delta_in_.size()) __builtin_prefetch(&delta_in_[i]);
      return;
    }
    if (!rowed || csc_.row_offsets[i] == csc_.row_offsets[i + 1]) return;
    const uint32_t p = csc_.row_offsets[i];
    if (p < csc_.col_indices.size()) __builtin_prefetch(&csc_.col_indices[p]);
    if (p < csc_.edge_data.size()) __builtin_prefetch(&csc_.edge_data[p]);
  }
  // Whether source has a visible outgoing edge to target with exactly this
  // payload (no copies made).
  bool has_edge(const MemoryId& source, const MemoryId& target, const StoredEdge& data) const;

  // The graph.json text of this graph.
  Result<std::string> to_json() const;
  // Decodes and validates graph.json text. Serialization on undecodable
  // content (the reader's located message) or an inconsistent snapshot
  // ("invalid graph snapshot: ...").
  static Result<CsrGraph> from_json(std::string_view text);

  // Writes graph.json through "<path>.tmp": written, synced, renamed over
  // path, directory synced. Io on a failure (path then untouched unless the
  // rename happened), Serialization on an encoding failure. Returns the
  // length of the file written.
  Result<uint64_t> save(util::Env* env, const std::string& path) const;
  // Io when the file cannot be read; Serialization as from_json.
  static Result<CsrGraph> load(util::Env* env, const std::string& path);

  // Read access to the six parts (snapshot tests and tools).
  const std::unordered_map<MemoryId, uint32_t>& id_to_idx() const { return id_to_idx_; }
  const std::vector<MemoryId>& idx_to_id() const { return idx_to_id_; }
  const CompressedStorage& csr() const { return csr_; }
  const CompressedStorage& csc() const { return csc_; }
  const std::vector<DeltaEdge>& delta_edges() const { return delta_edges_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& removed_edges() const {
    return removed_edges_;
  }

 private:
  static uint64_t pair_key(uint32_t s, uint32_t t) { return (uint64_t{s} << 32) | t; }
  bool tombstoned(uint32_t s, uint32_t t) const {
    return tombstones_.contains(pair_key(s, t));
  }
  // Calls fn(target index, payload) for each visible outgoing entry of i in
  // result order until fn returns true; returns whether one did.
  template <class F>
  bool any_outgoing(uint32_t i, F&& fn) const;
  // The same for the incoming entries of i: fn(source index, payload).
  template <class F>
  bool any_incoming_at(uint32_t i, F&& fn) const {
    const size_t n = idx_to_id_.size();
    if (size_t{i} + 1 < csc_.row_offsets.size()) {
      for (uint32_t p = csc_.row_offsets[i]; p < csc_.row_offsets[i + 1]; ++p) {
        const uint32_t s = csc_.col_indices[p];
        if (tombstoned(s, i) || s >= n) continue;
        if (fn(s, csc_.edge_data[p])) return true;
      }
    }
    for (size_t p : delta_in_[i]) {
      const DeltaEdge& d = delta_edges_[p];
      if (d.source_idx >= n) continue;
      if (fn(d.source_idx, d.data)) return true;
    }
    return false;
  }
  void add_tombstone(uint32_t s, uint32_t t);
  void append_delta(DeltaEdge d);
  // Rebuilds the per-node delta lists after delta edges were removed.
  void reindex_delta();
  Result<> validate() const;

  std::unordered_map<MemoryId, uint32_t> id_to_idx_;
  std::vector<MemoryId> idx_to_id_;
  CompressedStorage csr_;
  CompressedStorage csc_;
  std::vector<DeltaEdge> delta_edges_;
  std::vector<std::pair<uint32_t, uint32_t>> removed_edges_;

  // Lookup aids derived from the parts above (never saved): the positions in
  // delta_edges_ of each node's outgoing and incoming delta edges, in list
  // order, and the tombstoned pairs as a set.
  std::vector<std::vector<size_t>> delta_out_;
  std::vector<std::vector<size_t>> delta_in_;
  std::unordered_set<uint64_t> tombstones_;
};

}  // namespace zorvadb::graph
