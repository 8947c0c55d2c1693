/*
 * Turns a chat model's free-form reply into typed memories and entities, then sorts the memories
 * by confidence, similarity and conflict with what is already stored. Data flows from the
 * provider's reply text through a brace-matched JSON candidate and a parsed tree to an
 * ExtractionResult, which process moves piece by piece into its output lists. Errors from the
 * first pass travel up unchanged, while later trouble is mostly logged and absorbed. The methods
 * are const and keep their working data in locals, so one call leaves nothing behind for the next.
 */
#include "zorvadb/extraction/pipeline.h"

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/cognitive/llm.h"
#include "zorvadb/core/text.h"
#include "zorvadb/extraction/prompts.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::extraction {

namespace {

// Part of the observable log format: the tests match this target together with the message text.
constexpr std::string_view kTarget = "zorvadb_extraction::pipeline";
// An upper bound in bytes, not characters; the preview may come out shorter so that a multi-byte
// character is not split.
constexpr size_t kResponsePreviewBytes = 200;

// Removes the prefix as often as it repeats. The prefix must not be empty, since an empty one
// matches forever and the loop would not end.
std::string_view strip_leading(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_trailing(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Shared by the reader and the decoder stage, so callers see one message form and tell the stages
// apart by the log event.
ExtractionError parse_failure(const util::JsonError& e) {
  return ExtractionError::Parse(fmt::format("Failed to parse extraction JSON: {}", e.to_string()));
}

}  // namespace

MemoryType map_extraction_type_to_memory_type(std::string_view category) {
  // Lower-casing once up front makes the comparisons below case-insensitive; spaces and hyphens
  // stay, so " fact" and "anti-pattern" match nothing.
  const std::string lower = util::to_lower(category);
  if (lower == "fact" || lower == "entity" || lower == "decision" || lower == "preference")
    return MemoryType::Semantic;
  if (lower == "correction") return MemoryType::Correction;
  if (lower == "anti_pattern") return MemoryType::AntiPattern;
  // An unknown category is no error: the model may invent one, and the memory is still usable as
  // Episodic.
  return MemoryType::Episodic;
}

// The variant holds one alternative at a time, so the order of these tests does not affect the
// result.
std::optional<CognitiveFinding> finding_for_action(const cognitive::InferredAction& action) {
  using A = cognitive::InferredAction;
  if (const auto* a = std::get_if<A::FlagContradiction>(&action.value))
    return CognitiveFinding{a->reason, a->memory_a, FindingKind::Contradiction};
  if (const auto* a = std::get_if<A::MarkObsolete>(&action.value))
    return CognitiveFinding{fmt::format("Memory {} may be obsolete", a->memory), a->memory,
                            FindingKind::Obsolete};
  if (const auto* a = std::get_if<A::AutoCreateEdge>(&action.value))
    return CognitiveFinding{fmt::format("Related to existing memory {}", a->target), a->target,
                            FindingKind::Related};
  if (const auto* a = std::get_if<A::UpdateConfidence>(&action.value))
    return CognitiveFinding{fmt::format("Confidence for {} should be updated to {}", a->memory,
                                        cognitive::format_f32_2(a->confidence)),
                            a->memory, FindingKind::ConfidenceUpdate};
  // The remaining action kinds end here, and check_contradictions drops them from its list.
  return std::nullopt;
}

ExtractionOr<ExtractionResult> ExtractionPipeline::parse_extraction_response(
    std::string_view reply) {
  // From here on text is a view into reply, narrowed step by step without copying, so reply must
  // stay alive until the function returns.
  std::string_view text = cognitive::trim_white_space(reply);
  if (text.empty()) return ExtractionResult{};
  if (text.size() > 2 && text.starts_with("```")) {
    // The longer fence goes first, otherwise its "json" would be left behind. Repeats go too:
    // "```json```json {...} ``````" comes down to the object alone.
    text = strip_leading(text, "```json");
    text = strip_leading(text, "```");
    text = strip_trailing(text, "```");
    text = cognitive::trim_white_space(text);
  }
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return ExtractionResult{};
  // No matching brace means a reply that was cut off. The rest of the text is then handed to the
  // parser, so the caller gets a parse error and not an empty result.
  const std::optional<size_t> close = cognitive::rfind_matching_brace(text, start);
  const std::string_view candidate =
      close ? text.substr(start, *close - start + 1) : text.substr(start);

  auto tree = util::parse_json(candidate);
  if (!tree.ok()) {
    ZORVA_LOG(ERROR, kTarget,
              "failed to parse LLM extraction response as JSON error={} response_preview={}",
              tree.error().to_string(),
              text::truncate_on_char_boundary(candidate, kResponsePreviewBytes));
    return Err(parse_failure(tree.error()));
  }
  auto result = extraction_result_from_json(*tree);
  if (!result.ok()) {
    util::JsonError e = std::move(result).error();
    // The decoder works on the tree, so the position is worked out here. It counts from the start
    // of candidate, not of the whole reply.
    e.locate(candidate);
    ZORVA_LOG(ERROR, kTarget, "failed to deserialize extraction JSON into ExtractionResult error={}",
              e.to_string());
    return Err(parse_failure(e));
  }
  return std::move(result).value();
}

ExtractionOr<ExtractionResult> ExtractionPipeline::extract_full(
    std::string_view conversation) const {
  ZORVA_ASSIGN_OR_RETURN(std::string reply,
                         provider_->extract(conversation, kExtractionSystemPrompt));
  ZORVA_ASSIGN_OR_RETURN(ExtractionResult result, parse_extraction_response(reply));

  // An empty first pass skips the second call, even if it found entities, because the verification
  // prompt is built from memories.
  if (config_.extraction_passes >= 2 && !result.memories.empty()) {
    std::string list;
    for (size_t i = 0; i < result.memories.size(); ++i) {
      // Puts line breaks between items only, giving "- m0\n- m1\n- m2" with no trailing newline.
      if (i > 0) list.push_back('\n');
      list += "- ";
      list += result.memories[i].content;
    }
    auto second = provider_->extract(conversation, extraction_verification_prompt(list));
    // A stopped call ends here: its first pass is no result to go on with.
    if (!second.ok() && second.error().interrupted()) return Err(std::move(second).error());
    if (!second.ok()) {
      ZORVA_LOG(WARN, kTarget, "verification pass failed, using first pass only: {}",
                second.error().to_string());
    } else if (auto more = parse_extraction_response(*second); more.ok()) {
      // The parse failure has logged itself; the first pass stands.
      if (!more->memories.empty() || !more->entities.empty())
        ZORVA_LOG(INFO, kTarget,
                  "verification pass found additional extractions new_memories={} new_entities={}",
                  more->memories.size(), more->entities.size());
      // Appended without comparison to the first pass, so a memory that the model repeats appears
      // twice.
      for (ExtractedMemory& m : more->memories) result.memories.push_back(std::move(m));
      for (ExtractedEntity& e : more->entities) result.entities.push_back(std::move(e));
    }
  }

  // Runs after the merge, so the tail goes first: 45 memories plus 10 verified ones make 55, and a
  // cap of 50 keeps the first five of the second pass.
  if (result.memories.size() > config_.max_extractions) {
    ZORVA_LOG(WARN, kTarget, "truncating extractions to configured maximum extracted={} max={}",
              result.memories.size(), config_.max_extractions);
    result.memories.resize(config_.max_extractions);
  }
  return result;
}

ExtractionOr<ProcessedExtractionResult> ExtractionPipeline::process(
    std::string_view conversation, std::span<const MemoryNode> existing,
    const embedding::EmbeddingProvider& embedder) const {
  ZORVA_ASSIGN_OR_RETURN(ExtractionResult extraction, extract_full(conversation));
  ProcessedExtractionResult out;
  // Taken after the cap, so the four counts in the closing log line add up to it.
  const size_t total = extraction.memories.size();
  for (ExtractedMemory& m : extraction.memories) {
    // Written as a negated >= so that a NaN confidence is rejected; a plain < would let it
    // through. This screen also comes first because it needs no embedding call.
    if (!(m.confidence >= config_.quality_threshold)) {
      out.rejected_quality.push_back(std::move(m));
      continue;
    }
    if (check_duplicates(m, existing, embedder)) {
      out.rejected_duplicate.push_back(std::move(m));
      continue;
    }
    // Embeds the content again, so a memory that gets this far can cost two embedder calls.
    std::vector<CognitiveFinding> findings = check_contradictions(m, existing, embedder);
    bool contradicted = false;
    for (const CognitiveFinding& f : findings)
      contradicted = contradicted || f.kind == FindingKind::Contradiction;
    if (contradicted) {
      out.contradictions.emplace_back(std::move(m), std::move(findings));
    } else {
      // Findings of the other kinds are dropped here; they do not hold a memory back.
      out.accepted.push_back(std::move(m));
    }
  }
  ZORVA_LOG(INFO, kTarget,
            "extraction pipeline complete total={} accepted={} rejected_quality={} "
            "rejected_duplicate={} contradictions={}",
            total, out.accepted.size(), out.rejected_quality.size(), out.rejected_duplicate.size(),
            out.contradictions.size());
  out.entities = std::move(extraction.entities);
  return out;
}

std::vector<ExtractedMemory> ExtractionPipeline::filter_quality(
    std::span<const ExtractedMemory> memories) const {
  std::vector<ExtractedMemory> out;
  for (const ExtractedMemory& m : memories)
    if (m.confidence >= config_.quality_threshold) out.push_back(m);
  return out;
}

bool ExtractionPipeline::check_duplicates(const ExtractedMemory& memory,
                                          std::span<const MemoryNode> existing,
                                          const embedding::EmbeddingProvider& embedder) const {
  if (existing.empty() || !config_.enable_duplicate_check) return false;
  auto vector = embedder.embed(memory.content);
  if (!vector.ok()) {
    ZORVA_LOG(WARN, kTarget, "failed to embed memory for dedup check error={}",
              vector.error().to_string());
    return false;
  }
  for (const MemoryNode& other : existing) {
    const float similarity = cosine_similarity(*vector, other.embedding);
    // The first match ends the search, so the logged id is the first one over the threshold and
    // not necessarily the closest.
    if (similarity >= config_.deduplication_threshold) {
      ZORVA_LOG(DEBUG, kTarget, "duplicate detected similarity={} threshold={} existing_id={}",
                similarity, config_.deduplication_threshold, other.id);
      return true;
    }
  }
  return false;
}

std::vector<CognitiveFinding> ExtractionPipeline::check_contradictions(
    const ExtractedMemory& memory, std::span<const MemoryNode> existing,
    const embedding::EmbeddingProvider& embedder) const {
  if (existing.empty() || !config_.enable_contradiction_check) return {};
  auto vector = embedder.embed(memory.content);
  if (!vector.ok()) {
    ZORVA_LOG(WARN, kTarget, "failed to embed memory for contradiction check error={}",
              vector.error().to_string());
    return {};
  }
  // The record exists only for the inference below and is not stored. Its vector is moved in, as
  // nothing else here needs it.
  const MemoryNode node =
      MemoryNode::create(AgentId::nil(), map_extraction_type_to_memory_type(memory.memory_type),
                         memory.content, std::move(vector).value());
  const cognitive::WriteInferenceEngine inference;
  std::vector<CognitiveFinding> findings;
  // Findings keep the order of the actions, which the tests rely on.
  for (const cognitive::InferredAction& action : inference.infer_on_write(node, existing))
    if (auto f = finding_for_action(action)) findings.push_back(std::move(*f));
  return findings;
}

}  // namespace zorvadb::extraction
