// Entity linking: memories that name the same entity (through "entity:{}"
// tags) are joined by Related edges labelled "entity_link:{canonical}",
// grouped either by the entity resolver's own knowledge or by merge
// decisions a language model made. Also the owner's entity names and
// context snippets the enrichment run sends to the model.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/ranges.h>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/core/tags.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

namespace {

constexpr const char* kTarget = "zorvadb";
constexpr std::string_view kLinkLabelPrefix = "entity_link:";
constexpr size_t kFirstContextBytes = 300;
// A snippet longer than this gets no more text. At 299 bytes the separator brings it to 302, which
// leaves 198 for the next content, so the subtraction from kContextMaxBytes cannot wrap below
// zero.
constexpr size_t kContextGrowLimit = 299;
constexpr size_t kContextMaxBytes = 500;
constexpr std::string_view kContextSeparator = " | ";

// Lower-cased, then trimmed: the form of entity-tag names and of every name
// looked up among them.
std::string entity_key(std::string_view name) {
  // Text that is not valid UTF-8 is trimmed but not lower-cased, so such names still differ by
  // case.
  if (!util::is_valid_utf8(name)) return std::string(engine_util::trim_white_space(name));
  const std::string lower = util::to_lower(name);
  return std::string(engine_util::trim_white_space(lower));
}

// "entity:  Vim Editor " gives "vim editor". A bare "entity:" gives an empty name rather than
// nullopt, so it still counts as an entity tag.
std::optional<std::string> entity_name_of(std::string_view tag) {
  if (!tag.starts_with(tags::kEntityPrefix)) return std::nullopt;
  return entity_key(tag.substr(tags::kEntityPrefix.size()));
}

// Tag order matters: a memory tagged "entity:ivka" and then "entity:zed" yields only "ivka".
std::optional<std::string> first_entity_name(const MemoryNode& m) {
  for (const auto& tag : m.tags) {
    if (auto name = entity_name_of(tag)) return name;
  }
  return std::nullopt;
}

bool has_entity_tag(const MemoryNode& m) { return first_entity_name(m).has_value(); }

// Sorting brings equal ids together, which std::unique needs in order to drop them. The ascending
// order also decides edge direction in link_group.
void sort_unique(std::vector<MemoryId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// Files a memory under its first entity name only, so later entity tags do not put it into further
// groups. Keys are in entity_key form, and lookups must use that form too.
EntityMemoryMap ZorvaDb::build_entity_memory_map(const UserId& user, const AgentId& agent,
                                                 const OwnerMemories* among) const {
  EntityMemoryMap map;
  for (const auto& m : owned_entities(user, agent, among)) {
    if (auto name = first_entity_name(m)) map[*name].push_back(m.id);
  }
  return map;
}

// Unlike the map above, this reads every entity tag of a memory. The set removes duplicates and
// returns the names in byte order.
std::vector<std::string> ZorvaDb::all_entity_names(const UserId& user, const AgentId& agent,
                                                   const OwnerMemories* among) const {
  std::set<std::string> names;
  for (const auto& m : owned_entities(user, agent, among)) {
    for (const auto& tag : m.tags) {
      if (auto name = entity_name_of(tag)) names.insert(std::move(*name));
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> ZorvaDb::unresolved_entity_names(const UserId& user,
                                                          const AgentId& agent,
                                                          const OwnerMemories* among) const {
  // The names are gathered before the lock is taken, so the resolver is not held while memories
  // are read.
  const std::vector<std::string> names = all_entity_names(user, agent, among);
  std::shared_lock lock(entity_resolver_->mu);
  return entity_resolver_->value.unresolved_names(names);
}

std::vector<std::pair<std::string, std::optional<std::string>>> ZorvaDb::entity_names_with_context(
    const UserId& user, const AgentId& agent, const OwnerMemories* among) const {
  std::map<std::string, std::string> contexts;
  for (const auto& m : owned_entities(user, agent, among)) {
    auto name = first_entity_name(m);
    if (!name) continue;
    auto [it, fresh] = contexts.try_emplace(*name);
    std::string& ctx = it->second;
    // Only the first memory of a name takes this branch, even if its content is empty. Contents of
    // 100 bytes give 100, then 203, then 306 bytes, after which the snippet stops growing.
    if (fresh) {
      ctx = std::string(text::truncate_on_char_boundary(m.content, kFirstContextBytes));
    } else if (ctx.size() <= kContextGrowLimit) {
      ctx += kContextSeparator;
      ctx += text::truncate_on_char_boundary(m.content, kContextMaxBytes - ctx.size());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(contexts.size());
  for (auto& [name, ctx] : contexts) out.emplace_back(name, std::move(ctx));
  return out;
}

std::vector<MemoryNode> ZorvaDb::entity_memories() const {
  // The tag prefix picks the candidate ids, the field filter lets every record through whoever
  // owns it, and the last predicate checks the tags of the loaded node itself.
  return load_where(
      ids_with_tag_prefix(tags::kEntityPrefix), [](const RecordFields&) { return true; },
      [](const MemoryNode& m) { return has_entity_tag(m); });
}

// Expects ids sorted and distinct: each edge runs from an earlier position to a later one, and a
// repeated id would pair a memory with itself. linked counts the pairs attempted, edges the ones
// the graph gained.
void ZorvaDb::link_group(std::span<const MemoryId> ids, const std::string& label, float weight,
                         uint64_t now, EntityLinkCounts& counts) {
  // One listing per source, not per pair: a group of n memories has
  // n(n-1)/2 pairs.
  std::vector<MemoryEdge> edges;
  {
    // The graph handle is released at the end of this block, before relate_batch changes the
    // graph.
    auto graph = graph_->read_graph();
    // Written as i + 1 < size because size() - 1 would wrap around for an empty group.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      std::unordered_set<MemoryId> linked;
      for (const auto& [target, data] : graph->outgoing(ids[i])) {
        // A link under any canonical name counts, so a pair is not linked again under a second
        // one. A Related edge without such a label does not count, and the pair is still
        // attempted.
        if (data.edge_type == EdgeType::Related && data.label &&
            data.label->starts_with(kLinkLabelPrefix)) {
          linked.insert(target);
        }
      }
      for (size_t j = i + 1; j < ids.size(); ++j) {
        if (linked.contains(ids[j])) continue;
        ++counts.linked;
        MemoryEdge e = engine_util::make_edge(ids[i], ids[j], EdgeType::Related, weight, now);
        e.label = label;
        edges.push_back(std::move(e));
      }
    }
  }
  if (edges.empty()) return;
  // Only the edges the graph kept count: a failed journal append or sync
  // takes the whole batch back out.
  uint64_t gained = 0;
  // A failure is logged and not returned, so callers see it only as edges staying below linked.
  util::log_if_error(relate_batch(edges, &gained), kTarget, "entity link edges");
  counts.edges += gained;
}

// Each tag name is resolved to its canonical name, and the memories of all names that share one
// form a group. If "iv" is a known alias of "ivka", memories under either name are linked
// together.
Result<EntityLinkCounts> ZorvaDb::link_entities_for(const UserId& user, const AgentId& agent,
                                                    const OwnerMemories* among) {
  const EntityMemoryMap map = build_entity_memory_map(user, agent, among);
  std::map<std::string, std::vector<std::string>> groups;
  {
    // The shared lock covers only the resolving and is gone before any edge is written.
    std::shared_lock lock(entity_resolver_->mu);
    for (const auto& [name, ids] : map) {
      const cognitive::ResolvedEntity r = entity_resolver_->value.resolve(name);
      // Sharing a name is not enough: two memories with the same unresolved name stay unlinked.
      if (r.method == cognitive::ResolutionMethod::Unresolved) continue;
      groups[r.canonical].push_back(name);
    }
  }
  const uint64_t now = engine_util::now_us();
  EntityLinkCounts counts;
  for (const auto& [canonical, names] : groups) {
    std::vector<MemoryId> ids;
    auto add = [&](const std::string& name) {
      if (auto it = map.find(name); it != map.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
    };
    for (const auto& name : names) add(name);
    // The canonical name is often among names already, so its ids may enter twice. A single memory
    // under "zed" then gives two equal ids, passes the first size check and is stopped by the one
    // after sort_unique.
    add(canonical);
    if (ids.size() < 2) continue;
    sort_unique(ids);
    if (ids.size() < 2) continue;
    link_group(ids, std::string(kLinkLabelPrefix) + canonical, 1.0f, now, counts);
  }
  ZORVA_LOG(DEBUG, kTarget, "sync entity linking complete linked={} edges={} groups={}",
            counts.linked, counts.edges, groups.size());
  return counts;
}

Result<EntityLinkCounts> ZorvaDb::link_entities() {
  EntityLinkCounts total;
  // One pass for every owner's entity memories, not one per owner.
  for (const OwnerMemories& owner : memories_by_owner()) {
    ZORVA_ASSIGN_OR_RETURN(EntityLinkCounts c,
                           link_entities_for(owner.user, owner.agent, &owner));
    total.linked += c.linked;
    total.edges += c.edges;
  }
  return total;
}

Result<EntityLinkCounts> ZorvaDb::apply_entity_link_resolutions(
    std::span<const EntityLinkResolution> resolutions,
    std::span<const EntitySeparation> separations, const UserId& user, const AgentId& agent,
    const OwnerMemories* among) {
  const uint64_t now = engine_util::now_us();
  // Built before the lock is taken. Its keys come from tags alone, so what the resolver learns
  // below does not change them.
  const EntityMemoryMap map = build_entity_memory_map(user, agent, among);
  // Held exclusively to the end, through linking and saving, so nothing called from here may lock
  // the same mutex again.
  std::unique_lock lock(entity_resolver_->mu);
  cognitive::EntityResolver& resolver = entity_resolver_->value;
  EntityLinkCounts counts;
  for (const auto& r : resolutions) {
    // Brings the name into the form of the map's keys: " Ivka" finds the memories under "ivka" and
    // labels its edges "entity_link:ivka".
    const std::string canonical = entity_key(r.canonical);
    // An empty name would label a catch-all link; a non-finite confidence
    // makes a weight no edge may carry.
    if (canonical.empty() || !std::isfinite(r.confidence)) {
      ZORVA_LOG(DEBUG, kTarget, "entity resolution: skipped unusable group canonical={}",
                r.canonical);
      continue;
    }
    cognitive::EntityMergeGroup group{r.canonical, {}, r.confidence};
    for (const auto& alias : r.aliases) {
      // An alias equal to the canonical name after normalising is left out, so "Alpha" with
      // aliases "AL" and "alpha" teaches only "AL". The resolver learns the group even when no
      // memory carries its names.
      if (entity_key(alias) != canonical) group.aliases.push_back(alias);
    }
    resolver.learn_group(group);

    std::vector<MemoryId> ids;
    auto add = [&](const std::string& key) {
      if (auto it = map.find(key); it != map.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
    };
    add(canonical);
    for (const auto& alias : r.aliases) add(entity_key(alias));
    // An alias that normalises to the canonical name adds the same ids again, so duplicates must
    // go before pairing. With fewer than two ids link_group finds no pair and adds nothing.
    if (ids.size() >= 2) sort_unique(ids);
    link_group(ids, std::string(kLinkLabelPrefix) + canonical,
               std::clamp(r.confidence, 0.0f, 1.0f), now, counts);
    ZORVA_LOG(DEBUG, kTarget, "entity resolution: merged group canonical={} aliases={} memories={}",
              r.canonical, fmt::join(r.aliases, ", "), ids.size());
  }
  // Recorded under the same lock and before the save, so one snapshot holds both the merges and
  // the separations.
  for (const auto& s : separations) {
    resolver.mark_different(s.a, s.b);
    ZORVA_LOG(DEBUG, kTarget, "entity resolution: confirmed different a={} b={}", s.a, s.b);
  }
  const std::string dir = util::join_path(data_dir_, "cognitive");
  if (env_->dir_exists(dir) || env_->create_dirs(dir).has_value()) {
    auto saved = resolver.save(*env_, util::join_path(dir, "entities.json"));
    (void)saved.has_value();  // the snapshot is best effort; close saves it again
  }
  ZORVA_LOG(DEBUG, kTarget,
            "entity link resolutions applied linked={} edges={} groups={} separations={}",
            counts.linked, counts.edges, resolutions.size(), separations.size());
  return counts;
}

}  // namespace zorvadb
