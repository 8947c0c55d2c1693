// Enrichment bookkeeping: the pending flag, the last enrichment turn, the
// selection of memories a run takes up, and storing what a run produced.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvadb/core/tags.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/flat_map.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

namespace {
// Added to whatever store_enrichment_memories writes and refused by load_candidates, so the output
// of one run does not become the input of a later one.
constexpr const char* kEnrichmentTag = "source:enrichment";
// "cognitive/enrichment.json": {"version": 1, "created_through": N}, the
// enrichment mark. Directories written before the mark existed lack it,
// and their first run takes up every candidate, as runs did then.
constexpr std::string_view kCognitiveDir = "cognitive";
constexpr std::string_view kEnrichmentMarkFile = "enrichment.json";
constexpr uint64_t kEnrichmentMarkVersion = 1;

// Stable, so memories with equal times keep the order they were loaded in.
void sort_by_created(std::vector<MemoryNode>& v) {
  std::stable_sort(v.begin(), v.end(), [](const MemoryNode& a, const MemoryNode& b) {
    return a.created_at < b.created_at;
  });
}
}  // namespace

// The configuration switch hides the flag without clearing it: a request made while
// auto-triggering is off is still recorded.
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

// The two locks are taken one after the other and never nested, so no lock order has to be kept; a
// reader in between can see the new turn while the pending flag is still set.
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

namespace {

// The standard library has no hash for pairs, so the owner tables in this file need this one.
struct OwnerHash {
  size_t operator()(const std::pair<UserId, AgentId>& o) const noexcept {
    return std::hash<UserId>{}(o.first) * 31 + std::hash<AgentId>{}(o.second);
  }
};

}  // namespace

uint64_t ZorvaDb::enrichment_mark() const {
  std::shared_lock lock(last_enrichment_mu_);
  return enrichment_mark_;
}

// Each early return leaves enrichment_mark_ as it was: silently when there is no file, with a
// warning when it cannot be read or decoded. A mark that is too low only makes a run take up more
// memories again; it does not make one skip any. The lock is taken only for the final assignment,
// after the file has been read and parsed.
void ZorvaDb::load_enrichment_mark() {
  const std::string path =
      util::join_path(util::join_path(data_dir_, kCognitiveDir), kEnrichmentMarkFile);
  if (!env_->file_exists(path)) return;
  auto text = env_->read_file(path);
  if (!text.has_value()) {
    ZORVA_LOG(WARN, "zorvadb", "enrichment mark {} is unreadable ({}); starting from 0", path,
              text.error().to_string());
    return;
  }
  auto mark = util::decode_json<uint64_t>(
      *text, [](const util::JsonValue& v) -> Result<uint64_t, util::JsonError> {
        ZORVA_ASSIGN_OR_RETURN(auto fields, util::json::ObjectFields::read(
                                                v, "struct EnrichmentMark",
                                                {"version", "created_through"}));
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* version, fields.require("version"));
        ZORVA_ASSIGN_OR_RETURN(uint64_t number, util::json::get_u64(*version));
        // A file with version 2 is refused here and ends in the warning below, rather than having
        // its created_through read under rules this code does not know.
        if (number > kEnrichmentMarkVersion) {
          return Err(util::json::error_at(
              version->end, fmt::format("unsupported enrichment mark version: {} (expected <= {})",
                                        number, kEnrichmentMarkVersion)));
        }
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* through, fields.require("created_through"));
        return util::json::get_u64(*through);
      });
  if (!mark.has_value()) {
    ZORVA_LOG(WARN, "zorvadb", "enrichment mark {} is unusable ({}); starting from 0", path,
              mark.error().to_string());
    return;
  }
  std::unique_lock lock(last_enrichment_mu_);
  enrichment_mark_ = *mark;
}

// enrichment_mark_write_mu_ is held to the end, file write included, so concurrent callers write
// their files in the order in which they raised the mark; otherwise a lower value could land last.
// last_enrichment_mu_ covers just the comparison and assignment, so readers of the mark do not
// wait for the disk.
Result<> ZorvaDb::advance_enrichment_mark(uint64_t created_at) {
  std::lock_guard write(enrichment_mark_write_mu_);
  {
    std::unique_lock lock(last_enrichment_mu_);
    // The mark only moves up: with 500 held, a call with 400 or 500 returns success and leaves the
    // file alone.
    if (created_at <= enrichment_mark_) return {};
    enrichment_mark_ = created_at;
  }
  const std::string dir = util::join_path(data_dir_, kCognitiveDir);
  ZORVA_TRY(env_->create_dirs(dir));
  util::JsonWriter w;
  w.begin_object()
      .key("version")
      .u64(kEnrichmentMarkVersion)
      .key("created_through")
      .u64(created_at)
      .end_object();
  auto text = std::move(w).finish();
  if (!text.has_value()) return Err(ZorvaError::Serialization(text.error()));
  ZORVA_TRY(env_->replace_file(util::join_path(dir, kEnrichmentMarkFile), *text, /*sync=*/true));
  ZORVA_LOG(DEBUG, "zorvadb", "enrichment mark advanced created_through={}", created_at);
  return {};
}

// Owners come out in the order the scan first meets them; the set serves only to tell whether a
// pair is new.
std::vector<std::pair<UserId, AgentId>> ZorvaDb::distinct_owner_pairs() const {
  std::vector<std::pair<UserId, AgentId>> out;
  std::unordered_set<std::pair<UserId, AgentId>, OwnerHash> seen;
  scan_owners([&](const MemoryId&, const UserId& user, const AgentId& agent, MemoryType,
                  uint64_t) {
    std::pair<UserId, AgentId> owner(user, agent);
    if (seen.insert(owner).second) out.push_back(owner);
  });
  return out;
}

// Collects the tagged ids first, then sorts every memory into its owner's lists in a single scan.
// The bound is read once up front, so all owners are measured against the same value even if the
// mark moves meanwhile.
std::vector<OwnerMemories> ZorvaDb::memories_by_owner() const {
  constexpr uint8_t kEntity = 1, kSummary = 2;
  const uint64_t after = candidate_bound();
  // A memory can be on both tag lists, so its entry is a set of bits: 1 for an entity, 2 for a
  // summary, 3 for both.
  util::FlatMap<MemoryId, uint8_t> listed;
  for (const MemoryId& id : ids_with_tag_prefix(tags::kEntityPrefix)) listed[id] |= kEntity;
  for (const MemoryId& id : ids_with_tag(tags::kCommunitySummary)) listed[id] |= kSummary;
  std::vector<OwnerMemories> out;
  std::unordered_map<std::pair<UserId, AgentId>, size_t, OwnerHash> index;
  // Memories of one owner tend to come together: the last one found is
  // compared before the owner table is asked.
  size_t last = 0;
  scan_owners([&](const MemoryId& id, const UserId& user, const AgentId& agent, MemoryType type,
                  uint64_t created_at) {
    if (out.empty() || out[last].user != user || out[last].agent != agent) {
      // out.size() is the slot the push_back below fills when the owner is new; a known owner
      // keeps its earlier slot. Owners met as A, B, A get slots 0, 1, 0. Slots are held as indexes
      // because push_back may move the elements.
      auto [it, fresh] = index.try_emplace(std::pair(user, agent), out.size());
      if (fresh) out.push_back(OwnerMemories{user, agent, {}, {}, {}, {}});
      last = it->second;
    }
    OwnerMemories& owner = out[last];
    if (type == MemoryType::Semantic || type == MemoryType::Procedural) owner.facts.push_back(id);
    // The pass reads every memory's type and time anyway: the candidates
    // come with it.
    if (type == MemoryType::Episodic && created_at > after) owner.candidates.push_back(id);
    if (listed.empty()) return;
    const uint8_t* l = listed.find(id);
    if (l == nullptr) return;
    if (*l & kEntity) owner.entities.push_back(id);
    if (*l & kSummary) owner.summaries.push_back(id);
  });
  return out;
}

// Both values are read under one lock and the larger wins: turn 100 and mark 250 give 250. The
// result is compared with created_at, so a turn id counts as a creation time here, and memories
// created at or before it are not candidates.
uint64_t ZorvaDb::candidate_bound() const {
  std::shared_lock lock(last_enrichment_mu_);
  return std::max(last_enrichment_, enrichment_mark_);
}

std::vector<MemoryId> ZorvaDb::created_after(uint64_t after) const {
  // Without this check after + 1 would wrap to 0 and the range would start at the oldest memory.
  if (after == std::numeric_limits<uint64_t>::max()) return {};
  return index_manager_->temporal().range(after + 1, std::numeric_limits<uint64_t>::max());
}

// The ids are only a starting list: type, time and owner are tested again here, so a list that is
// too wide or was gathered under a lower bound does no harm. The first predicate works on a
// record's fields, the second on the whole memory, and the tag is tested only in the second.
// Without an owner, every owner passes.
std::vector<MemoryNode> ZorvaDb::load_candidates(
    std::span<const MemoryId> ids, uint64_t after,
    const std::optional<std::pair<UserId, AgentId>>& owner) const {
  auto owned = [&](const UserId& user, const AgentId& agent) {
    return !owner || (user == owner->first && agent == owner->second);
  };
  std::vector<MemoryNode> out = load_where(
      ids,
      [&](const RecordFields& f) {
        return f.memory_type == MemoryType::Episodic && f.created_at > after &&
               owned(f.user_id, f.agent_id);
      },
      [&](const MemoryNode& m) {
        return m.memory_type == MemoryType::Episodic && m.created_at > after &&
               owned(m.user_id, m.agent_id) && !has_tag(m, kEnrichmentTag);
      });
  sort_by_created(out);
  return out;
}

// With among given, its candidates replace the index lookup, but the bound is read afresh, so
// memories a mark has passed since the list was made are left out.
std::vector<MemoryNode> ZorvaDb::enrichment_candidates(const UserId& user, const AgentId& agent,
                                                       const OwnerMemories* among) const {
  const uint64_t after = candidate_bound();
  // Only the memories created past the bound are read: the creation-time
  // index lists them.
  std::vector<MemoryId> found;
  if (among == nullptr) found = created_after(after);
  return load_candidates(among != nullptr ? among->candidates : found, after,
                         std::pair(user, agent));
}

std::vector<MemoryNode> ZorvaDb::all_enrichment_candidates() const {
  const uint64_t after = candidate_bound();
  std::vector<MemoryNode> out = load_candidates(created_after(after), after, std::nullopt);
  // Equal times grouped by owner, owners in order of their first candidate.
  std::unordered_map<std::pair<UserId, AgentId>, size_t, OwnerHash> rank;
  // out is already in time order, so ranks follow each owner's first candidate; later memories of
  // the same owner leave the rank unchanged. Three memories of equal time owned by A, B, A give
  // ranks 0 and 1 and are sorted to A, A, B.
  for (const MemoryNode& m : out) rank.try_emplace(std::pair(m.user_id, m.agent_id), rank.size());
  std::stable_sort(out.begin(), out.end(), [&](const MemoryNode& a, const MemoryNode& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return rank.at(std::pair(a.user_id, a.agent_id)) < rank.at(std::pair(b.user_id, b.agent_id));
  });
  return out;
}

// Stops at the first memory that cannot be stored and returns its error with the counts so far;
// the memories before it stay stored. Each stored memory is linked to every source, so 3 memories
// and 4 sources give up to 12 edges.
ZorvaDb::EnrichmentStored ZorvaDb::store_enrichment_memories(
    std::vector<MemoryNode> memories, const std::vector<MemoryId>& sources) {
  const float cap = config_.enrichment_max_confidence;
  EnrichmentStored out;
  for (auto& m : memories) {
    if (!has_tag(m, kEnrichmentTag)) m.tags.emplace_back(kEnrichmentTag);
    if (m.confidence > cap) m.confidence = cap;
    // Comes after the tag and the confidence cap, so the size measured is that of the record as it
    // is handed to store.
    engine_util::fit_content_logged(m, "enrichment memory");
    // Copied now because m is moved into store, and the edges below still need the id.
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
      // An edge that fails is just not counted; the memory and its other edges remain.
      if (relate(e).has_value()) ++out.edges;
    }
  }
  ZORVA_LOG(DEBUG, "zorvadb", "enrichment memories stored stored={} edges={}", out.stored,
            out.edges);
  return out;
}

}  // namespace zorvadb
