// CognitiveConfig: the settings record of one engine handle.
//
// Thresholds, sizes, intervals and switches of deduplication on store,
// recall, decay, the cognitive services and enrichment. The handle copies
// the record at open and never changes its copy; nothing here is persisted.
// Fields that configure a component (stream, decay, trajectory_max_turns,
// speculative_*, pain_max_warnings, phantom, write_inference) take effect
// through the component as built at open; the others are read each time the
// operation that uses them runs.
#pragma once

#include <cstdint>

#include "zorvadb/cognitive/phantom.h"
#include "zorvadb/cognitive/stream.h"
#include "zorvadb/cognitive/write_inference.h"

namespace zorvadb {

// Salience decay settings, copied into the handle's DecayEngine at open.
struct DecaySettings {
  // Time for an unused memory's salience to halve. Default 7 days.
  uint64_t half_life_us = 604800000000ULL;
  // Lowest decayed salience. Default 0.01.
  float min = 0.01f;
  // Weight of ln(1 + access count). Default 0.1.
  float access_boost = 0.1f;
  // Highest decayed salience. Default 1.0.
  float max = 1.0f;

  bool operator==(const DecaySettings&) const = default;
};

struct CognitiveConfig {
  // The cognition stream. Default: buffer 1000, thresholds 0.5 and 0.8.
  cognitive::StreamConfig stream;
  DecaySettings decay;
  // Turns the trajectory tracker keeps. Default 100.
  uint64_t trajectory_max_turns = 100;
  // Capacity of the speculative cache. Default 32.
  uint64_t speculative_max_entries = 32;
  // Over-fetch factor of recall when a reranker or MMR selection runs
  // (max(this, 1) is used); otherwise recall fetches k * 3. Default 4.
  uint64_t recall_overfetch = 4;
  // max_warnings of the pain registry. Default 5.
  uint64_t pain_max_warnings = 5;
  cognitive::PhantomConfig phantom;
  // Turns past the last enrichment that mark enrichment pending (0: never).
  // Default 50.
  uint64_t enrichment_interval_turns = 50;
  // Extraction quality threshold of the enrichment run. Default 0.6.
  float enrichment_quality_threshold = 0.6f;
  // Upper bound of the confidence of enrichment memories. Default 0.7.
  float enrichment_max_confidence = 0.7f;
  // Switches the per-turn enrichment trigger on. Default off.
  bool enrichment_auto_trigger = false;
  // Write-time inference settings. Default: the component's own defaults
  // (frame token difference 4, thresholds 0.85, 0.6, 0.85, 0.5, 0.5, 0.1,
  // 0.5, 0.6, frame detection on).
  cognitive::WriteInferenceConfig write_inference;
  // Keyword-overlap threshold of the speculative cache. Default 0.5.
  float speculative_keyword_threshold = 0.5f;
  // Embedding-similarity threshold of the speculative cache. Default 0.4.
  float speculative_embedding_threshold = 0.4f;
  // A recalled memory tagged for another project is scored * (1 - this).
  // Default 0.5.
  float project_scope_penalty = 0.5f;
  // MMR trade-off; selection runs only when below 1.0. Default 1.0 (off).
  float mmr_lambda = 1.0f;
  // Score added by ZQL's entity boost. Default 0.15.
  float entity_boost = 0.15f;
  // Cosine at or above which a new standing rule repeats one of the same
  // owner. Default 0.95.
  float standing_rule_dedup_threshold = 0.95f;
  // Cosine part of the paraphrase test on store. Default 0.97.
  float paraphrase_cosine_threshold = 0.97f;
  // Token-set Jaccard part of the paraphrase test. Default 0.85.
  float paraphrase_jaccard_threshold = 0.85f;
  // store and store_batch run write-time inference. Default on.
  bool write_inference_on_store = true;
  // Recall blends decayed salience into scores. Default on.
  bool decay_in_recall = true;
  // The turn pipeline looks for knowledge gaps. Default on.
  bool phantom_detection = true;
  // The turn pipeline uses the speculative cache. Default on.
  bool speculative_cache = true;
  // Maintenance applies the archival rule. Default on.
  bool archival_enabled = true;
  // ZQL recall applies the entity boost. Default off.
  bool entity_boost_enabled = false;
  // Standing-rule deduplication on store. Default on.
  bool standing_rule_dedup = true;
  // Paraphrase deduplication on store. Default on.
  bool paraphrase_dedup = true;

  // The values every database is opened with (those above).
  static CognitiveConfig defaults() { return CognitiveConfig{}; }
};

}  // namespace zorvadb
