// Reading the record bytes of a page (the compact JSON of a MemoryNode) fast.
//
// memory_from_json builds a positioned tree of the whole document before it
// decodes a field, which makes it the main cost of a record scan. The
// reader here decodes the text in one pass straight into a MemoryNode, for
// text shaped as the writer emits it: compact, every key known and given
// once, strings valid UTF-8, numbers that convert exactly. Whatever falls
// outside that shape (whitespace, an unknown or repeated key, a fault of
// any kind) is handed to memory_from_json, so the result, and every error
// message, is the one memory_from_json gives for the same text.
//
// Numbers are converted as the tree reader converts them: a number with a
// fraction or exponent is read as the nearest f64 (then rounded to f32 for
// an f32 field); an integer keeps its integer value.
//
// Thread safety: plain functions over their arguments.
#pragma once

#include <optional>
#include <string_view>

#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"

namespace zorvadb::storage {

// What a reader needs of a record.
enum class RecordParts {
  kWhole,
  // Every field but the embedding, which is left empty. Its numbers are
  // still checked (each converted only when its form does not already
  // prove it a finite f32), so a text that does not decode whole does not
  // decode this way either, with the same error: only the conversion of
  // the vector, most of a record's decode, is saved. For readers that
  // judge a record by its other fields.
  kWithoutEmbedding,
};

// The record a JSON text holds: exactly memory_from_json(json) (with the
// embedding cleared for kWithoutEmbedding).
Result<MemoryNode> decode_memory_record(std::string_view json,
                                        RecordParts parts = RecordParts::kWhole);

// The one-pass reader alone: the record when the text has the shape it
// handles, nullopt when it defers. Exposed so tests can tell that writer
// output really takes the fast path.
std::optional<MemoryNode> decode_compact_record(std::string_view json,
                                                RecordParts parts = RecordParts::kWhole);

// The id of a record whose text opens with its id field as the writer puts
// it ({"id":"<hyphenated UUID>",...). Nothing after the id is read or
// checked. nullopt when the text does not open that way (memory_from_json
// is then the only way to learn the id, or that there is none).
std::optional<MemoryId> leading_memory_id(std::string_view json);

}  // namespace zorvadb::storage
