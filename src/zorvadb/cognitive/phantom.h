// PhantomTracker: knowledge gaps ("phantoms") in conversation text, names
// the text mentions that the memories at hand say nothing about. Detection
// is lexical: quoted spans, runs of capitalised words and technical-looking
// tokens are proposed, filtered by an entity-likeness test and the caller's
// known names, and deduplicated without regard to letter case. Names
// registered with register_entity are found by substring ahead of the
// heuristics. Nothing is saved to disk.
//
// Thread safety: none of its own; detect_gaps changes the tracker (the
// engine calls it under its write lock).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/uuid.h"

namespace zorvadb::cognitive {

struct PhantomConfig {
  // A single capitalised word whose lower-case form is here is never
  // proposed. Defaults: 62 common English function words.
  std::set<std::string> stop_words = default_stop_words();
  // Minimum byte length of a word not starting with a capital before it can
  // count as a technical token.
  uint64_t min_term_length = 3;
  // When false, detect_gaps proposes nothing heuristically.
  bool enable_heuristics = true;

  static std::set<std::string> default_stop_words();
};

enum class PhantomPriority : uint8_t { Low, Medium, High };

struct PhantomMemory {
  std::string entity;           // as found in the text, after trimming
  std::string gap_description;  // "No stored knowledge about '{entity}'"
  util::Uuid id;                // random version-4 per phantom
  uint64_t detected_at = 0;     // one clock read per detect_gaps call
  uint64_t turn = 0;
  bool resolved = false;
  PhantomPriority priority = PhantomPriority::Low;

  bool operator==(const PhantomMemory&) const = default;
};

// The entity-likeness test: after trimming white space and then trailing
// . , ! ? ; : characters, at least 2 alphabetic characters, at most 40
// characters, no "=", none of ". " ", " "; " ": "; several words pass, a
// single word passes unless it starts with a lower-case letter.
bool is_entity_like(std::string_view span);

class PhantomTracker {
 public:
  explicit PhantomTracker(PhantomConfig config = {});

  // The gaps found in text, in finding order; copies are appended to
  // phantoms(). known_names are compared lower-cased and whole; turn is
  // stored in each phantom. Never fails.
  std::vector<PhantomMemory> detect_gaps(std::string_view text,
                                         std::span<const std::string> known_names, uint64_t turn);

  // Registers a name that detection finds by (lower-cased) substring, ahead
  // of the heuristics and without the entity-likeness test, with priority
  // Medium for one word and High for several. Names that normalise to
  // nothing are ignored.
  void register_entity(std::string_view name);

  const std::vector<PhantomMemory>& phantoms() const { return phantoms_; }
  const PhantomConfig& config() const { return config_; }
  const std::set<std::string>& registry() const { return registry_; }

 private:
  std::vector<PhantomMemory> phantoms_;
  PhantomConfig config_;
  std::set<std::string> registry_;  // lower-cased registered names
};

}  // namespace zorvadb::cognitive
