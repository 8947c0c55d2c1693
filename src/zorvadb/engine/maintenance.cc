// Periodic maintenance: archival, consolidation and the enrichment trigger,
// all driven by the caller's turn numbers.
#include <algorithm>
#include <span>
#include <thread>
#include <unordered_map>

#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/storage/record.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/prefetch.h"

namespace zorvadb {

namespace {
constexpr const char* kTurnTarget = "zorvadb::process_turn";
constexpr uint64_t kDayUs = 86400000000ULL;
// Fields copied out of the record cache per hold of its lock.
constexpr size_t kFieldBlock = 256;
// Unknown records read per scan thread at the least, and the most threads:
// page reads are taken one at a time under the storage engine's page lock,
// so threads beyond a few only wait for it.
constexpr size_t kRecordsPerScanThread = 4096;
constexpr size_t kMaxScanThreads = 4;
// Decoded records offered to the record cache per hold of its lock.
constexpr size_t kOfferBatch = 64;

size_t scan_threads(size_t records) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(records / kRecordsPerScanThread, 1, std::min(cores, kMaxScanThreads));
}
}  // namespace

void ZorvaDb::maybe_run_maintenance(uint64_t turn_id) {
  if (turn_id == 0) return;
  if (turn_id % 50 == 0) {
    ZORVA_LOG(DEBUG, kTurnTarget, "auto-maintenance: decay applied turn_id={} updated={}",
              turn_id, 0);
  }
  if (turn_id % 100 == 0) {
    uint64_t archived = 0;
    for (const auto& [id, decision] : archival_targets()) {
      auto r = forget(id);
      (void)r.has_value();  // maintenance never fails its turn
      ++archived;
    }
    ZORVA_LOG(DEBUG, kTurnTarget, "auto-maintenance: archival evaluated turn_id={} archived={}",
              turn_id, archived);
  }
  if (turn_id % 200 == 0) {
    const auto candidates = find_consolidation_candidates(2, 0.85f);
    for (const auto& c : candidates) {
      auto r = consolidate_cluster(c.memory_ids);
      (void)r.has_value();
    }
    ZORVA_LOG(DEBUG, kTurnTarget, "auto-maintenance: consolidation turn_id={} clusters={}",
              turn_id, candidates.size());
  }
  if (config_.enrichment_auto_trigger && config_.enrichment_interval_turns != 0) {
    const uint64_t last = last_enrichment_turn();
    const uint64_t since = turn_id >= last ? turn_id - last : 0;
    bool pending;
    {
      std::shared_lock lock(enrichment_pending_mu_);
      pending = enrichment_pending_;
    }
    if (since >= config_.enrichment_interval_turns && !pending) {
      request_enrichment();
      ZORVA_LOG(DEBUG, kTurnTarget,
                "enrichment trigger: marked pending turn_id={} last_enrichment={} turns_since={}",
                turn_id, last, since);
    }
  }
}

void ZorvaDb::scan_record_fields(
    const std::function<void(const MemoryId&, const RecordFields&)>& fn) const {
  adopt_fields_file();
  std::vector<std::pair<MemoryId, PageId>> pages;
  {
    // One walk of the map's nodes (assign would walk them twice).
    std::shared_lock lock(page_map_mu_);
    pages.reserve(page_map_.size());
    for (const auto& entry : page_map_) pages.push_back(entry);
  }
  // Known fields are copied out a block at a time (one lock per block, fn
  // called with none) and reported at once, up to the first memory the
  // table does not know; from there on they are held until the unknown
  // ones are read, so everything is still reported in page-map order.
  std::vector<RecordFields> block(std::min(kFieldBlock, pages.size()));
  std::vector<uint8_t> known(block.size());
  std::vector<std::optional<RecordFields>> held;  // pages[first_miss..]
  size_t first_miss = pages.size();
  std::vector<std::pair<PageId, size_t>> misses;
  for (size_t start = 0; start < pages.size(); start += kFieldBlock) {
    const auto part =
        std::span(pages).subspan(start, std::min(kFieldBlock, pages.size() - start));
    records_.with_fields_each(part, [&](size_t k, const RecordFields* f) {
      known[k] = f != nullptr;
      if (f != nullptr) block[k] = *f;
    });
    for (size_t k = 0; k < part.size(); ++k) {
      const size_t i = start + k;
      if (!known[k]) {
        if (misses.empty()) {
          first_miss = i;
          held.resize(pages.size() - i);
        }
        misses.emplace_back(part[k].second, i);
      } else if (misses.empty()) {
        fn(part[k].first, block[k]);
      } else {
        held[i - first_miss] = std::move(block[k]);
      }
    }
  }
  if (misses.empty()) return;
  // One pass in page order. The first scan after open reads every record,
  // so a long list is cut into runs of pages read and decoded side by side
  // on scoped threads, all joined here; each writes only its own entries
  // of `held`.
  std::sort(misses.begin(), misses.end());
  std::vector<PageId> order;
  order.reserve(misses.size());
  for (const auto& [page, i] : misses) order.push_back(page);
  const uint64_t stamp = records_.stamp();
  const size_t parts = scan_threads(misses.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(parts);
  for (size_t t = 0; t < parts; ++t) {
    const size_t begin = misses.size() * t / parts;
    const size_t end = misses.size() * (t + 1) / parts;
    tasks.emplace_back([&, begin, end] {
      size_t at = begin;
      // Offered to the record cache a batch at a time, so the threads do
      // not queue for its lock once per record.
      std::vector<std::pair<MemoryNode, PageId>> decoded;
      decoded.reserve(kOfferBatch);
      storage_->scan_records(std::span(order).subspan(begin, end - begin),
                             [&](PageId page, std::string_view json) {
        while (misses[at].first != page) ++at;
        const size_t i = misses[at++].second;
        auto m = storage::decode_memory_record(json, storage::RecordParts::kWithoutEmbedding);
        if (!m.has_value() || m->id != pages[i].first) return;
        held[i - first_miss] = RecordFields::of(*m);
        decoded.emplace_back(std::move(*m), page);
        if (decoded.size() == kOfferBatch) {
          records_.offer_fields_each(decoded, stamp);
          decoded.clear();
        }
      });
      records_.offer_fields_each(decoded, stamp);
    });
  }
  util::run_concurrently(tasks);
  for (size_t i = first_miss; i < pages.size(); ++i) {
    if (held[i - first_miss].has_value()) fn(pages[i].first, *held[i - first_miss]);
  }
}

bool ZorvaDb::visit_known(const std::function<void(const ScanFields&)>& visit) const {
  adopt_fields_file();
  bool known = false;
  // Held across the pass, so the page map cannot change between the count
  // and the check it is compared with.
  std::shared_lock lock(page_map_mu_);
  records_.with_scan_fields([&](std::span<const ScanFields> slots, const ScanSince& since) {
    // Fewer slots than mapped memories: some are unknown, no need to look.
    if (slots.size() < page_map_.size()) return false;
    // Matched last time: only the slots written since are looked up again.
    // An entry the page map gained or lost since without a write to the
    // cache (a write still in flight) shows in the sizes.
    if (since.matched && slots.size() == page_map_.size()) {
      const bool still = std::all_of(since.changed.begin(), since.changed.end(), [&](uint32_t at) {
        return mapped_on_locked(slots[at].id, slots[at].page);
      });
      if (still) {
        for (const ScanFields& f : slots) visit(f);
        known = true;
        return true;
      }
    }
    // A slot counts only where the page map holds its id on its page, so
    // `covered` reaches the map's size exactly when every stored memory is
    // known. The lookups miss the processor cache; touching each bucket of
    // a block first lets those loads overlap.
    size_t covered = 0;
    std::vector<size_t> stale;  // slots of ids not mapped on their page
    for (size_t start = 0; start < slots.size(); start += kFieldBlock) {
      const auto part = slots.subspan(start, std::min(kFieldBlock, slots.size() - start));
      util::touch_buckets(page_map_, part, [](const ScanFields& f) -> const MemoryId& {
        return f.id;
      });
      for (size_t k = 0; k < part.size(); ++k) {
        if (!mapped_on_locked(part[k].id, part[k].page)) {
          stale.push_back(start + k);
        } else {
          ++covered;
        }
      }
    }
    if (covered != page_map_.size()) return false;
    size_t next_stale = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (next_stale < stale.size() && stale[next_stale] == i) {
        ++next_stale;
        continue;
      }
      visit(slots[i]);
    }
    known = true;
    // A slot of an id no longer mapped (a write in flight) leaves the scan
    // exact but is not remembered as a match.
    return stale.empty();
  });
  return known;
}

bool ZorvaDb::select_known(const std::function<bool(const ScanFields&)>& pred,
                           std::vector<ScanFields>* out, bool map_order) const {
  std::vector<ScanFields> hits;
  if (!visit_known([&](const ScanFields& f) {
        if (pred(f)) hits.push_back(f);
      })) {
    return false;
  }
  if (hits.size() < 2 || !map_order) {
    *out = std::move(hits);
    return true;
  }
  // Put in page-map order by one walk of the map.
  std::unordered_map<MemoryId, size_t> at;
  at.reserve(hits.size());
  for (size_t k = 0; k < hits.size(); ++k) at.emplace(hits[k].id, k);
  out->clear();
  out->reserve(hits.size());
  std::shared_lock lock(page_map_mu_);
  for (const auto& entry : page_map_) {
    auto it = at.find(entry.first);
    if (it != at.end()) out->push_back(hits[it->second]);
  }
  return true;
}

void ZorvaDb::scan_owners(const std::function<void(const MemoryId&, const UserId&,
                                                   const AgentId&, MemoryType, uint64_t)>& fn)
    const {
  if (visit_known([&](const ScanFields& f) {
        fn(f.id, f.user_id, f.agent_id, f.memory_type, f.created_at);
      })) {
    return;
  }
  scan_record_fields([&](const MemoryId& id, const RecordFields& f) {
    fn(id, f.user_id, f.agent_id, f.memory_type, f.created_at);
  });
}

namespace {

// The archival verdict from the fields it reads (type, times, salience and
// access count), through a reused probe.
struct ArchivalJudge {
  const consolidation::DecayEngine& decay;
  uint64_t now;
  MemoryNode probe;

  template <class Fields>
  consolidation::ArchivalDecision operator()(const Fields& f) {
    probe.memory_type = f.memory_type;
    probe.salience = f.salience;
    probe.created_at = f.created_at;
    probe.accessed_at = f.accessed_at;
    probe.access_count = f.access_count;
    return consolidation::decide_archival(decay, probe, now);
  }
};

// Whether consolidation reads the memory whole: episodic, older than a day
// and used more than twice.
template <class Fields>
bool consolidation_eligible(const Fields& f, uint64_t now) {
  const uint64_t age = now > f.created_at ? now - f.created_at : 0;
  return f.memory_type == MemoryType::Episodic && age > kDayUs && f.access_count > 2;
}

}  // namespace

std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>>
ZorvaDb::evaluate_archival_global() const {
  std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> out;
  ArchivalJudge judge{decay_engine_, engine_util::now_us(), {}};
  scan_record_fields([&](const MemoryId& id, const RecordFields& f) {
    out.emplace_back(id, config_.archival_enabled ? judge(f) : consolidation::ArchivalDecision::Keep);
  });
  return out;
}

std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> ZorvaDb::archival_targets()
    const {
  std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> out;
  if (!config_.archival_enabled) return out;
  ArchivalJudge judge{decay_engine_, engine_util::now_us(), {}};
  std::vector<ScanFields> hits;
  if (select_known([&](const ScanFields& f) {
        return judge(f) != consolidation::ArchivalDecision::Keep;
      }, &hits)) {
    out.reserve(hits.size());
    for (const ScanFields& f : hits) out.emplace_back(f.id, judge(f));
    return out;
  }
  for (const auto& [id, decision] : evaluate_archival_global()) {
    if (decision != consolidation::ArchivalDecision::Keep) out.emplace_back(id, decision);
  }
  return out;
}

std::vector<consolidation::ConsolidationCandidate> ZorvaDb::find_consolidation_candidates(
    uint64_t min_cluster_size, float threshold) const {
  const uint64_t now = engine_util::now_us();
  std::vector<MemoryId> ids;
  std::vector<ScanFields> hits;
  if (select_known([&](const ScanFields& f) { return consolidation_eligible(f, now); }, &hits)) {
    for (const ScanFields& f : hits) ids.push_back(f.id);
  } else {
    scan_record_fields([&](const MemoryId& id, const RecordFields& f) {
      if (consolidation_eligible(f, now)) ids.push_back(id);
    });
  }
  // Only the eligible memories are read whole.
  std::vector<MemoryNode> eligible;
  eligible.reserve(ids.size());
  for (const MemoryId& id : ids) {
    auto m = get_memory(id);
    if (m.has_value()) eligible.push_back(std::move(*m));
  }
  if (eligible.empty()) return {};
  return consolidation::ConsolidationEngine().find_candidates(eligible, min_cluster_size,
                                                               threshold);
}

Result<MemoryId> ZorvaDb::consolidate_cluster(const std::vector<MemoryId>& ids) {
  std::vector<MemoryNode> memories;
  for (const auto& id : ids) {
    auto m = get_memory(id);
    if (m.has_value()) memories.push_back(std::move(*m));
  }
  if (memories.size() < 2) {
    return Err(ZorvaError::Query("consolidation requires at least 2 memories"));
  }
  for (const auto& m : memories) {
    if (m.agent_id != memories[0].agent_id) {
      return Err(ZorvaError::Query(
          "consolidation cluster mixes agents; refusing to merge across owners"));
    }
  }
  for (const auto& m : memories) {
    if (m.user_id != memories[0].user_id) {
      return Err(ZorvaError::Query(
          "consolidation cluster mixes users; refusing to merge across owners"));
    }
  }
  auto merged = consolidation::ConsolidationEngine().consolidate(memories);
  MemoryNode node = MemoryNode::create(memories[0].agent_id, merged.memory_type,
                                       std::move(merged.content), std::move(merged.embedding));
  node.user_id = memories[0].user_id;
  node.confidence = merged.confidence;
  const MemoryId new_id = node.id;
  // No deduplication: the merged memory must exist before its sources end,
  // or the whole cluster would vanish.
  ZORVA_TRY(store_without_dedup(std::move(node)));
  const uint64_t now = engine_util::now_us();
  for (const auto& source : merged.source_ids) {
    auto inv = invalidate_memory(source, now);
    (void)inv.has_value();
    MemoryEdge e;
    e.source = new_id;
    e.target = source;
    e.edge_type = EdgeType::Derived;
    e.weight = 1.0f;
    e.created_at = now;
    auto rel = graph_->add_relationship(e);
    (void)rel.has_value();
    note_drop_edges(std::span(&e, 1));
  }
  ZORVA_LOG(INFO, "zorvadb", "Consolidated {} memories into {}", merged.source_ids.size(), new_id);
  return new_id;
}

}  // namespace zorvadb
