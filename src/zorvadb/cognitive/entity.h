// EntityResolver: maps the written forms of an entity name to one canonical
// name. It learns alias groups (merge groups from the LLM entity
// resolution), resolves a name by its learned aliases, falls back to a
// token-overlap rule against the known canonical names, and reports names it
// cannot place.
//
// entities.json (compact JSON, written by save):
//   {"version":2,
//    "aliases":{"<alias>":"<canonical>",...},
//    "confidence":{"<name>":<f32>,...},
//    "negative_pairs":[["<a>","<b>"],...]}
// "version", "aliases" and "confidence" are required when read,
// "negative_pairs" may be left out; unknown keys are ignored, a repeated
// top-level key fails. Versions 0 to 2 are read. What is read is merged:
// aliases not yet held are linked as stored (member counts are rebuilt from
// them, never read), confidences are taken for names without one, pairs are
// added. Keys and pairs are written in byte order.
//
// Thread safety: none of its own; learning, marking and loading need
// exclusive access, resolution and saving only read.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/util/env.h"

namespace zorvadb::cognitive {

// One group of names that denote the same entity.
struct EntityMergeGroup {
  std::string canonical;
  std::vector<std::string> aliases;
  float confidence = 0.0f;
  bool operator==(const EntityMergeGroup&) const = default;
};

enum class ResolutionMethod : uint8_t { Alias, RuleBased, Unresolved };

struct ResolvedEntity {
  std::string canonical;
  float confidence = 1.0f;
  ResolutionMethod method = ResolutionMethod::Unresolved;
  bool operator==(const ResolvedEntity&) const = default;
};

// The name split at white space, each word lower-cased, joined with one
// blank.
std::string normalize_entity(std::string_view name);

class EntityResolver {
 public:
  EntityResolver() = default;

  // A learned alias gives its canonical name (confidence as learned, 1.0
  // when none, Alias). Otherwise the token rule: canonical names whose token
  // set (split at white space, "-" and "_") contains or is contained in the
  // name's give 0.7 when there is one, 0.5 for the best of several (most
  // members, then shortest, then byte-wise smallest), RuleBased. Otherwise
  // the normalised name itself, 1.0, Unresolved.
  ResolvedEntity resolve(std::string_view name) const;

  // Points alias at canonical (both as given), keeping member counts right.
  void link(const std::string& alias, const std::string& canonical);

  // Learns a group under normalised names. The group is skipped when its
  // confidence is not finite or its canonical name normalises to nothing;
  // otherwise the confidence is clamped to [0, 1] and aliases that
  // normalise to nothing are skipped, so one bad reply can neither make a
  // catch-all entity nor an entity the snapshot cannot store.
  void learn_group(const EntityMergeGroup& group);

  // Records that two names (normalised) denote different entities.
  void mark_different(std::string_view a, std::string_view b);

  // The names, as given and in input order, that resolve as Unresolved.
  std::vector<std::string> unresolved_names(std::span<const std::string> names) const;

  // Through "<stem>.tmp" and a rename, unsynced. Invalid data when a text
  // is not UTF-8 or a confidence not finite; the write or rename error
  // otherwise.
  util::IoResult<> save(util::Env& env, const std::string& path) const;
  // Read errors as they are; a parse error or a version above 2 is invalid
  // data ("unsupported entity snapshot version: 3 (expected <= 2)") and
  // changes nothing.
  util::IoResult<> load(util::Env& env, const std::string& path);

  const std::map<std::string, std::string>& aliases() const { return aliases_; }
  const std::map<std::string, float>& confidence() const { return confidence_; }
  const std::set<std::pair<std::string, std::string>>& negative_pairs() const {
    return negative_pairs_;
  }
  const std::map<std::string, uint64_t>& member_counts() const { return member_counts_; }

  bool operator==(const EntityResolver&) const = default;

 private:
  std::map<std::string, std::string> aliases_;
  std::map<std::string, float> confidence_;
  std::set<std::pair<std::string, std::string>> negative_pairs_;
  std::map<std::string, uint64_t> member_counts_;
};

}  // namespace zorvadb::cognitive
