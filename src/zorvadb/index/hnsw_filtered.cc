// The filtered search of the vector index: the graph walked with a test of
// which ids may be returned, hnswlib's filter-functor way. Every node stays
// a stepping stone and only passing nodes enter the result, so the beam is
// not cut until it holds ef passing nodes; a filter that passes few nodes
// near the query therefore widens the walk by itself, up to every node
// reachable from the entry.
#include <algorithm>
#include <mutex>

#include "zorvadb/index/hnsw.h"
#include "zorvadb/util/prefetch.h"

namespace zorvadb::index {

namespace {

// The layer-0 answer of the running search, reused across searches.
std::vector<Candidate>& layer_result() {
  thread_local std::vector<Candidate> w;
  return w;
}

// The node indices a search_except marked, to unmark after it.
std::vector<uint32_t>& scratch_indices() {
  thread_local std::vector<uint32_t> v;
  return v;
}

}  // namespace

std::vector<std::pair<MemoryId, float>> HnswInner::walk_admitting(std::span<const float> query,
                                                                  size_t k, uint64_t ef_search,
                                                                  const NodeTest& admit) const {
  std::vector<std::pair<MemoryId, float>> out;
  if (k == 0) return out;
  const std::optional<uint32_t> entry = layer0_entry(query);
  if (!entry) return out;
  // Saturating: a caller's k never sizes anything past the node count.
  const uint64_t ef = std::min<uint64_t>(std::max<uint64_t>(ef_search, k), ids_.size());
  std::vector<Candidate>& w = layer_result();
  search_layer(*entry, query, ef, 0, &w, &admit);
  out.reserve(std::min<size_t>(k, w.size()));
  for (const Candidate& c : w) {
    if (out.size() >= k) break;
    out.emplace_back(ids_[c.index], c.distance);
  }
  return out;
}

std::vector<std::pair<MemoryId, float>> HnswInner::search_where(std::span<const float> query,
                                                                size_t k, uint64_t ef_search,
                                                                const IdFilter& allow) const {
  // search_layer asks only about live nodes, each at most once.
  auto passes = [&](uint32_t i) { return allow(ids_[i]); };
  return walk_admitting(query, k, ef_search, NodeTest(passes));
}

namespace {

// One bit per node, the refused ones set, for the length of a search: a
// walk or scan tests a bit where an id test would read the node's id and
// look it up elsewhere.
class RefusedMarks {
 public:
  RefusedMarks(const std::unordered_map<MemoryId, uint32_t>& id_to_idx, size_t nodes,
               std::span<const MemoryId> refused)
      : marks_(storage()), set_(scratch_indices()) {
    if (marks_.size() < (nodes + 63) / 64) marks_.resize((nodes + 63) / 64);
    set_.clear();
    // Each lookup misses the cache: their first lines are asked for at once.
    util::touch_buckets(id_to_idx, refused);
    for (const MemoryId& id : refused) {
      const auto it = id_to_idx.find(id);
      if (it == id_to_idx.end()) continue;
      marks_[it->second >> 6] |= uint64_t{1} << (it->second & 63);
      set_.push_back(it->second);
    }
  }
  ~RefusedMarks() {
    for (const uint32_t i : set_) marks_[i >> 6] = 0;
  }
  RefusedMarks(const RefusedMarks&) = delete;
  RefusedMarks& operator=(const RefusedMarks&) = delete;

  bool refused(uint32_t i) const { return ((marks_[i >> 6] >> (i & 63)) & 1) != 0; }

 private:
  static std::vector<uint64_t>& storage() {
    thread_local std::vector<uint64_t> marks;
    return marks;
  }
  std::vector<uint64_t>& marks_;
  std::vector<uint32_t>& set_;
};

}  // namespace

std::vector<std::pair<MemoryId, float>> HnswInner::search_except(
    std::span<const float> query, size_t k, uint64_t ef_search,
    std::span<const MemoryId> refused) const {
  if (k == 0) return {};
  const RefusedMarks marks(id_to_idx_, ids_.size(), refused);
  auto passes = [&](uint32_t i) { return !marks.refused(i); };
  return walk_admitting(query, k, ef_search, NodeTest(passes));
}

std::vector<std::pair<MemoryId, float>> HnswInner::scan_except(
    std::span<const float> query, size_t k, std::span<const MemoryId> refused,
    const IdFilter* allow) const {
  if (k == 0) return {};
  const RefusedMarks marks(id_to_idx_, ids_.size(), refused);
  // Every node in order, read front to back: no id lookups, and node
  // order is the tie order scan_nodes wants.
  thread_local std::vector<uint32_t> idx;
  idx.clear();
  for (uint32_t i = 0; i < ids_.size(); ++i) {
    if (nodes_[i].deleted != 0 || nodes_[i].len != query.size() || marks.refused(i)) continue;
    if (allow != nullptr && !(*allow)(ids_[i])) continue;
    idx.push_back(i);
  }
  return scan_nodes(query, k, idx);
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search_except(
    std::span<const float> query, size_t k, std::span<const MemoryId> refused) const {
  if (k == 0) return {};
  std::shared_lock lock(mu_);
  return inner_.search_except(query, k, ef_search_, refused);
}

std::vector<std::pair<MemoryId, float>> HnswIndex::scan_except(std::span<const float> query,
                                                               size_t k,
                                                               std::span<const MemoryId> refused,
                                                               const IdFilter* allow) const {
  if (k == 0) return {};
  std::shared_lock lock(mu_);
  return inner_.scan_except(query, k, refused, allow);
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search_where(std::span<const float> query,
                                                                size_t k,
                                                                const IdFilter& allow) const {
  if (k == 0) return {};
  std::shared_lock lock(mu_);
  return inner_.search_where(query, k, ef_search_, allow);
}

}  // namespace zorvadb::index
