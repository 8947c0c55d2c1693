// Enrichment bookkeeping: the pending flag, the last enrichment turn, the
// selection of memories a run takes up, and storing what a run produced.
#include <algorithm>

#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

namespace {
constexpr const char* kEnrichmentTag = "source:enrichment";

void sort_by_created(std::vector<MemoryNode>& v) {
  std::stable_sort(v.begin(), v.end(), [](const MemoryNode& a, const MemoryNode& b) {
    return a.created_at < b.created_at;
  });
}
}  // namespace

bool ZorvaDb::needs_enrichment() const {
  if (!config_.enrichment_auto_trigger) return false;
  std::shared_lock lock(enrichment_pending_mu_);
  return enrichment_pending_;
}

void ZorvaDb::request_enrichment() {
  std::unique_lock lock(enrichment_pending_mu_);
  enrichment_pending_ = true;
}

uint64_t ZorvaDb::last_enrichment_turn() const {
  std::shared_lock lock(last_enrichment_mu_);
  return last_enrichment_;
}

void ZorvaDb::mark_enrichment_complete(uint64_t turn_id) {
  {
    std::unique_lock lock(last_enrichment_mu_);
    last_enrichment_ = turn_id;
  }
  {
    std::unique_lock lock(enrichment_pending_mu_);
    enrichment_pending_ = false;
  }
  ZORVA_LOG(DEBUG, "zorvadb", "enrichment cycle complete turn_id={}", turn_id);
}

std::vector<MemoryNode> ZorvaDb::scan_memories() const {
  std::vector<std::pair<MemoryId, PageId>> pages;
  {
    std::shared_lock lock(page_map_mu_);
    pages.assign(page_map_.begin(), page_map_.end());
  }
  std::vector<MemoryNode> out;
  out.reserve(pages.size());
  for (const auto& [id, page] : pages) {
    auto m = load_checked(id, page);
    if (m.has_value()) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::pair<UserId, AgentId>> ZorvaDb::distinct_owner_pairs() const {
  std::vector<std::pair<UserId, AgentId>> out;
  for (const auto& m : scan_memories()) {
    std::pair<UserId, AgentId> owner(m.user_id, m.agent_id);
    if (std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
  }
  return out;
}

std::vector<MemoryNode> ZorvaDb::enrichment_candidates(const UserId& user,
                                                       const AgentId& agent) const {
  const uint64_t last = last_enrichment_turn();
  std::vector<MemoryNode> out;
  for (auto& m : scan_memories()) {
    if (m.agent_id != agent || m.user_id != user) continue;
    if (m.memory_type != MemoryType::Episodic || has_tag(m, kEnrichmentTag)) continue;
    if (m.created_at <= last) continue;
    out.push_back(std::move(m));
  }
  sort_by_created(out);
  return out;
}

std::vector<MemoryNode> ZorvaDb::all_enrichment_candidates() const {
  std::vector<MemoryNode> out;
  for (const auto& [user, agent] : distinct_owner_pairs()) {
    auto some = enrichment_candidates(user, agent);
    std::move(some.begin(), some.end(), std::back_inserter(out));
  }
  sort_by_created(out);
  return out;
}

ZorvaDb::EnrichmentStored ZorvaDb::store_enrichment_memories(
    std::vector<MemoryNode> memories, const std::vector<MemoryId>& sources) {
  const float cap = config_.enrichment_max_confidence;
  EnrichmentStored out;
  for (auto& m : memories) {
    if (!has_tag(m, kEnrichmentTag)) m.tags.emplace_back(kEnrichmentTag);
    if (m.confidence > cap) m.confidence = cap;
    engine_util::fit_content_logged(m, "enrichment memory");
    const MemoryId id = m.id;
    if (auto written = store(std::move(m)); !written.has_value()) {
      out.error = std::move(written).error();
      break;
    }
    ++out.stored;
    const uint64_t now = engine_util::now_us();
    for (const MemoryId& source : sources) {
      MemoryEdge e;
      e.source = id;
      e.target = source;
      e.edge_type = EdgeType::Derived;
      e.weight = 0.8f;
      e.created_at = now;
      e.label = "enrichment";
      if (relate(e).has_value()) ++out.edges;
    }
  }
  ZORVA_LOG(DEBUG, "zorvadb", "enrichment memories stored stored={} edges={}", out.stored,
            out.edges);
  return out;
}

}  // namespace zorvadb
