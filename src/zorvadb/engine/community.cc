// Community summaries and the user profile: the owner's entity memories
// grouped by entity type, the facts a profile is written from, and the
// storing of one summary per (owner, category) and one profile per owner,
// created once and rewritten in place afterwards.
#include <algorithm>

#include <fmt/format.h>

#include "zorvadb/core/tags.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

namespace {

constexpr const char* kTarget = "zorvadb";
// Entities without a type tag share this group with those whose type is literally "general".
constexpr std::string_view kDefaultCategory = "general";
// Counted in characters, like kFactChars: 200 of them can take up to 800 bytes of UTF-8.
constexpr size_t kDescriptionChars = 200;
constexpr size_t kFactChars = 300;
constexpr size_t kMaxFacts = 100;
// A category with a single entity is dropped from the map.
constexpr size_t kMinCommunitySize = 2;
constexpr float kSummaryConfidence = 0.7f;
constexpr float kProfileConfidence = 0.8f;
constexpr float kMemberEdgeWeight = 0.8f;

// The rest of the first tag with the prefix.
std::optional<std::string_view> first_with_prefix(const MemoryNode& m, std::string_view prefix) {
  // The returned view points into m's tags and is valid only while m lives unchanged. A tag equal
  // to the prefix gives an empty rest, not nullopt.
  for (const auto& tag : m.tags) {
    if (tag.starts_with(prefix)) return std::string_view(tag).substr(prefix.size());
  }
  return std::nullopt;
}

// The first n characters (code points, not bytes) of the text.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls at the
    // start of character n + 1 and splits none. For "aéb" and n = 2 the count reaches 2 at the
    // lead byte of "é", and the cut comes at "b", after three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Text that is not valid UTF-8 comes back unchanged, so it matches only byte for byte.
std::string lower(std::string_view s) {
  return util::is_valid_utf8(s) ? util::to_lower(s) : std::string(s);
}

}  // namespace

CommunityMap ZorvaDb::entity_communities(const UserId& user, const AgentId& agent,
                                         const OwnerMemories* among) const {
  CommunityMap map;
  for (const auto& m : owned_entities(user, agent, among)) {
    // Keeps a summary from being counted as a member of a group.
    if (has_tag(m, tags::kCommunitySummary)) continue;
    auto name = first_with_prefix(m, tags::kEntityPrefix);
    if (!name) continue;
    auto type = first_with_prefix(m, tags::kEntityTypePrefix);
    // Lower-cased, so types "Person" and "person" fall into one category.
    const std::string category = type ? lower(*type) : std::string(kDefaultCategory);
    map[category].emplace_back(std::string(*name),
                               std::string(first_chars(m.content, kDescriptionChars)));
  }
  // Only after the full pass is a group's size known, so small groups cannot be dropped any
  // earlier.
  std::erase_if(map, [](const auto& entry) { return entry.second.size() < kMinCommunitySize; });
  return map;
}

std::vector<MemoryNode> ZorvaDb::community_summaries(const UserId& user, const AgentId& agent,
                                                     const OwnerMemories* among) const {
  return owned_summaries(user, agent, among);
}

// Candidate ids come from among when the caller has already collected them, otherwise from a scan
// over all owners. Both ways then pass through the same load and the same tests.
std::vector<std::string> ZorvaDb::profile_facts(const UserId& user, const AgentId& agent,
                                                const OwnerMemories* among) const {
  auto source_type = [](MemoryType t) {
    return t == MemoryType::Semantic || t == MemoryType::Procedural;
  };
  std::vector<MemoryId> found;
  if (among == nullptr) {
    // No index knows types: one pass over the fields, reading only the
    // records that can give a fact.
    scan_owners([&](const MemoryId& id, const UserId& u, const AgentId& a, MemoryType type,
                    uint64_t) {
      if (u == user && a == agent && source_type(type)) found.push_back(id);
    });
  }
  const std::vector<MemoryId>& ids = among != nullptr ? among->facts : found;
  // The first test sees only a record's fields; the second sees the whole memory and adds the
  // confidence, summary and entity conditions. Both repeat owner and type, so ids taken from among
  // are checked as well. A confidence of exactly 0.5 is enough.
  const auto sources = load_where(
      ids,
      [&](const RecordFields& f) {
        return f.user_id == user && f.agent_id == agent && source_type(f.memory_type);
      },
      [&](const MemoryNode& m) {
        return m.user_id == user && m.agent_id == agent && source_type(m.memory_type) &&
               m.confidence >= 0.5f && !has_tag(m, tags::kCommunitySummary) &&
               !first_with_prefix(m, tags::kEntityPrefix);
      },
      kMaxFacts);
  std::vector<std::string> facts;
  facts.reserve(sources.size());
  for (const auto& m : sources) facts.emplace_back(first_chars(m.content, kFactChars));
  return facts;
}

// Rewrites the owner's memory that carries this category's tag, or creates it, then links the
// members to it. An empty optional means the store wrote no new memory, and then no edges are
// made. If linking fails, the error is returned although the summary is already written.
Result<std::optional<MemoryId>> ZorvaDb::store_community_summary(
    std::string_view category, std::string_view summary, std::span<const std::string> members,
    const UserId& user, const AgentId& agent, const OwnerMemories* among) {
  if (category.empty()) {
    return Err(ZorvaError::Storage("community category cannot be empty"));
  }
  const std::string community_tag = fmt::format("{}{}", tags::kCommunityPrefix, category);
  const uint64_t now = engine_util::now_us();
  // Embedded before the find-or-create lock: no provider call under it.
  auto embedded = embed_text(summary);
  std::optional<std::vector<float>> vector;
  // A failed embedding does not stop the call: a rewrite then leaves the stored vector as it is,
  // and a new memory starts with an empty one.
  if (embedded.has_value()) vector = std::move(*embedded);

  MemoryId summary_id;
  {
    // Held across lookup and write, since two calls for the same category could otherwise both
    // find nothing and create two summaries. It is released before the edges are made.
    std::lock_guard lock(find_or_create_mu_);
    if (auto existing = find_owned_tagged(user, agent, community_tag)) {
      // The memory keeps its id, tags and confidence, so edges that already point from it stay
      // attached.
      ZORVA_TRY(modify_memory(existing->id, [&](MemoryNode& m) -> Result<> {
        m.content = std::string(summary);
        if (vector) m.embedding = *vector;
        engine_util::fit_content_logged(m, "community summary");
        return {};
      }));
      summary_id = existing->id;
    } else {
      MemoryNode node = MemoryNode::create(agent, MemoryType::Semantic, std::string(summary),
                                           vector.value_or(std::vector<float>{}));
      node.user_id = user;
      // community_tag is what the lookup above finds on the next call; kCommunitySummary is what
      // entity_communities and profile_facts use to leave summaries out.
      node.tags = {std::string(tags::kCommunitySummary), community_tag, std::string(tags::kSourceEnrichment)};
      node.confidence = kSummaryConfidence;
      engine_util::fit_content_logged(node, "community summary");
      ZORVA_ASSIGN_OR_RETURN(StoreOutcome outcome, store_reporting(std::move(node)));
      // Returns before the linking step, because there is no new summary for the edges to start
      // from.
      if (!outcome.written) return std::optional<MemoryId>();
      summary_id = outcome.id;
    }
  }

  const EntityMemoryMap map = build_entity_memory_map(user, agent, among);
  const std::string label = fmt::format("community_member:{}", category);
  for (const auto& name : members) {
    auto it = map.find(lower(name));
    // A member name without an entity memory is passed over, not treated as an error. A name with
    // several memories gets one edge to each.
    if (it == map.end()) continue;
    for (const MemoryId& member : it->second) {
      MemoryEdge e = engine_util::make_edge(summary_id, member, EdgeType::Derived,
                                            kMemberEdgeWeight, now);
      e.label = label;
      ZORVA_TRY(relate(e));
    }
  }
  return std::optional<MemoryId>(summary_id);
}

// Gives true when the profile was rewritten or newly stored, and false when the store did not
// write the new one.
Result<bool> ZorvaDb::store_user_profile(std::string_view profile, const UserId& user,
                                         const AgentId& agent) {
  // Embedded before the lock is taken, as for community summaries; a failure again leaves vector
  // unset.
  auto embedded = embed_text(profile);
  std::optional<std::vector<float>> vector;
  if (embedded.has_value()) vector = std::move(*embedded);

  // Held to the end of the function, so lookup and creation act as one step and an owner does not
  // get two profiles from concurrent calls.
  std::lock_guard lock(find_or_create_mu_);
  if (auto existing = find_owned_tagged(user, agent, tags::kUserProfile)) {
    const uint64_t now = engine_util::now_us();
    ZORVA_TRY(modify_memory(existing->id, [&](MemoryNode& m) -> Result<> {
      m.content = std::string(profile);
      // Unlike a community summary, a rewritten profile takes the time of the rewrite as its
      // creation time.
      m.created_at = now;
      if (vector) m.embedding = *vector;
      engine_util::fit_content_logged(m, "user profile");
      return {};
    }));
    return true;
  }
  MemoryNode node = MemoryNode::create(agent, MemoryType::Semantic, std::string(profile),
                                       vector.value_or(std::vector<float>{}));
  node.user_id = user;
  // kUserProfile is the tag the lookup above searches for, so a profile stored without it would
  // never be found and rewritten.
  node.tags = {std::string(tags::kUserProfile), std::string(tags::kScopeAlways),
               std::string(tags::kSourceEnrichment)};
  node.confidence = kProfileConfidence;
  engine_util::fit_content_logged(node, "user profile");
  // Copied now because node is moved from on the next line, and the log message still needs the
  // id.
  const MemoryId id = node.id;
  ZORVA_ASSIGN_OR_RETURN(StoreOutcome outcome, store_reporting(std::move(node)));
  // Not an error: outcome.id names the memory the profile repeats, and the caller learns of it
  // through the false result.
  if (!outcome.written) {
    ZORVA_LOG(DEBUG, kTarget, "user profile {} repeats standing rule {}", id, outcome.id);
  }
  return outcome.written;
}

}  // namespace zorvadb
