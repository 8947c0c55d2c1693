// ExtractionPipeline: one conversation in, screened candidate memories and
// entities out.
//
// extract_full asks the chat model for an extraction (kExtractionSystemPrompt),
// with extraction_passes of 2 or more asks it once more for what the first
// pass missed (the verification prompt), and keeps at most max_extractions
// memories; so it makes one or two chat calls, never more. process then
// screens the memories, in order: confidence below quality_threshold ->
// rejected_quality; similar to an existing memory (cosine at or above
// deduplication_threshold) -> rejected_duplicate; a Contradiction finding of
// write-time inference -> contradictions; else accepted. Entities pass
// unscreened.
//
// Only the first chat call and its parse fail an operation. A failed or
// unreadable verification pass leaves the first pass standing, except an
// interrupted one (the caller stopped the call), which fails the operation
// with Interrupted; an embedding failure in a screen is logged and counts
// as "no duplicate, no findings".
//
// Log events, target "zorvadb_extraction::pipeline", fields as key=value:
//   ERROR "failed to parse LLM extraction response as JSON" error
//         response_preview (the candidate cut to 200 bytes)
//   ERROR "failed to deserialize extraction JSON into ExtractionResult" error
//   WARN  "verification pass failed, using first pass only: {}"
//   INFO  "verification pass found additional extractions" new_memories new_entities
//   WARN  "truncating extractions to configured maximum" extracted max
//   INFO  "extraction pipeline complete" total accepted rejected_quality
//         rejected_duplicate contradictions
//   WARN  "failed to embed memory for dedup check" error
//   DEBUG "duplicate detected" similarity threshold existing_id
//   WARN  "failed to embed memory for contradiction check" error
//
// The pipeline never touches storage, indexes or the graph: callers hand it
// the existing memories and the embedder. Every call blocks on the caller's
// thread; the pipeline holds no state of its own and may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/cognitive/write_inference.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/error.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/extraction/schema.h"

namespace zorvadb::extraction {

enum class FindingKind : uint8_t {
  Contradiction = 0,
  Obsolete = 1,
  Related = 2,
  ConfidenceUpdate = 3,
};

struct CognitiveFinding {
  std::string description;
  std::optional<MemoryId> related_memory;
  FindingKind kind = FindingKind::Related;

  bool operator==(const CognitiveFinding&) const = default;
};

struct ProcessedExtractionResult {
  // Passed every screen.
  std::vector<ExtractedMemory> accepted;
  // Confidence below quality_threshold.
  std::vector<ExtractedMemory> rejected_quality;
  // Matched an existing memory in check_duplicates.
  std::vector<ExtractedMemory> rejected_duplicate;
  // At least one Contradiction finding; all the memory's findings with it.
  std::vector<std::pair<ExtractedMemory, std::vector<CognitiveFinding>>> contradictions;
  // Every entity of the extraction.
  std::vector<ExtractedEntity> entities;

  bool operator==(const ProcessedExtractionResult&) const = default;
};

// The memory type of a model's category: full Unicode lower-casing, no
// trimming, then "fact", "entity", "decision", "preference" -> Semantic,
// "correction" -> Correction, "anti_pattern" -> AntiPattern, anything else
// -> Episodic.
MemoryType map_extraction_type_to_memory_type(std::string_view category);

// The finding of one write-inference action, none for the kinds that make
// no finding (ids in their hyphenated form):
//   FlagContradiction  Contradiction     the reason             first memory
//   MarkObsolete       Obsolete          "Memory {} may be obsolete"
//   AutoCreateEdge     Related           "Related to existing memory {target}"
//   UpdateConfidence   ConfidenceUpdate  "Confidence for {} should be updated to {:.2}"
std::optional<CognitiveFinding> finding_for_action(const cognitive::InferredAction& action);

class ExtractionPipeline {
 public:
  // Borrows provider, which must outlive the pipeline; reads
  // max_extractions, extraction_passes, quality_threshold,
  // deduplication_threshold and the two switches from config.
  ExtractionPipeline(const ExtractionProvider& provider, ExtractionConfig config)
      : provider_(&provider), config_(std::move(config)) {}

  // The tolerant reader of a model reply: white space trimmed (an empty
  // reply is an empty result); a leading "```json" / "```" fence and a
  // trailing "```" removed when the text starts with a fence; then the
  // first "{" through its matching "}" (or the end of the text) is parsed
  // and decoded, text around it ignored. No "{" at all: an empty result.
  // Fails with Parse "Failed to parse extraction JSON: {}" (the reader's or
  // the decoder's located message), logging one of the two ERROR events.
  static ExtractionOr<ExtractionResult> parse_extraction_response(std::string_view reply);

  ExtractionOr<ExtractionResult> extract_full(std::string_view conversation) const;

  ExtractionOr<ProcessedExtractionResult> process(
      std::string_view conversation, std::span<const MemoryNode> existing,
      const embedding::EmbeddingProvider& embedder) const;

  // Copies of the memories whose confidence is at least quality_threshold.
  std::vector<ExtractedMemory> filter_quality(std::span<const ExtractedMemory> memories) const;

  // True at the first existing memory whose embedding's cosine with the
  // memory's content vector reaches deduplication_threshold (0 for vectors
  // of another length). False without embedding anything when existing is
  // empty or the check is off.
  bool check_duplicates(const ExtractedMemory& memory, std::span<const MemoryNode> existing,
                        const embedding::EmbeddingProvider& embedder) const;

  // Write-time inference (default settings) of a fresh record of the
  // memory (nil agent, mapped type, content, its vector) against existing,
  // each action mapped by finding_for_action. Empty without embedding
  // anything when existing is empty or the check is off.
  std::vector<CognitiveFinding> check_contradictions(
      const ExtractedMemory& memory, std::span<const MemoryNode> existing,
      const embedding::EmbeddingProvider& embedder) const;

  const ExtractionConfig& config() const { return config_; }

 private:
  const ExtractionProvider* provider_;
  ExtractionConfig config_;
};

}  // namespace zorvadb::extraction
