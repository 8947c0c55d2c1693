/*
 * Turns a parsed JSON reply into typed records and builds the texts made from them. Decoding runs
 * top down: the result decoder calls the memory or entity decoder on each array element, and those
 * use the list and map helpers for their nested values. The first error returns through every
 * level, so a caller gets a complete result or a single error, not a partial one. The text
 * builders read just the fields of their own record, and no state is shared between calls.
 */
#include "zorvadb/extraction/schema.h"

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/core/tags.h"
#include "zorvadb/util/debug_form.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"

namespace zorvadb::extraction {

namespace {

namespace j = util::json;
using util::JsonError;
using util::JsonKind;
using util::JsonValue;

// The schema test matches captured log lines on this exact text, so a new target needs a matching
// change there.
constexpr std::string_view kLogTarget = "zorvadb_extraction::pipeline";

Result<std::vector<std::string>, JsonError> string_list(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* items, j::get_array(v));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Parts joined with sep.
template <class Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  // A flag rather than a test of out.empty(), so an empty first part still gets its separator:
  // {"", "x"} gives ", x".
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace

// Entries are assigned, not inserted, so if a name occurs twice in v.members the later value
// replaces the earlier one.
Result<std::map<std::string, std::string>, JsonError> deserialize_string_map(const JsonValue& v) {
  if (v.kind != JsonKind::kObject) return Err(j::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const util::JsonMember& m : v.members) {
    // Strings bypass the JSON writer, which would put quotes and escapes into the stored text.
    if (m.value.kind == JsonKind::kString) {
      out[m.key] = m.value.s;
      continue;
    }
    auto text = util::to_compact_json(m.value);
    // The writer's error is given a position in the reply here, the end of the value that could
    // not be written.
    if (!text.ok()) return Err(j::error_at(m.value.end, std::move(text).error()));
    out[m.key] = std::move(text).value();
  }
  return out;
}

// Required fields are checked in order, so a record lacking both reports content. For an absent
// optional key, get returns null and the member keeps its initial value.
Result<ExtractedMemory, JsonError> extracted_memory_from_json(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto f, j::ObjectFields::read(v, "struct ExtractedMemory",
                                    {"content", "memory_type", "confidence", "entities", "tags",
                                     "context", "reasoning"}));
  ExtractedMemory m;
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* content, f.require("content"));
  ZORVA_ASSIGN_OR_RETURN(m.content, j::get_string(*content));
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* type, f.require("memory_type"));
  ZORVA_ASSIGN_OR_RETURN(m.memory_type, j::get_string(*type));
  if (const JsonValue* c = f.get("confidence")) {
    ZORVA_ASSIGN_OR_RETURN(m.confidence, j::get_f32(*c));
  }
  if (const JsonValue* e = f.get("entities")) {
    ZORVA_ASSIGN_OR_RETURN(m.entities, string_list(*e));
  }
  if (const JsonValue* t = f.get("tags")) {
    // The whole list is decoded before filtering, so a non-string item fails the record before any
    // drop is logged. The local variable does not hide the tags namespace below, because lookup of
    // a name before :: ignores variables.
    ZORVA_ASSIGN_OR_RETURN(std::vector<std::string> tags, string_list(*t));
    for (std::string& tag : tags) {
      if (tags::is_reserved_tag(tag)) {
        ZORVA_LOG(DEBUG, kLogTarget, "dropping reserved tag from extraction tag={}",
                  util::debug_form(tag));
        continue;
      }
      m.tags.push_back(std::move(tag));
    }
  }
  if (const JsonValue* c = f.get("context")) {
    ZORVA_ASSIGN_OR_RETURN(m.context, string_list(*c));
  }
  if (const JsonValue* r = f.get("reasoning")) {
    ZORVA_ASSIGN_OR_RETURN(m.reasoning, j::get_string(*r));
  }
  return m;
}

Result<ExtractedEntity, JsonError> extracted_entity_from_json(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct ExtractedEntity",
                                                       {"name", "entity_type", "attributes"}));
  ExtractedEntity e;
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* name, f.require("name"));
  ZORVA_ASSIGN_OR_RETURN(e.name, j::get_string(*name));
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* type, f.require("entity_type"));
  ZORVA_ASSIGN_OR_RETURN(e.entity_type, j::get_string(*type));
  if (const JsonValue* a = f.get("attributes")) {
    ZORVA_ASSIGN_OR_RETURN(e.attributes, deserialize_string_map(*a));
  }
  return e;
}

Result<ExtractionResult, JsonError> extraction_result_from_json(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto f, j::ObjectFields::read(v, "struct ExtractionResult", {"memories", "entities"}));
  ExtractionResult r;
  // An empty memories array is a valid reply; a reply without the key is an error.
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* memories, f.require("memories"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* ms, j::get_array(*memories));
  r.memories.reserve(ms->size());
  for (const JsonValue& m : *ms) {
    ZORVA_ASSIGN_OR_RETURN(ExtractedMemory mem, extracted_memory_from_json(m));
    r.memories.push_back(std::move(mem));
  }
  if (const JsonValue* entities = f.get("entities")) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* es, j::get_array(*entities));
    r.entities.reserve(es->size());
    for (const JsonValue& e : *es) {
      ZORVA_ASSIGN_OR_RETURN(ExtractedEntity ent, extracted_entity_from_json(e));
      r.entities.push_back(std::move(ent));
    }
  }
  return r;
}

std::string ExtractedMemory::embedding_key() const {
  std::string out = content;
  if (!entities.empty()) out += fmt::format(" [entities: {}]", join(entities, ", "));
  if (!tags.empty()) out += fmt::format(" [topics: {}]", join(tags, ", "));
  if (!context.empty()) out += fmt::format(" [context: {}]", join(context, ", "));
  return out;
}

std::string ExtractedEntity::to_content() const {
  std::string out;
  if (auto it = attributes.find("category"); it != attributes.end() && !it->second.empty()) {
    std::vector<std::string> pieces;
    std::string_view rest = it->second;
    while (true) {
      // Without a further comma, substr(0, npos) takes all that is left, so the last piece is
      // handled by the same code before the loop ends. "pet, family_member" gives "pet", then "
      // family_member", which becomes "family member".
      const size_t comma = rest.find(',');
      std::string piece(cognitive::trim_white_space(rest.substr(0, comma)));
      if (!piece.empty()) {
        for (char& c : piece)
          if (c == '_') c = ' ';
        pieces.push_back(std::move(piece));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A category made up of commas and blanks leaves no pieces, and then the dash is left out too.
    if (!pieces.empty()) out += fmt::format("{} \u2014 ", join(pieces, ", "));
  }
  out += fmt::format("{} is a {}", name, entity_type);
  std::vector<std::string> others;
  // The category never appears among the attributes, even when it was empty and added nothing in
  // front.
  for (const auto& [k, v] : attributes)
    if (k != "category") others.push_back(fmt::format("{}: {}", k, v));
  if (!others.empty()) out += fmt::format(". Attributes: {}", join(others, ", "));
  return out;
}

// Unlike to_content, this uses the category as stored, with underscores and spacing kept; just an
// empty one is skipped.
std::string ExtractedEntity::embedding_key() const {
  std::string out = fmt::format("{} ({})", name, entity_type);
  if (auto it = attributes.find("category"); it != attributes.end() && !it->second.empty())
    out += fmt::format(" [categories: {}]", it->second);
  for (const auto& [k, v] : attributes)
    if (k != "category") out += fmt::format(" {}: {}", k, v);
  return out;
}

}  // namespace zorvadb::extraction
