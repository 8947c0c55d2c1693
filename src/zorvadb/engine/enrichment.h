// The enrichment run: for every owner (user, agent) of stored memories, in
// this order,
//   1. batch extraction: the owner's enrichment candidates go to the chat
//      model ten at a time; what it extracts is stored tagged
//      "source:enrichment" and linked back to the memories it came from;
//   2. rule-based entity linking, then (with a judge) LLM entity resolution
//      whose merge groups are applied to the resolver and the graph;
//   3. (with a judge) one summary per community of entity memories;
//   4. (with a judge) the owner's profile, a standing "scope:always" memory.
// A failing step is logged and passed over; the counts of what was done
// come back in an EnrichmentResult. Only a run whose every chat request
// failed (a wrong key, an unreachable service) fails as a whole, so its
// candidates stay candidates for the next run.
//
// Each memory is taken up once: a run moves the engine's enrichment mark
// to the newest created_at it took up, so the next run's candidates are the
// memories created after it. A batch that could not be extracted or
// stored, and the candidates of owners a stopped run never reached, hold
// the mark below them, so they (and whatever comes after them) are sent
// again next time; a stopped run, like one whose every request failed,
// does not move the mark. The owners and every memory the phases read are found
// in one pass at the start (ZorvaDb::memories_by_owner); what a phase
// stores for the owner is added for the later phases.
//
// Log events, target "zorvadb::enrichment", fields as key=value; among them
//   INFO  "starting sleeptime enrichment for owner" user agent candidates
//   ERROR "enrichment: failed to create HTTP provider" error
//   ERROR "enrichment: extraction failed" batch error
//   INFO  "sleeptime enrichment complete" stored edges entities sync_linked
//         llm_linked duplicates_skipped contradictions communities
//         user_model skip_extraction
//   ERROR "sleeptime enrichment failed: every chat request failed" requests
//         error
//
// Concurrency: the run blocks on the caller's thread, sends one chat request
// at a time and holds no engine lock across a request; every engine
// operation it calls takes and releases its own locks, so other threads may
// store, recall and forget meanwhile. A later phase sees what earlier ones
// stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvadb/cognitive/entity.h"
#include "zorvadb/cognitive/llm.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/error.h"
#include "zorvadb/util/result.h"

namespace zorvadb::enrichment {

// Counts of one run; every field starts at 0 and only grows.
struct EnrichmentResult {
  // Memories stored by phase 1.
  uint64_t memories_stored = 0;
  // Derived edges of phase 1 plus the edges of rule-based and LLM linking.
  uint64_t edges_created = 0;
  // Entity memories built in phase 1 (counted before they are stored).
  uint64_t entities_extracted = 0;
  // Extracted memories the pipeline rejected as duplicates.
  uint64_t duplicates_skipped = 0;
  // Extracted memories on the pipeline's contradiction list (stored too).
  uint64_t contradictions_found = 0;
  // linked of rule-based linking.
  uint64_t sync_linked = 0;
  // linked of the applied LLM resolutions.
  uint64_t llm_linked = 0;
  // Community summaries stored in phase 3.
  uint64_t communities_created = 0;
  // True once any owner's profile was stored in phase 4.
  bool user_model_updated = false;

  bool operator==(const EnrichmentResult&) const = default;
};

// The failure of a whole run: the error of its first chat request, as the
// extraction pipeline or the judge reported it.
struct EnrichmentError {
  std::variant<extraction::ExtractionError, cognitive::LlmJudgeError> cause;
  // The cause's display text.
  std::string to_string() const;
};

// The chat requests of a run: how many were made, how many failed and the
// first failure; and whether one was interrupted (the caller stopped the
// call: no failure of the service, and the end of the run).
struct ChatTally {
  uint64_t made = 0;
  uint64_t failed = 0;
  std::optional<EnrichmentError> first_error;
  std::optional<EnrichmentError> interruption;

  void succeeded() { ++made; }
  template <class E>
  void failure(const E& e) {
    if (e.interrupted()) {
      if (!interruption) interruption = EnrichmentError{e};
      return;
    }
    ++made;
    ++failed;
    if (!first_error) first_error = EnrichmentError{e};
  }
  bool all_failed() const { return made > 0 && failed == made; }
  bool stopped() const { return interruption.has_value(); }
};

// Runs the four phases for every owner (phases 2b to 4 only with llm), then
// records current_turn as the last enrichment turn and advances the
// enrichment mark (a failure to write it is logged). config builds one chat
// client per owner with candidates (its quality threshold replaced by the
// engine's enrichment_quality_threshold for the pipeline); embedder embeds
// what phase 1 extracts. A client that cannot be built ends the run at once
// (the turn is still recorded). Fails only when requests were made and all
// of them failed: the first one's error, and the turn is not recorded; or
// when a request was interrupted (the caller stopped the call): the run
// ends there with that error, no later phase or owner runs, the turn is
// not recorded, and what earlier batches stored stays.
Result<EnrichmentResult, EnrichmentError> run_enrichment(
    ZorvaDb& engine, extraction::ExtractionConfig config,
    const embedding::EmbeddingProvider& embedder, cognitive::LlmJudge* llm,
    uint64_t current_turn, bool skip_extraction);

// The memories cut into consecutive chunks of size (the last one shorter),
// copies, in order. Precondition: size > 0.
std::vector<std::vector<MemoryNode>> batch_conversations(std::span<const MemoryNode> memories,
                                                         size_t size);

// Merges groups that share a name (compared lower-cased) by union-find. A
// merged group's names are every canonical name and alias of its members
// (compared exactly); its canonical name and confidence are those of the
// most confident member (the first on a tie), or of the first member with
// confidence 0 when none is above 0; the other names are its aliases.
// Group and alias order is not defined.
std::vector<cognitive::EntityMergeGroup> consolidate_merge_groups(
    std::span<const cognitive::EntityMergeGroup> groups);

// Phase 2b for one owner: every entity name with its context sent to the
// judge in chunks of 50 (sorted by name), when some name is unresolved; the
// merged groups applied. Returns (linked, edges).
// The owner's memories are read as the engine's per-owner reads take them
// (from `among` alone when given).
std::pair<uint64_t, uint64_t> run_llm_entity_linking(ZorvaDb& engine, cognitive::LlmJudge& llm,
                                                     const UserId& user, const AgentId& agent,
                                                     ChatTally& tally,
                                                     const OwnerMemories* among = nullptr);
// Phase 3 for one owner: a summary for each community not yet summarised.
// Returns the number stored; a new summary's id is added to `among`.
uint64_t run_community_detection(ZorvaDb& engine, cognitive::LlmJudge& llm, const UserId& user,
                                 const AgentId& agent, ChatTally& tally,
                                 OwnerMemories* among = nullptr);
// Phase 4 for one owner: the profile from at least 3 facts or a summary.
// Returns whether it was stored.
bool run_user_model(ZorvaDb& engine, cognitive::LlmJudge& llm, const UserId& user,
                    const AgentId& agent, ChatTally& tally,
                    const OwnerMemories* among = nullptr);

}  // namespace zorvadb::enrichment
