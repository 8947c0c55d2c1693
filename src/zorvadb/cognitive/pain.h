// PainRegistry: remembered failures ("pain signals"). Each signal belongs to
// one memory and carries a description, an intensity and trigger words; a
// later conversation whose keywords touch a trigger brings the signal back
// as a caution line. In memory only: nothing is saved across restarts.
//
// Thread safety: none of its own. get_pain_for_context and
// format_pain_warnings only read; record_pain needs exclusive access (the
// engine keeps the registry behind a reader-writer lock).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorvadb/core/types.h"
#include "zorvadb/util/uuid.h"

namespace zorvadb::cognitive {

struct PainSignal {
  util::Uuid id;                      // random version-4 per recorded signal
  MemoryId memory_id;                 // the memory the pain belongs to
  std::vector<std::string> triggers;  // in the recorder's letter case
  std::string description;            // shown in the caution line
  float intensity = 0.0f;             // weights the match; shown in the line
  uint64_t created_at = 0;            // microseconds since the epoch
  float decay_rate = 0.0f;            // kept for the owner; not read here

  bool operator==(const PainSignal&) const = default;
};

class PainRegistry {
 public:
  // Empty, rendering at most max_warnings lines (the engine uses 5).
  explicit PainRegistry(uint64_t max_warnings = 5) : max_warnings_(max_warnings) {}

  // Appends the signal; no limit, no deduplication.
  void record_pain(PainSignal signal);

  // The signals that match at least one keyword, best score first. A
  // trigger matches when its lower-cased form is a substring of a
  // lower-cased keyword (only that direction); score = matched triggers /
  // triggers x intensity in f32. Equal scores keep recording order; a NaN
  // score sorts after every number. The pointers stay valid until the
  // registry changes. The cost is one hash lookup per keyword position and
  // distinct trigger length, plus the matches: it does not grow with the
  // signals that match nothing.
  std::vector<const PainSignal*> get_pain_for_context(std::span<const std::string> keywords) const;

  // One "CAUTION: {description} (pain: {intensity:.2}). Triggers: [{a, b}]"
  // line per signal for the first max_warnings signals, joined with "\n";
  // empty for an empty list.
  std::string format_pain_warnings(std::span<const PainSignal* const> signals) const;

  const std::vector<PainSignal>& signals() const { return signals_; }
  uint64_t max_warnings() const { return max_warnings_; }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<PainSignal> signals_;
  // Lower-cased trigger -> the signals holding it, once per occurrence, so a
  // signal's matched count is the number of its entries reached.
  std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>> by_trigger_;
  // The distinct lengths of the indexed triggers, ascending: a keyword is
  // probed only at these.
  std::vector<size_t> trigger_lengths_;
  // One bit per hash bucket of the distinct triggers (about eight buckets a
  // trigger): most probes are misses, and this array stays in cache where
  // the map's nodes do not.
  std::vector<uint64_t> maybe_;
  void mark_maybe(std::string_view trigger);
  bool maybe_holds(std::string_view probe) const;
  uint64_t max_warnings_;
};

}  // namespace zorvadb::cognitive
