// Finding memories by their tags and owners without reading the others: the
// tag index names the tagged ones, the record cache's fields tell their
// owners, and only the records that can qualify are loaded.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "zorvadb/core/tags.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/index/manager.h"

namespace zorvadb {

namespace {
// Fields looked up in the record cache per hold of its lock, so a long list
// does not keep every other cache user waiting.
constexpr size_t kFieldBlock = 256;

bool has_tag_prefix(const MemoryNode& m, std::string_view prefix) {
  return std::any_of(m.tags.begin(), m.tags.end(),
                     [&](const std::string& t) { return t.starts_with(prefix); });
}
}  // namespace

std::vector<MemoryId> ZorvaDb::stored_only(std::vector<MemoryId> ids) const {
  // The tag index may still list a memory whose forget is under way (the
  // page map loses it first).
  std::shared_lock lock(page_map_mu_);
  std::erase_if(ids, [&](const MemoryId& id) { return !page_map_.contains(id); });
  return ids;
}

std::vector<MemoryId> ZorvaDb::ids_with_tag_prefix(std::string_view prefix) const {
  return stored_only(index_manager_->bitmap().query_tag_prefix(prefix));
}

std::vector<MemoryId> ZorvaDb::ids_with_tag(std::string_view tag) const {
  return stored_only(index_manager_->bitmap().query_tag(tag));
}

std::vector<MemoryId> ZorvaDb::ids_with_any_tag(std::span<const std::string> tags) const {
  return stored_only(index_manager_->bitmap().query_tags_or(tags));
}

std::vector<MemoryNode> ZorvaDb::load_where(
    std::span<const MemoryId> ids, const std::function<bool(const RecordFields&)>& keep_fields,
    const std::function<bool(const MemoryNode&)>& keep, size_t limit) const {
  std::vector<MemoryNode> out;
  // Pages are looked up a block at a time, so a limited load stops after
  // the block that fills it instead of mapping every id first.
  std::vector<std::pair<MemoryId, PageId>> part;
  part.reserve(std::min(kFieldBlock, ids.size()));
  std::vector<uint8_t> ruled_out(std::min(kFieldBlock, ids.size()));
  for (size_t start = 0; start < ids.size() && out.size() < limit; start += kFieldBlock) {
    part.clear();
    {
      std::shared_lock lock(page_map_mu_);
      for (const MemoryId& id : ids.subspan(start, std::min(kFieldBlock, ids.size() - start))) {
        if (auto it = page_map_.find(id); it != page_map_.end()) part.emplace_back(id, it->second);
      }
    }
    records_.with_fields_each(part, [&](size_t k, const RecordFields* f) {
      ruled_out[k] = f != nullptr && !keep_fields(*f);
    });
    for (size_t k = 0; k < part.size() && out.size() < limit; ++k) {
      if (ruled_out[k]) continue;
      // The fields may have changed since; the record decides.
      auto m = load_checked(part[k].first, part[k].second);
      if (m.has_value() && keep(*m)) out.push_back(std::move(*m));
    }
  }
  return out;
}

std::vector<MemoryNode> ZorvaDb::load_owned(std::span<const MemoryId> ids, const UserId& user,
                                            const AgentId& agent) const {
  return load_where(
      ids, [&](const RecordFields& f) { return f.user_id == user && f.agent_id == agent; },
      [&](const MemoryNode& m) { return m.user_id == user && m.agent_id == agent; });
}

std::vector<MemoryNode> ZorvaDb::owned_tagged(const UserId& user, const AgentId& agent,
                                              const std::vector<MemoryId>* among,
                                              std::string_view tag, bool prefix) const {
  std::vector<MemoryId> found;
  if (among == nullptr) found = prefix ? ids_with_tag_prefix(tag) : ids_with_tag(tag);
  const std::vector<MemoryId>& ids = among != nullptr ? *among : found;
  return load_where(
      ids, [&](const RecordFields& f) { return f.user_id == user && f.agent_id == agent; },
      [&](const MemoryNode& m) {
        // A listed memory may have lost the tag since it was listed.
        return m.user_id == user && m.agent_id == agent &&
               (prefix ? has_tag_prefix(m, tag) : has_tag(m, tag));
      });
}

std::vector<MemoryNode> ZorvaDb::owned_entities(const UserId& user, const AgentId& agent,
                                                const OwnerMemories* among) const {
  return owned_tagged(user, agent, among != nullptr ? &among->entities : nullptr,
                      tags::kEntityPrefix, /*prefix=*/true);
}

std::vector<MemoryNode> ZorvaDb::owned_summaries(const UserId& user, const AgentId& agent,
                                                 const OwnerMemories* among) const {
  return owned_tagged(user, agent, among != nullptr ? &among->summaries : nullptr,
                      tags::kCommunitySummary, /*prefix=*/false);
}

std::optional<MemoryNode> ZorvaDb::find_owned_tagged(const UserId& user, const AgentId& agent,
                                                     std::string_view tag) const {
  const std::vector<MemoryId> ids = ids_with_tag(tag);
  auto found = load_where(
      ids, [&](const RecordFields& f) { return f.user_id == user && f.agent_id == agent; },
      [&](const MemoryNode& m) {
        return m.user_id == user && m.agent_id == agent && has_tag(m, tag);
      },
      /*limit=*/1);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace zorvadb
