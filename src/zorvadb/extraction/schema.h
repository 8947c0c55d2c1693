// The extraction reply schema: what the chat model answers an extraction
// prompt with, and the text forms built from its items.
//
//   ExtractionResult  {"memories": [ExtractedMemory...]   required
//                      "entities": [ExtractedEntity...]}  default []
//   ExtractedMemory   {"content": text, "memory_type": text   required
//                      "confidence": number   default 0.5, any JSON number
//                      "entities", "tags", "context": [text]  default []
//                      "reasoning": text}     default ""
//   ExtractedEntity   {"name": text, "entity_type": text     required
//                      "attributes": {text: any}}  default {}; a string value
//                                       as it is, any other value as its
//                                       compact JSON text (5 -> "5")
//
// Decoding (from_json): keys not listed are ignored; a listed key given
// twice fails with "duplicate field `{}`", a missing required one with
// "missing field `{}`"; a listed key holding null or a value of the wrong
// kind fails the whole record (there is no per-field fallback), as does a
// confidence that is no finite f32. A record given as a JSON array of its
// values is not accepted. Tags the system gives a role to (tags.h's
// is_reserved_tag) are dropped from "tags" with a DEBUG event
// "dropping reserved tag from extraction tag={:?}" (target
// "zorvadb_extraction::pipeline"): no reply can make a standing rule, a
// profile, a summary or a hidden synthesis memory.
//
// Attributes are kept in byte order of their names, so to_content and the
// embedding keys are the same on every run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::extraction {

struct ExtractedMemory {
  // The fact.
  std::string content;
  // The model's category, free text ("fact", "decision", "preference",
  // "correction", "entity", "anti_pattern" when it follows the prompt).
  std::string memory_type;
  float confidence = 0.5f;
  // Names of the entities the fact involves.
  std::vector<std::string> entities;
  // Topic words.
  std::vector<std::string> tags;
  // Life-domain categories ("health_device").
  std::vector<std::string> context;
  // Why the fact is worth keeping.
  std::string reasoning;

  // The text embedded for the memory: the content, then " [entities: {}]",
  // " [topics: {}]" (the tags) and " [context: {}]", each only when its
  // list is not empty, lists joined with ", ".
  std::string embedding_key() const;

  bool operator==(const ExtractedMemory&) const = default;
};

struct ExtractedEntity {
  std::string name;
  // person, pet, place, event, item, organization, account (as prompted).
  std::string entity_type;
  std::map<std::string, std::string> attributes;

  // The sentence stored as the entity's memory: when "category" holds at
  // least one piece once split at commas, trimmed, emptied pieces dropped
  // and underscores made blanks, "{pieces joined by ", "} — "; then
  // "{name} is a {type}"; then, when other attributes exist,
  // ". Attributes: {k}: {v}, ..." in name order.
  // {"category": "pet, family_member", "breed": "Golden Retriever"} for the
  // pet Max: "pet, family member — Max is a pet. Attributes: breed: Golden
  // Retriever".
  std::string to_content() const;
  // "{name} ({type})", then " [categories: {}]" with a non-empty category
  // unchanged, then " {k}: {v}" for each other attribute in name order.
  std::string embedding_key() const;

  bool operator==(const ExtractedEntity&) const = default;
};

struct ExtractionResult {
  std::vector<ExtractedMemory> memories;
  std::vector<ExtractedEntity> entities;

  bool operator==(const ExtractionResult&) const = default;
};

// The decoders of the rules above; errors carry the offset of the fault.
Result<ExtractionResult, util::JsonError> extraction_result_from_json(const util::JsonValue& v);
Result<ExtractedMemory, util::JsonError> extracted_memory_from_json(const util::JsonValue& v);
Result<ExtractedEntity, util::JsonError> extracted_entity_from_json(const util::JsonValue& v);

// A JSON object as a map from name to text: strings as they are, every
// other value as its compact JSON text. Anything but an object fails.
Result<std::map<std::string, std::string>, util::JsonError> deserialize_string_map(
    const util::JsonValue& v);

}  // namespace zorvadb::extraction
