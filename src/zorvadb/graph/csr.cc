/*
 * Keeps a directed graph in two layers: compressed arrays by source (csr_) and by target (csc_),
 * and a list of delta edges with per-node lists of positions into it. Edges are added to the delta
 * layer, while a compressed edge is hidden by a tombstone on its (source, target) pair. Reads pass
 * over the compressed entries that are not hidden, then the delta edges. Snapshots hold the
 * arrays, the delta edges and the removed pairs; loading validates them first and then rebuilds
 * the tombstone set and the position lists from them.
 */
#include "zorvadb/graph/csr.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "zorvadb/core/json_id.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::graph {

namespace j = util::json;
using util::JsonError;
using util::JsonValue;
using util::JsonWriter;

namespace {

// Indexes are u32 and never reused, so this many can ever be handed out.
constexpr uint64_t kMaxNodes = uint64_t{1} << 32;

// Caps the sum at 1.0 but sets no lower bound: 0.75 + 0.5 gives 1.0, and 0.5 - 1.0 gives -0.5. A
// weight already above 1.0 comes down to it. A sum of minus infinity passes through, which is why
// strengthen_edge tests the result.
float strengthened(float weight, float delta) { return std::fmin(weight + delta, 1.0f); }

// The default ids only fill out the MemoryEdge the payload writer takes. The endpoints are stored
// outside the payload, by array position or as delta indexes.
void write_stored_edge(JsonWriter& w, const StoredEdge& e) {
  w.begin_object();
  write_edge_payload_fields(w, e.to_edge(MemoryId(), MemoryId()));
  w.end_object();
}

void write_u32_array(JsonWriter& w, const std::vector<uint32_t>& v) {
  w.begin_array();
  for (uint32_t x : v) w.u64(x);
  w.end_array();
}

void write_compressed(JsonWriter& w, const CompressedStorage& c) {
  w.begin_object();
  w.key("row_offsets");
  write_u32_array(w, c.row_offsets);
  w.key("col_indices");
  write_u32_array(w, c.col_indices);
  w.key("edge_data").begin_array();
  for (const StoredEdge& e : c.edge_data) write_stored_edge(w, e);
  w.end_array();
  w.end_object();
}

Result<StoredEdge, JsonError> decode_stored_edge(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct StoredEdge",
                                                       {"edge_type", "weight", "created_at",
                                                        "valid_from", "valid_until", "label"}));
  MemoryEdge e;
  ZORVA_TRY(decode_edge_payload_fields(f, &e));
  return StoredEdge::from_edge(e);
}

Result<std::vector<uint32_t>, JsonError> decode_u32_array(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(v));
  std::vector<uint32_t> out;
  out.reserve(items->size());
  for (const JsonValue& x : *items) {
    ZORVA_ASSIGN_OR_RETURN(uint32_t u, j::get_u32(x));
    out.push_back(u);
  }
  return out;
}

// The three arrays are decoded independently; that their lengths and offsets agree is checked
// later by validate_compressed.
Result<CompressedStorage, JsonError> decode_compressed(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct CompressedStorage",
                                                       {"row_offsets", "col_indices", "edge_data"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* rows, f.require("row_offsets"));
  ZORVA_ASSIGN_OR_RETURN(const auto* cols, f.require("col_indices"));
  ZORVA_ASSIGN_OR_RETURN(const auto* data, f.require("edge_data"));
  CompressedStorage c;
  ZORVA_ASSIGN_OR_RETURN(c.row_offsets, decode_u32_array(*rows));
  ZORVA_ASSIGN_OR_RETURN(c.col_indices, decode_u32_array(*cols));
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*data));
  c.edge_data.reserve(items->size());
  for (const JsonValue& x : *items) {
    ZORVA_ASSIGN_OR_RETURN(StoredEdge e, decode_stored_edge(x));
    c.edge_data.push_back(std::move(e));
  }
  return c;
}

Result<DeltaEdge, JsonError> decode_delta(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct DeltaEdge",
                                                       {"source_idx", "target_idx", "data"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* s, f.require("source_idx"));
  ZORVA_ASSIGN_OR_RETURN(const auto* t, f.require("target_idx"));
  ZORVA_ASSIGN_OR_RETURN(const auto* data, f.require("data"));
  DeltaEdge d;
  ZORVA_ASSIGN_OR_RETURN(d.source_idx, j::get_u32(*s));
  ZORVA_ASSIGN_OR_RETURN(d.target_idx, j::get_u32(*t));
  ZORVA_ASSIGN_OR_RETURN(d.data, decode_stored_edge(*data));
  return d;
}

// Length is judged before the items, and both length errors point at the end of the array: one
// item gives an invalid length, three give trailing characters.
Result<std::pair<uint32_t, uint32_t>, JsonError> decode_pair(const JsonValue& v) {
  if (v.kind != util::JsonKind::kArray) return Err(j::invalid_type(v, "a tuple of size 2"));
  if (v.items.size() < 2)
    return Err(j::error_at(
        v.end, fmt::format("invalid length {}, expected a tuple of size 2", v.items.size())));
  if (v.items.size() > 2)
    return Err(j::error_at(v.end, "trailing characters"));
  ZORVA_ASSIGN_OR_RETURN(uint32_t s, j::get_u32(v.items[0]));
  ZORVA_ASSIGN_OR_RETURN(uint32_t t, j::get_u32(v.items[1]));
  return std::pair<uint32_t, uint32_t>(s, t);
}

ZorvaError invalid_snapshot(std::string what) {
  return ZorvaError::Serialization(fmt::format("invalid graph snapshot: {}", what));
}

// Establishes what the row loops rely on: row r spans row_offsets[r] up to row_offsets[r + 1], so
// offsets may not decrease or pass the entry count. Offsets 0, 2, 1 fail at position 2. An empty
// offset array passes and means no rows; the number of rows is not compared with the node count,
// so readers must test i + 1 against the array size.
Result<> validate_compressed(const CompressedStorage& c, std::string_view name, size_t nodes) {
  if (c.col_indices.size() != c.edge_data.size())
    return Err(invalid_snapshot(fmt::format("{} has {} column indices but {} edges", name,
                                            c.col_indices.size(), c.edge_data.size())));
  for (size_t i = 0; i < c.row_offsets.size(); ++i) {
    if (c.row_offsets[i] > c.col_indices.size())
      return Err(invalid_snapshot(fmt::format("{} row offset {} at {} exceeds {} entries", name,
                                              c.row_offsets[i], i, c.col_indices.size())));
    if (i > 0 && c.row_offsets[i] < c.row_offsets[i - 1])
      return Err(invalid_snapshot(fmt::format("{} row offsets decrease at {}", name, i)));
  }
  for (size_t p = 0; p < c.col_indices.size(); ++p) {
    if (c.col_indices[p] >= nodes)
      return Err(invalid_snapshot(fmt::format("{} column index {} at {} is not a node index",
                                              name, c.col_indices[p], p)));
    if (!std::isfinite(c.edge_data[p].weight))
      return Err(invalid_snapshot(fmt::format("{} edge {} has a non-finite weight", name, p)));
  }
  return {};
}

}  // namespace

// NaN and the infinities have no JSON number form, so a graph holding one could not be written as
// a valid snapshot.
Result<> check_edge_weight(float weight) {
  if (std::isfinite(weight)) return {};
  return Err(ZorvaError::Serialization(fmt::format("edge weight must be finite: {}", weight)));
}

StoredEdge StoredEdge::from_edge(const MemoryEdge& e) {
  return StoredEdge{e.edge_type, e.weight, e.created_at, e.valid_from, e.valid_until, e.label};
}

MemoryEdge StoredEdge::to_edge(const MemoryId& source, const MemoryId& target) const {
  return MemoryEdge{source, target, edge_type, weight, created_at, valid_from, valid_until, label};
}

// Returns the existing index for a known id. Otherwise the new index is the current length of
// idx_to_id_, and the two position lists grow with it, so an index valid for one is valid for the
// others. An id that was removed is absent from the map and gets a new index, while its old slot
// stays.
Result<uint32_t> CsrGraph::add_node(const MemoryId& id) {
  if (auto it = id_to_idx_.find(id); it != id_to_idx_.end()) return it->second;
  // Tested before the cast, because index 2^32 would wrap to 0.
  if (idx_to_id_.size() >= kMaxNodes)
    return Err(ZorvaError::CapacityExceeded("graph node index space exhausted"));
  const auto idx = static_cast<uint32_t>(idx_to_id_.size());
  id_to_idx_.emplace(id, idx);
  idx_to_id_.push_back(id);
  delta_out_.emplace_back();
  delta_in_.emplace_back();
  return idx;
}

std::optional<uint32_t> CsrGraph::get_idx(const MemoryId& id) const {
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return std::nullopt;
  return it->second;
}

bool CsrGraph::contains_node(const MemoryId& id) const { return id_to_idx_.contains(id); }

// Both endpoints must already be node indexes, since they index the lists unchecked. Positions are
// appended in increasing order, which take_back_edge relies on when it pops the newest.
void CsrGraph::append_delta(DeltaEdge d) {
  const size_t pos = delta_edges_.size();
  delta_out_[d.source_idx].push_back(pos);
  delta_in_[d.target_idx].push_back(pos);
  delta_edges_.push_back(std::move(d));
}

// The vector is what snapshots store and may hold a pair twice; the set answers lookups. Both must
// be updated together, or a pair would be visible again after a reload.
void CsrGraph::add_tombstone(uint32_t s, uint32_t t) {
  removed_edges_.emplace_back(s, t);
  tombstones_.insert(pair_key(s, t));
}

// The weight is checked before the nodes are added, so a refused weight leaves no new nodes
// behind.
Result<> CsrGraph::add_edge(const MemoryEdge& edge) {
  ZORVA_TRY(check_edge_weight(edge.weight));
  ZORVA_ASSIGN_OR_RETURN(uint32_t s, add_node(edge.source));
  ZORVA_ASSIGN_OR_RETURN(uint32_t t, add_node(edge.target));
  // An existing edge to the same target with the same type and no valid_until absorbs the new one:
  // the call succeeds, and the old weight, label and times stay. If the existing edge has an end,
  // the new one is added beside it.
  const bool open_ended_twin = any_outgoing(s, [&](uint32_t other, const StoredEdge& data) {
    return idx_to_id_[other] == edge.target && data.edge_type == edge.edge_type &&
           !data.valid_until;
  });
  if (open_ended_twin) return {};
  append_delta(DeltaEdge{s, t, StoredEdge::from_edge(edge)});
  return {};
}

// Needed whenever an erase shifts later positions in delta_edges_. It takes time in proportion to
// all nodes and delta edges, and it only clears the lists, so they must already have one entry per
// node.
void CsrGraph::reindex_delta() {
  for (auto& v : delta_out_) v.clear();
  for (auto& v : delta_in_) v.clear();
  for (size_t p = 0; p < delta_edges_.size(); ++p) {
    delta_out_[delta_edges_[p].source_idx].push_back(p);
    delta_in_[delta_edges_[p].target_idx].push_back(p);
  }
}

void CsrGraph::remove_node(const MemoryId& id) {
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return;
  const uint32_t w = it->second;
  // A node without a compressed row, such as one added after the arrays were built, has nothing to
  // hide here.
  if (size_t{w} + 1 < csr_.row_offsets.size()) {
    for (uint32_t p = csr_.row_offsets[w]; p < csr_.row_offsets[w + 1]; ++p)
      add_tombstone(w, csr_.col_indices[p]);
  }
  // The rows of csc_ belong to targets and its columns to sources, so the pair is passed the other
  // way round. A self-loop found by both passes is recorded twice, which the set absorbs.
  if (size_t{w} + 1 < csc_.row_offsets.size()) {
    for (uint32_t p = csc_.row_offsets[w]; p < csc_.row_offsets[w + 1]; ++p)
      add_tombstone(csc_.col_indices[p], w);
  }
  if (!delta_out_[w].empty() || !delta_in_[w].empty()) {
    std::erase_if(delta_edges_,
                  [w](const DeltaEdge& d) { return d.source_idx == w || d.target_idx == w; });
    reindex_delta();
  }
  // Only the map entry goes. The slot in idx_to_id_ stays, so the indexes of other nodes in the
  // arrays and delta edges keep their meaning.
  id_to_idx_.erase(it);
}

// Removes the newest delta edge that matches in everything but weight, and returns false if there
// is none; compressed entries are not searched.
bool CsrGraph::take_back_edge(uint32_t s, uint32_t t, const StoredEdge& data) {
  if (s >= delta_out_.size()) return false;
  const std::vector<size_t>& out = delta_out_[s];
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    const DeltaEdge& d = delta_edges_[*it];
    StoredEdge other = d.data;
    // Evens out the weight before the comparison, so an edge whose weight was changed by
    // strengthen_edge still matches.
    other.weight = data.weight;
    if (d.target_idx != t || other != data) continue;
    const size_t pos = *it;
    if (pos + 1 == delta_edges_.size()) {
      // The common case, newest first: the lists end with this position.
      delta_out_[s].pop_back();
      delta_in_[t].pop_back();
      delta_edges_.pop_back();
    } else {
      // Later edges move down by one, so the stored positions are stale until the reindex.
      delta_edges_.erase(delta_edges_.begin() + static_cast<std::ptrdiff_t>(pos));
      reindex_delta();
    }
    return true;
  }
  return false;
}

// Does nothing unless the id still maps to idx, so an id that has since been given another index
// is left alone. Take back the node's delta edges first: with any left, the id is forgotten but
// its slot remains.
void CsrGraph::take_back_node(const MemoryId& id, uint32_t idx) {
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end() || it->second != idx) return;
  id_to_idx_.erase(it);
  // Only the last slot can be given back without shifting other indexes. The three vectors shrink
  // together to keep equal lengths.
  const bool last = size_t{idx} + 1 == idx_to_id_.size();
  if (last && delta_out_[idx].empty() && delta_in_[idx].empty()) {
    idx_to_id_.pop_back();
    delta_out_.pop_back();
    delta_in_.pop_back();
  }
}

void CsrGraph::strengthen_edge(const MemoryId& source, const MemoryId& target, float delta) {
  auto k = get_idx(source);
  auto l = get_idx(target);
  if (!k || !l) return;
  // Delta edges are tried first and only the oldest one of the pair changes. A non-finite result
  // leaves it as it was and still ends the search.
  for (size_t p : delta_out_[*k]) {
    DeltaEdge& d = delta_edges_[p];
    if (d.target_idx != *l) continue;
    const float w = strengthened(d.data.weight, delta);
    if (std::isfinite(w)) d.data.weight = w;
    return;
  }
  // Without a compressed row, or with the pair already hidden, there is no edge left to
  // strengthen.
  if (size_t{*k} + 1 >= csr_.row_offsets.size() || tombstoned(*k, *l)) return;
  // The tombstone hides every compressed entry of the pair, so all of them
  // move into the delta edges; only the first one is strengthened.
  std::vector<StoredEdge> pair_edges;
  for (uint32_t p = csr_.row_offsets[*k]; p < csr_.row_offsets[*k + 1]; ++p)
    if (csr_.col_indices[p] == *l) pair_edges.push_back(csr_.edge_data[p]);
  if (pair_edges.empty()) return;
  // Computed before the tombstone is added, so a refused weight leaves the graph unchanged.
  const float w = strengthened(pair_edges.front().weight, delta);
  if (!std::isfinite(w)) return;
  pair_edges.front().weight = w;
  add_tombstone(*k, *l);
  // With weights 0.5 and 0.25 and a delta of 0.25, the pair becomes two delta edges of 0.75 and
  // 0.25. They are visible despite the tombstone, which any_outgoing tests for compressed entries
  // only.
  for (StoredEdge& e : pair_edges) append_delta(DeltaEdge{*k, *l, std::move(e)});
}

// The shared walk over outgoing edges: compressed entries in array order, then delta edges in
// insertion order. fn returns true to stop, and the result tells whether it did. fn must not
// change the graph, because the loops hold references and iterators into it.
template <class F>
bool CsrGraph::any_outgoing(uint32_t i, F&& fn) const {
  const size_t n = idx_to_id_.size();
  if (size_t{i} + 1 < csr_.row_offsets.size()) {
    for (uint32_t p = csr_.row_offsets[i]; p < csr_.row_offsets[i + 1]; ++p) {
      const uint32_t t = csr_.col_indices[p];
      // The bound lets callbacks use t as an index into idx_to_id_ without a test of their own.
      if (tombstoned(i, t) || t >= n) continue;
      if (fn(t, csr_.edge_data[p])) return true;
    }
  }
  if (i < delta_out_.size()) {
    for (size_t p : delta_out_[i]) {
      const DeltaEdge& d = delta_edges_[p];
      if (d.target_idx >= n) continue;
      if (fn(d.target_idx, d.data)) return true;
    }
  }
  return false;
}

// The callback returns false to visit the whole row, so parallel edges to one target give one
// neighbor each.
std::vector<Neighbor> CsrGraph::outgoing_by_idx(uint32_t i) const {
  std::vector<Neighbor> out;
  any_outgoing(i, [&](uint32_t t, const StoredEdge& e) {
    out.emplace_back(idx_to_id_[t], e);
    return false;
  });
  return out;
}

// Compares the whole payload, weight included, so after strengthen_edge has changed a weight the
// old data no longer matches.
bool CsrGraph::has_edge(const MemoryId& source, const MemoryId& target,
                        const StoredEdge& data) const {
  auto s = get_idx(source);
  if (!s) return false;
  return any_outgoing(*s, [&](uint32_t t, const StoredEdge& e) {
    return idx_to_id_[t] == target && e == data;
  });
}

std::vector<Neighbor> CsrGraph::outgoing(const MemoryId& id) const {
  auto i = get_idx(id);
  if (!i) return {};
  return outgoing_by_idx(*i);
}

std::vector<Neighbor> CsrGraph::incoming(const MemoryId& id) const {
  std::vector<Neighbor> out;
  auto found = get_idx(id);
  if (!found) return out;
  any_incoming_at(*found, [&](uint32_t s, const StoredEdge& e) {
    out.emplace_back(idx_to_id_[s], e);
    return false;
  });
  return out;
}

Result<std::string> CsrGraph::to_json() const {
  JsonWriter w;
  w.begin_object();
  // Index order is one of the hash-map orders readers must accept, and it
  // makes the file reproducible.
  w.key("id_to_idx").begin_object();
  for (size_t i = 0; i < idx_to_id_.size(); ++i) {
    auto it = id_to_idx_.find(idx_to_id_[i]);
    // Skips slots whose id was removed or has moved on. An id added at 0, removed and added again
    // at 1 stands twice in idx_to_id but once in id_to_idx, with 1.
    if (it == id_to_idx_.end() || it->second != i) continue;
    w.key(it->first.to_string()).u64(i);
  }
  w.end_object();
  w.key("idx_to_id").begin_array();
  // Removed slots are written too, because the position in this list is the index that the other
  // sections refer to.
  for (const MemoryId& id : idx_to_id_) w.string(id.to_string());
  w.end_array();
  w.key("csr");
  write_compressed(w, csr_);
  w.key("csc");
  write_compressed(w, csc_);
  w.key("delta_edges").begin_array();
  for (const DeltaEdge& d : delta_edges_) {
    w.begin_object();
    w.key("source_idx").u64(d.source_idx);
    w.key("target_idx").u64(d.target_idx);
    w.key("data");
    write_stored_edge(w, d.data);
    w.end_object();
  }
  w.end_array();
  w.key("removed_edges").begin_array();
  // The tombstone set is not written, since from_json can rebuild it from these pairs.
  for (const auto& [s, t] : removed_edges_) w.begin_array().u64(s).u64(t).end_array();
  w.end_array();
  w.end_object();
  auto out = std::move(w).finish();
  if (!out.has_value()) return Err(ZorvaError::Serialization(std::move(out).error()));
  return std::move(out).value();
}

namespace {

// A cursor over text in the writer's compact layout. Every reading is
// strict: it accepts only what the writer emits, and anything else makes
// the caller give up so that the general reading judges the text.
struct Scan {
  std::string_view text;
  size_t p = 0;

  // Moves the cursor only on a match, so callers can try optional tokens and go on from the same
  // place. Near the end substr gives a shorter piece, which simply fails to match.
  bool take(std::string_view token) {
    if (text.substr(p, token.size()) != token) return false;
    p += token.size();
    return true;
  }
  bool peek(char c) const { return p < text.size() && text[p] == c; }
  bool digit() const { return p < text.size() && text[p] >= '0' && text[p] <= '9'; }
  // The next character does not continue a number.
  bool number_ends() const {
    return !(p < text.size() && (text[p] == '.' || text[p] == 'e' || text[p] == 'E'));
  }

  // A quoted id of hex digits and dashes only (so no escape to decode).
  bool id(MemoryId& out) {
    constexpr size_t kUuidText = 36;
    // The extra 1 is room for the closing quote. After a successful take p is at most the text
    // size, so the subtraction cannot wrap.
    if (!take("\"") || text.size() - p < kUuidText + 1) return false;
    const std::string_view body = text.substr(p, kUuidText);
    for (char c : body) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) {
        return false;
      }
    }
    p += kUuidText;
    auto parsed = MemoryId::from_str(body);
    if (!parsed.has_value() || !take("\"")) return false;
    out = *parsed;
    return true;
  }

  // An unsigned integer in plain JSON digits (no sign, fraction, exponent
  // or leading 0) of at most `max`.
  bool unsigned_int(uint64_t max, uint64_t& out) {
    const size_t start = p;
    uint64_t v = 0;
    // UINT64_MAX has 20 digits. A 21st is left unread, and the digit() test below then refuses the
    // number.
    while (digit() && p - start < 20) {
      const uint64_t d = static_cast<uint64_t>(text[p] - '0');
      // Tests for overflow before it happens. With a max of 4294967295 and v at 429496729, a next
      // digit of 5 passes, but 6 lowers the bound to 429496728 and is refused.
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
      ++p;
    }
    const size_t digits = p - start;
    // Refuses an empty run, 007, and 12.0 or 1e3, while a single 0 is accepted.
    if (digits == 0 || (digits > 1 && text[start] == '0') || digit() || !number_ends()) return false;
    out = v;
    return true;
  }
  bool u32(uint32_t& out) {
    uint64_t v = 0;
    if (!unsigned_int(UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool u64(uint64_t& out) { return unsigned_int(UINT64_MAX, out); }

  // A JSON number with a fraction or an exponent, as the writer gives an
  // f32: read as the nearest double, then rounded once to f32, which is
  // what the general reading does with it. Integers (another rounding path)
  // and magnitudes near the f32 limit are the general reading's.
  bool f32(float& out) {
    const size_t start = p;
    take("-");
    if (!digit()) return false;
    // JSON allows nothing but a fraction or exponent after a leading 0, so no further digits are
    // read; 01.5 then fails for having neither at this point.
    if (text[p] == '0') {
      ++p;
    } else {
      while (digit()) ++p;
    }
    bool fraction_or_exponent = false;
    if (take(".")) {
      if (!digit()) return false;
      while (digit()) ++p;
      fraction_or_exponent = true;
    }
    if (peek('e') || peek('E')) {
      ++p;
      if (peek('+') || peek('-')) ++p;
      if (!digit()) return false;
      while (digit()) ++p;
      fraction_or_exponent = true;
    }
    if (!fraction_or_exponent) return false;
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + p, d);
    // A value outside the double range sets ec. The FLT_MAX test keeps the cast to float within
    // range, and its negated form would also refuse NaN.
    if (ec != std::errc() || end != text.data() + p || !(std::fabs(d) <= FLT_MAX)) return false;
    out = static_cast<float>(d);
    return true;
  }

  // A quoted string with no escape and no control character, valid UTF-8.
  bool plain_string(std::string& out) {
    if (!take("\"")) return false;
    const size_t start = p;
    while (p < text.size() && text[p] != '"') {
      const auto c = static_cast<unsigned char>(text[p]);
      if (c == '\\' || c < 0x20) return false;
      ++p;
    }
    if (p == text.size()) return false;
    const std::string_view body = text.substr(start, p - start);
    if (!util::is_valid_utf8(body)) return false;
    out.assign(body);
    ++p;
    return true;
  }
};

// The two id sections as the writer lays them out, first and in this order
// with nothing between the tokens:
//   {"id_to_idx":{"<id>":<index>,...},"idx_to_id":["<id>",...]<rest>
// They are nearly the whole file, and a generic tree of them costs most of
// a load. nullopt for any other shape (the general reading then applies).
struct IdSections {
  std::vector<std::pair<MemoryId, uint32_t>> map;
  std::vector<MemoryId> ids;
  std::string_view rest;  // from the character after the list's ']'
};

// Each list is either closed at once or read as items parted by commas, so a trailing comma fails
// when the next id is expected.
std::optional<IdSections> scan_id_sections(std::string_view text) {
  constexpr std::string_view kMapOpen = "{\"id_to_idx\":{", kListOpen = ",\"idx_to_id\":[";
  Scan in{text};
  IdSections out;
  if (!in.take(kMapOpen)) return std::nullopt;
  if (!in.take("}")) {
    for (;;) {
      MemoryId key;
      uint32_t value;
      if (!in.id(key) || !in.take(":") || !in.u32(value)) return std::nullopt;
      out.map.emplace_back(key, value);
      if (in.take("}")) break;
      if (!in.take(",")) return std::nullopt;
    }
  }
  if (!in.take(kListOpen)) return std::nullopt;
  // Only an estimate: the list also holds removed slots and can be longer than the map.
  out.ids.reserve(out.map.size());
  if (!in.take("]")) {
    for (;;) {
      MemoryId v;
      if (!in.id(v)) return std::nullopt;
      out.ids.push_back(v);
      if (in.take("]")) break;
      if (!in.take(",")) return std::nullopt;
    }
  }
  // The remainder has to start with a comma or the closing brace, because from_json appends it
  // directly after an empty list. It is a view into text and is valid only as long as that is.
  if (!in.peek(',') && !in.peek('}')) return std::nullopt;
  out.rest = text.substr(in.p);
  // A second copy of either field is the general reading's to judge.
  if (out.rest.find("\"id_to_idx\"") != std::string_view::npos ||
      out.rest.find("\"idx_to_id\"") != std::string_view::npos) {
    return std::nullopt;
  }
  return out;
}

// One stored edge as the writer lays it out:
//   {"edge_type":"<name>","weight":<f32>,"created_at":<u64>
//    [,"valid_from":<u64>][,"valid_until":<u64>][,"label":"<text>"]}
bool scan_stored_edge(Scan& in, StoredEdge& e) {
  std::string type;
  if (!in.take("{\"edge_type\":") || !in.plain_string(type)) return false;
  const auto t = edge_type_from_name(type);
  // An unknown type name is not an error here; the general reading decides on it.
  if (!t.has_value()) return false;
  e.edge_type = *t;
  if (!in.take(",\"weight\":") || !in.f32(e.weight)) return false;
  if (!in.take(",\"created_at\":") || !in.u64(e.created_at)) return false;
  uint64_t u = 0;
  if (in.take(",\"valid_from\":")) {
    if (!in.u64(u)) return false;
    e.valid_from = u;
  }
  if (in.take(",\"valid_until\":")) {
    if (!in.u64(u)) return false;
    e.valid_until = u;
  }
  if (in.take(",\"label\":")) {
    std::string label;
    if (!in.plain_string(label)) return false;
    e.label = std::move(label);
  }
  return in.take("}");
}

// The delta edges of the rest of a snapshot, in the writer's layout:
//   ...,"delta_edges":[{"source_idx":<u32>,"target_idx":<u32>,"data":<edge>},...],...
// With inferred edges they are most of what the id sections leave. The
// field must appear once (a second copy is the general reading's to judge);
// `begin` and `end` delimit the array, brackets included.
struct DeltaSection {
  std::vector<DeltaEdge> edges;
  size_t begin = 0;
  size_t end = 0;
};

std::optional<DeltaSection> scan_delta_section(std::string_view rest) {
  constexpr std::string_view kKey = "\"delta_edges\"";
  const size_t key = rest.find(kKey);
  // The key must follow a comma, which also rules out a label whose whole text is this name, since
  // that follows a colon. Within longer strings the quotes are escaped, so the closing one follows
  // a backslash and the search does not match.
  if (key == std::string_view::npos || key == 0 || rest[key - 1] != ',' ||
      rest.find(kKey, key + kKey.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  Scan in{rest, key + kKey.size()};
  if (!in.take(":")) return std::nullopt;
  DeltaSection out;
  out.begin = in.p;
  if (!in.take("[")) return std::nullopt;
  if (!in.take("]")) {
    for (;;) {
      DeltaEdge d;
      if (!in.take("{\"source_idx\":") || !in.u32(d.source_idx) ||
          !in.take(",\"target_idx\":") || !in.u32(d.target_idx) || !in.take(",\"data\":") ||
          !scan_stored_edge(in, d.data) || !in.take("}")) {
        return std::nullopt;
      }
      out.edges.push_back(std::move(d));
      if (in.take("]")) break;
      if (!in.take(",")) return std::nullopt;
    }
  }
  out.end = in.p;
  // What follows the array must still fit once the array is replaced by an empty one.
  if (!in.peek(',') && !in.peek('}')) return std::nullopt;
  return out;
}

}  // namespace

Result<CsrGraph> CsrGraph::from_json(std::string_view text) {
  // Fills only the stored members. The tombstone set and the position lists are derived after
  // validation, in one place for both ways of reading.
  auto decode = [](const JsonValue& v) -> Result<CsrGraph, JsonError> {
    ZORVA_ASSIGN_OR_RETURN(
        auto f, j::ObjectFields::read(v, "struct CsrGraph",
                                      {"id_to_idx", "idx_to_id", "csr", "csc", "delta_edges",
                                       "removed_edges"}));
    ZORVA_ASSIGN_OR_RETURN(const auto* map, f.require("id_to_idx"));
    ZORVA_ASSIGN_OR_RETURN(const auto* ids, f.require("idx_to_id"));
    ZORVA_ASSIGN_OR_RETURN(const auto* csr, f.require("csr"));
    ZORVA_ASSIGN_OR_RETURN(const auto* csc, f.require("csc"));
    ZORVA_ASSIGN_OR_RETURN(const auto* delta, f.require("delta_edges"));
    ZORVA_ASSIGN_OR_RETURN(const auto* removed, f.require("removed_edges"));
    CsrGraph g;
    if (map->kind != util::JsonKind::kObject) return Err(j::invalid_type(*map, "a map"));
    for (const util::JsonMember& m : map->members) {
      ZORVA_ASSIGN_OR_RETURN(MemoryId id, parse_json_id<MemoryId>(m.key, m.key_end));
      ZORVA_ASSIGN_OR_RETURN(uint32_t idx, j::get_u32(m.value));
      // A repeated id keeps its last index, and the scanned path below assigns in the same way.
      g.id_to_idx_[id] = idx;
    }
    ZORVA_ASSIGN_OR_RETURN(const auto* id_items, j::get_array(*ids));
    g.idx_to_id_.reserve(id_items->size());
    for (const JsonValue& x : *id_items) {
      ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(x));
      ZORVA_ASSIGN_OR_RETURN(MemoryId id, parse_json_id<MemoryId>(s, x.end));
      g.idx_to_id_.push_back(id);
    }
    ZORVA_ASSIGN_OR_RETURN(g.csr_, decode_compressed(*csr));
    ZORVA_ASSIGN_OR_RETURN(g.csc_, decode_compressed(*csc));
    ZORVA_ASSIGN_OR_RETURN(const auto* delta_items, j::get_array(*delta));
    g.delta_edges_.reserve(delta_items->size());
    for (const JsonValue& x : *delta_items) {
      ZORVA_ASSIGN_OR_RETURN(DeltaEdge d, decode_delta(x));
      g.delta_edges_.push_back(std::move(d));
    }
    ZORVA_ASSIGN_OR_RETURN(const auto* removed_items, j::get_array(*removed));
    g.removed_edges_.reserve(removed_items->size());
    for (const JsonValue& x : *removed_items) {
      ZORVA_ASSIGN_OR_RETURN(auto p, decode_pair(x));
      g.removed_edges_.push_back(p);
    }
    return g;
  };
  // The id sections scanned directly, the rest read as before behind empty
  // ones; whatever that rest reading refuses is refused by the reading of
  // the whole text, so errors name the same places.
  std::optional<CsrGraph> fast;
  if (auto sections = scan_id_sections(text)) {
    // The general reader thus sees a small but complete snapshot object, so the csr, csc and
    // removed_edges sections and the presence of required fields are checked as usual.
    std::string rest = "{\"id_to_idx\":{},\"idx_to_id\":[]";
    // The delta edges likewise, when they are in the writer's layout.
    std::optional<DeltaSection> delta = scan_delta_section(sections->rest);
    if (delta.has_value()) {
      // Cuts the array out by its offsets and puts an empty one in its place; the scanned edges
      // are moved in after decoding.
      rest.append(sections->rest.substr(0, delta->begin));
      rest.append("[]");
      rest.append(sections->rest.substr(delta->end));
    } else {
      rest.append(sections->rest);
    }
    auto decoded = util::decode_json<CsrGraph>(rest, decode);
    // On failure the error is dropped and fast stays empty, because its positions would refer to
    // the shortened text.
    if (decoded.has_value()) {
      fast = std::move(decoded).value();
      fast->id_to_idx_.reserve(sections->map.size());
      for (const auto& [id, idx] : sections->map) fast->id_to_idx_[id] = idx;
      fast->idx_to_id_ = std::move(sections->ids);
      if (delta.has_value()) fast->delta_edges_ = std::move(delta->edges);
    }
  }
  if (!fast.has_value()) {
    auto decoded = util::decode_json<CsrGraph>(text, decode);
    if (!decoded.has_value()) return Err(ZorvaError(decoded.error()));
    fast = std::move(decoded).value();
  }
  CsrGraph g = std::move(*fast);
  // Must come before the steps below, which use the loaded indexes without checking them.
  ZORVA_TRY(g.validate());
  for (const auto& [s, t] : g.removed_edges_) g.tombstones_.insert(pair_key(s, t));
  // Sized before reindex_delta, which writes to these lists by node index and does not grow them.
  g.delta_out_.resize(g.idx_to_id_.size());
  g.delta_in_.resize(g.idx_to_id_.size());
  g.reindex_delta();
  return g;
}

// Checks that mapped ids and their slots agree and that indexes stay within the node list. A slot
// whose id has no map entry is accepted, as that is how a removed node looks.
Result<> CsrGraph::validate() const {
  const size_t n = idx_to_id_.size();
  if (n > kMaxNodes) return Err(invalid_snapshot(fmt::format("{} node indexes", n)));
  for (const auto& [id, idx] : id_to_idx_) {
    // The range test comes first, so the slot is read only when it exists.
    if (idx >= n || idx_to_id_[idx] != id)
      return Err(invalid_snapshot(fmt::format("node {} maps to index {} of another id", id, idx)));
  }
  ZORVA_TRY(validate_compressed(csr_, "csr", n));
  ZORVA_TRY(validate_compressed(csc_, "csc", n));
  for (size_t p = 0; p < delta_edges_.size(); ++p) {
    const DeltaEdge& d = delta_edges_[p];
    if (d.source_idx >= n || d.target_idx >= n)
      return Err(invalid_snapshot(
          fmt::format("delta edge {} joins {} and {}, beyond {} nodes", p, d.source_idx,
                      d.target_idx, n)));
    if (!std::isfinite(d.data.weight))
      return Err(invalid_snapshot(fmt::format("delta edge {} has a non-finite weight", p)));
  }
  for (const auto& [s, t] : removed_edges_) {
    if (s >= n || t >= n)
      return Err(invalid_snapshot(
          fmt::format("removed edge [{},{}] is beyond {} nodes", s, t, n)));
  }
  return {};
}

// The text is complete before the file is touched, so a failure in to_json leaves an existing
// snapshot as it was. Returns the size written in bytes.
Result<uint64_t> CsrGraph::save(util::Env* env, const std::string& path) const {
  ZORVA_ASSIGN_OR_RETURN(std::string text, to_json());
  ZORVA_TRY(env->replace_file(path, text, /*sync=*/true));
  return text.size();
}

// Read errors and invalid snapshots are both returned as errors, so a graph that comes back has
// passed validate.
Result<CsrGraph> CsrGraph::load(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents text, env->read_file_contents(path));
  return from_json(text);
}

}  // namespace zorvadb::graph
