// Conversations into memories, without Python: the extraction of ingest and
// extract, the turn lines of a conversation, the category and context tags,
// and store_extracted over dictionaries the binding has already read.
//
// Errors are the RuntimeError texts the module raises. Nothing here holds
// or needs the interpreter lock; the module calls it with the lock
// released and the object's shared borrow held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/core/memory.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/schema.h"
#include "zorvadb/util/result.h"

namespace zorvadb {
class ZorvaDb;
}

namespace zorvadb::assisted {

// ---- turn lines -----------------------------------------------------------

// A raw conversation turn: the text after "User:"/"user:" or
// "Assistant:"/"assistant:", trimmed.
struct TurnLine {
  std::string content;
  bool user = true;
  bool operator==(const TurnLine&) const = default;
};

// Every line (LF-split, a CR before the LF dropped, trimmed) that begins
// with one of the four prefixes (exactly those letter cases) and whose rest,
// trimmed, is at least 16 bytes long; in conversation order.
std::vector<TurnLine> turn_lines(std::string_view conversation);

// The tags of a turn memory: "turn", then "turn:user" or "turn:assistant".
std::vector<std::string> turn_tags(const TurnLine& turn);

inline constexpr float kTurnSalience = 0.75f;
inline constexpr float kTurnConfidence = 0.8f;
// The confidences an extract dictionary gives entities and turn lines.
inline constexpr double kEntityDictConfidence = 0.85;
inline constexpr double kTurnDictConfidence = 0.8;

// ---- tags and embedding texts ---------------------------------------------

// Trimmed of Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Lower-cased entity name -> categories, from each entity's "category"
// attribute: split at ",", each piece trimmed, lower-cased, "_" made a
// blank, empty pieces dropped; a later entity of the same lower-cased name
// replaces an earlier one; entities with no piece left are not entered.
using CategoryMap = std::map<std::string, std::vector<std::string>>;
CategoryMap category_map(std::span<const extraction::ExtractedEntity> entities);

// The memory's embedding key, with " [context: {}]" holding the sorted,
// deduplicated categories of its entities when any is in the map.
std::string embedding_text(const extraction::ExtractedMemory& memory, const CategoryMap& map);

// Appends "context:{}" for each item (lower-cased, blanks made "_") unless
// an equal tag is already in tags.
void add_context_tags(std::vector<std::string>& tags, std::span<const std::string> context);

// The midnight UTC of the date a "date:" tag's text (after the prefix)
// names, "Y/M/D..." (the day is the third part's first word cut before
// "("); a month outside 1..12 counts as January and days run on past the
// month's end (day 0 is the last day of the month before). nullopt when a
// part does not parse, and for dates before 1970-01-01 or past the range of
// created_at: those cannot be held, and the times are left as they are.
std::optional<uint64_t> date_tag_micros(std::string_view date_text);

// Cuts the record's content to what a stored record can hold
// (engine_util::fit_content_to_record); with debug, says so on standard
// error: "[{label}] {what} cut from {} to {} bytes to fit a memory record".
void fit_to_record(MemoryNode& node, std::string_view label, std::string_view what, bool debug);

// ---- extraction -------------------------------------------------------------

struct Extraction {
  // Memories at or above the quality threshold, in extraction order, each
  // content once: a later copy of a content (trimmed) is left out.
  std::vector<extraction::ExtractedMemory> accepted;
  // Below the threshold, or with a content that is empty or white space.
  uint64_t rejected_low_quality = 0;
  // Later copies of an accepted memory's content within the reply.
  uint64_t rejected_duplicate = 0;
  std::vector<extraction::ExtractedEntity> entities;
  std::vector<TurnLine> turns;
};

// One chat client from a copy of the configuration, one extract_full, the
// quality screen and the conversation's turn lines. Blocks on the chat
// service (retries included). The error is the ExtractionError's text.
Result<Extraction, std::string> extract_conversation(const extraction::ExtractionConfig& config,
                                                     std::string_view conversation);

// ---- ingest -----------------------------------------------------------------

struct IngestResult {
  uint64_t rejected_low_quality = 0;
  uint64_t rejected_duplicate = 0;
  // Extracted memories first, then turn lines. A record the engine skipped
  // as a repeat is listed under the id of the memory it repeats, so every id
  // names a stored memory.
  std::vector<MemoryId> stored_ids;
};

// The storing half of ingest: parses agent_text (a fresh agent when
// absent), embeds every text with one embed_all and stores each memory with
// store_reporting, its content cut to what a record holds (fit_to_record,
// label "ingest"); the first failing store ends the call (earlier ones
// stay).
Result<IngestResult, std::string> store_ingestion(ZorvaDb& db,
                                                  const embedding::EmbeddingProvider& embedder,
                                                  const Extraction& extraction,
                                                  const std::optional<std::string>& agent_text,
                                                  bool debug);

// ---- store_extracted --------------------------------------------------------

// One dictionary of store_extracted, as read (context tags not yet added).
struct ParsedMemory {
  std::optional<uint64_t> created_at;
  std::string content;
  std::string memory_type = "semantic";
  std::vector<std::string> tags;
  std::vector<std::string> context;
  float confidence = 0.5f;
  std::string embedding_key;  // the content when the dictionary has none
  std::optional<std::string> entity_name;
  std::optional<std::string> entity_type;
  std::optional<std::map<std::string, std::string>> entity_attributes;
};

// Embeds every dictionary's key in one embed_all, reuses entity memories an
// earlier call stored under the same name and type (merging attributes
// through modify_memory; the stored "entity_name" and "entity_type" stay as
// they are, so the memory keeps agreeing with its tags), stores every new
// memory with one store_batch (contents cut to what a record holds,
// fit_to_record), then
// adds the mention (PartOf) and category (Related) links. Returns the
// reused entities' ids, then the new memories' ids. With debug, writes the
// progress lines to standard error.
Result<std::vector<MemoryId>, std::string> store_extracted(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder, AgentId agent,
    std::vector<ParsedMemory> memories, bool debug);

}  // namespace zorvadb::assisted
