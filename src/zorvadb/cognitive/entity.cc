/*
 * Turns a written name into a canonical one, first by exact alias lookup, then by comparing its
 * tokens with those of canonical names that have members. Groups and loaded files both feed their
 * aliases through link, the one place where member counts change. A file is decoded completely and
 * its version checked before anything is merged, so a failed load leaves the held state alone.
 * Negative pairs are kept and saved, but resolution does not consult them.
 */
#include "zorvadb/cognitive/entity.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace j = util::json;

namespace {

constexpr uint32_t kEntityVersion = 2;
constexpr std::string_view kTarget = "zorvadb_cognitive::entity";

// Cuts at white space and then at "-" and "_", so "acme-corp" gives {acme, corp} and "- _" gives
// an empty set. Case is left alone, so callers pass names that are already normalised.
std::set<std::string> tokens_of(std::string_view name) {
  const std::string valid = utf8_or_replaced(name);
  std::set<std::string> out;
  for (std::string_view word : util::split_whitespace(valid)) {
    size_t start = 0;
    // i runs one past the end so that the last token is also stored; the size test comes first and
    // keeps word[i] from being read there.
    for (size_t i = 0; i <= word.size(); ++i) {
      if (i == word.size() || word[i] == '-' || word[i] == '_') {
        // Leading, trailing and doubled separators leave empty pieces, which are dropped.
        if (i > start) out.emplace(word.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

// std::includes needs both ranges sorted alike, which the sets guarantee. An empty a is a subset
// of everything, so resolve rules out empty sets before calling.
bool is_subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// The decoded file before it is merged. Entries stay in file order, and because load never
// overwrites what is held, the first of two equal alias keys wins.
struct EntitySnapshot {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::pair<std::string, float>> confidence;
  std::vector<std::pair<std::string, std::string>> negative_pairs;
};

Result<EntitySnapshot, util::JsonError> decode_snapshot(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto f, j::ObjectFields::read(v, "struct EntitySnapshot",
                                    {"version", "aliases", "confidence", "negative_pairs"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* version, f.require("version"));
  ZORVA_ASSIGN_OR_RETURN(const auto* aliases, f.require("aliases"));
  ZORVA_ASSIGN_OR_RETURN(const auto* confidence, f.require("confidence"));
  EntitySnapshot s;
  // Only the type is checked here; load compares the number with the supported version.
  ZORVA_ASSIGN_OR_RETURN(s.version, j::get_u32(*version));
  if (aliases->kind != util::JsonKind::kObject) return Err(j::invalid_type(*aliases, "a map"));
  for (const auto& m : aliases->members) {
    ZORVA_ASSIGN_OR_RETURN(std::string canonical, j::get_string(m.value));
    s.aliases.emplace_back(m.key, std::move(canonical));
  }
  if (confidence->kind != util::JsonKind::kObject) return Err(j::invalid_type(*confidence, "a map"));
  for (const auto& m : confidence->members) {
    ZORVA_ASSIGN_OR_RETURN(float c, j::get_f32(m.value));
    s.confidence.emplace_back(m.key, c);
  }
  // Read with get instead of require because the field is optional; without it the list stays
  // empty.
  if (const auto* pairs = f.get("negative_pairs")) {
    ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*pairs));
    for (const auto& item : *items) {
      ZORVA_ASSIGN_OR_RETURN(const auto* two, j::get_array(item));
      if (two->size() != 2) {
        return Err(j::error_at(item.end, fmt::format("invalid length {}, expected a tuple of size 2",
                                                     two->size())));
      }
      ZORVA_ASSIGN_OR_RETURN(std::string a, j::get_string((*two)[0]));
      ZORVA_ASSIGN_OR_RETURN(std::string b, j::get_string((*two)[1]));
      s.negative_pairs.emplace_back(std::move(a), std::move(b));
    }
  }
  return s;
}

}  // namespace

std::string normalize_entity(std::string_view name) { return normalize_key(name); }

ResolvedEntity EntityResolver::resolve(std::string_view name) const {
  const std::string n = normalize_entity(name);
  if (auto it = aliases_.find(n); it != aliases_.end()) {
    // The confidence is stored under the alias, not under its canonical name, so two aliases of
    // one entity can differ. An alias set by link alone has none and gets 1.0.
    auto c = confidence_.find(n);
    return {it->second, c == confidence_.end() ? 1.0f : c->second, ResolutionMethod::Alias};
  }
  const std::set<std::string> mine = tokens_of(n);
  std::vector<const std::pair<const std::string, uint64_t>*> candidates;
  if (!mine.empty()) {
    for (const auto& entry : member_counts_) {
      // A canonical name that was never linked to itself reaches this loop and would match itself
      // as a rule hit. Skipping it lets it come back as Unresolved unless another name overlaps.
      if (entry.first == n) continue;
      const std::set<std::string> theirs = tokens_of(entry.first);
      // A canonical name without tokens would be a subset of every name.
      if (theirs.empty()) continue;
      if (is_subset(mine, theirs) || is_subset(theirs, mine)) candidates.push_back(&entry);
    }
  }
  if (candidates.empty()) return {n, 1.0f, ResolutionMethod::Unresolved};
  if (candidates.size() == 1) return {candidates[0]->first, 0.7f, ResolutionMethod::RuleBased};
  // The comparison puts the better candidate first, so the minimum is the winner. For "acme corp
  // inc", "acme corp" with 2 members beats "acme" with 1. The final comparison by name leaves no
  // ties, since map keys are unique.
  const auto* best = *std::min_element(candidates.begin(), candidates.end(),
                                       [](const auto* a, const auto* b) {
                                         if (a->second != b->second) return a->second > b->second;
                                         if (a->first.size() != b->first.size())
                                           return a->first.size() < b->first.size();
                                         return a->first < b->first;
                                       });
  return {best->first, 0.5f, ResolutionMethod::RuleBased};
}

void EntityResolver::link(const std::string& alias, const std::string& canonical) {
  auto [it, inserted] = aliases_.try_emplace(alias, canonical);
  if (!inserted) {
    // Returns before the counts are touched, so linking the same pair again does not count the
    // alias twice.
    if (it->second == canonical) return;
    auto old = member_counts_.find(it->second);
    // The iterator test has to come before the decrement. An entry that reaches 0 is erased
    // because resolve treats each key of this map as a known canonical name.
    if (old != member_counts_.end() && --old->second == 0) member_counts_.erase(old);
    it->second = canonical;
  }
  // A new canonical name starts at 0 through operator[] and becomes 1 below.
  uint64_t& count = member_counts_[canonical];
  count = saturating_add(count, 1);
}

void EntityResolver::learn_group(const EntityMergeGroup& group) {
  // Tested before the clamp, which would let NaN through and turn positive infinity into full
  // confidence. A non-finite value would later make save fail.
  if (!std::isfinite(group.confidence)) {
    ZORVA_LOG(DEBUG, kTarget, "skipped merge group with non-finite confidence");
    return;
  }
  const std::string c = normalize_entity(group.canonical);
  if (c.empty()) {
    ZORVA_LOG(DEBUG, kTarget, "skipped merge group with an empty canonical name");
    return;
  }
  const float confidence = std::clamp(group.confidence, 0.0f, 1.0f);
  // The canonical name is linked to itself, so its exact form resolves as Alias and it counts as
  // one of its own members: a group with two other aliases has 3.
  link(c, c);
  confidence_[c] = confidence;
  for (const auto& alias : group.aliases) {
    const std::string a = normalize_entity(alias);
    // An alias that folds onto the canonical name was already linked above.
    if (a.empty() || a == c) continue;
    link(a, c);
    confidence_[a] = confidence;
  }
}

void EntityResolver::mark_different(std::string_view a, std::string_view b) {
  std::string na = normalize_entity(a), nb = normalize_entity(b);
  // Ordering the two names makes (a, b) and (b, a) the same entry in the set.
  if (nb < na) std::swap(na, nb);
  negative_pairs_.emplace(std::move(na), std::move(nb));
}

std::vector<std::string> EntityResolver::unresolved_names(std::span<const std::string> names) const {
  std::vector<std::string> out;
  // A name placed by the token rule counts as resolved, and repeated names are reported each time.
  for (const auto& name : names)
    if (resolve(name).method == ResolutionMethod::Unresolved) out.push_back(name);
  return out;
}

util::IoResult<> EntityResolver::save(util::Env& env, const std::string& path) const {
  util::JsonWriter w;
  w.begin_object().key("version").u64(kEntityVersion).key("aliases").begin_object();
  // The maps iterate in key order, so equal state gives equal bytes and write_snapshot can leave
  // an unchanged file alone.
  for (const auto& [alias, canonical] : aliases_) w.key(alias).string(canonical);
  w.end_object().key("confidence").begin_object();
  for (const auto& [name, c] : confidence_) w.key(name).f32(c);
  w.end_object().key("negative_pairs").begin_array();
  for (const auto& [a, b] : negative_pairs_) w.begin_array().string(a).string(b).end_array();
  w.end_array().end_object();
  auto text = std::move(w).finish();
  // The chained writer calls report nothing themselves; an encoding error appears here, before any
  // file is touched.
  if (!text.has_value()) return Err(util::IoError::other(text.error()).at("cannot encode", path));
  return write_snapshot(env, path, *text);
}

util::IoResult<> EntityResolver::load(util::Env& env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(std::string text, env.read_file(path));
  auto snapshot = util::decode_json<EntitySnapshot>(text, decode_snapshot);
  if (!snapshot.has_value()) return Err(util::IoError::other(snapshot.error().to_string()).at("cannot decode", path));
  if (snapshot->version > kEntityVersion) {
    return Err(util::IoError::other(fmt::format(
        "unsupported entity snapshot version: {} (expected <= {})", snapshot->version,
        kEntityVersion)).at("cannot decode", path));
  }
  // link would redirect an alias that is already held, so those are passed over. The stored names
  // are taken as they are, without normalising them again.
  for (const auto& [alias, canonical] : snapshot->aliases)
    if (!aliases_.contains(alias)) link(alias, canonical);
  // try_emplace keeps a confidence that is already held.
  for (const auto& [name, c] : snapshot->confidence) confidence_.try_emplace(name, c);
  for (const auto& pair : snapshot->negative_pairs) negative_pairs_.insert(pair);
  return {};
}

}  // namespace zorvadb::cognitive
