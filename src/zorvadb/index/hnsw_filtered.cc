// The filtered search of the vector index: the graph walked with a test of
// which ids may be returned, hnswlib's filter-functor way. Every node stays
// a stepping stone and only passing nodes enter the result, so the beam is
// not cut until it holds ef passing nodes; a filter that passes few nodes
// near the query therefore widens the walk by itself, up to every node
// reachable from the entry.
#include <algorithm>
#include <mutex>

#include "zorvadb/index/hnsw.h"

namespace zorvadb::index {

namespace {

// The layer-0 answer of the running search, reused across searches.
std::vector<Candidate>& layer_result() {
  thread_local std::vector<Candidate> w;
  return w;
}

}  // namespace

std::vector<std::pair<MemoryId, float>> HnswInner::search_where(std::span<const float> query,
                                                                size_t k, uint64_t ef_search,
                                                                const IdFilter& allow) const {
  std::vector<std::pair<MemoryId, float>> out;
  if (k == 0) return out;
  const std::optional<uint32_t> entry = layer0_entry(query);
  if (!entry) return out;
  // Saturating: a caller's k never sizes anything past the node count.
  const uint64_t ef = std::min<uint64_t>(std::max<uint64_t>(ef_search, k), ids_.size());
  // search_layer asks only about live nodes, each at most once.
  auto passes = [&](uint32_t i) { return allow(ids_[i]); };
  const NodeTest admit(passes);
  std::vector<Candidate>& w = layer_result();
  search_layer(*entry, query, ef, 0, &w, &admit);
  out.reserve(std::min<size_t>(k, w.size()));
  for (const Candidate& c : w) {
    if (out.size() >= k) break;
    out.emplace_back(ids_[c.index], c.distance);
  }
  return out;
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search_where(std::span<const float> query,
                                                                size_t k,
                                                                const IdFilter& allow) const {
  if (k == 0) return {};
  std::shared_lock lock(mu_);
  return inner_.search_where(query, k, ef_search_, allow);
}

}  // namespace zorvadb::index
