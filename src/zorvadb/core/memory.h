// The memory record MemoryNode, its MemoryType and AttributeValue, and the
// record's compact JSON form: the record format of pages.db and wal.log.
//
// JSON form (compact, UTF-8), keys in this order; the three optional fields
// come last and are left out when absent (never null):
//   id, agent_id, user_id      hyphenated lower-case UUID strings
//   memory_type                variant name ("AntiPattern")
//   embedding                  array of f32, [] when empty
//   content                    string
//   created_at, accessed_at    u64 microseconds
//   access_count               u32
//   salience, confidence       f32
//   space_id                   UUID string
//   attributes                 {"name":{"Integer":5},...}, map order
//   tags                       array of strings
//   valid_from, valid_until    u64 (optional)
//   context                    string (optional; "" is written)
//
// Reading: keys in any order, unknown keys skipped, a known key twice fails;
// thirteen keys are required (all but user_id and the three optional ones);
// null reads as absent for the optional fields. Writing refuses non-finite
// floats and invalid UTF-8 (a record that could not be read back).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb {

enum class MemoryType : uint8_t { Episodic, Semantic, Procedural, AntiPattern, Reasoning, Correction };

inline constexpr std::string_view kMemoryTypeNames[] = {
    "Episodic", "Semantic", "Procedural", "AntiPattern", "Reasoning", "Correction"};

// The variant name ("AntiPattern").
std::string_view memory_type_name(MemoryType t);
// Exact variant name to type.
std::optional<MemoryType> memory_type_from_name(std::string_view name);

struct AttributeValue {
  enum class Kind : uint8_t { String, Integer, Float, Boolean, Bytes };
  std::variant<std::string, int64_t, double, bool, std::vector<uint8_t>> value;

  static AttributeValue of_string(std::string s) { return {std::move(s)}; }
  static AttributeValue of_integer(int64_t v) { return {v}; }
  static AttributeValue of_float(double v) { return {v}; }
  static AttributeValue of_boolean(bool v) { return {v}; }
  static AttributeValue of_bytes(std::vector<uint8_t> v) { return {std::move(v)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const AttributeValue&) const = default;
};

inline constexpr std::string_view kAttributeKindNames[] = {"String", "Integer", "Float",
                                                          "Boolean", "Bytes"};

struct MemoryNode {
  MemoryId id;
  AgentId agent_id;
  UserId user_id;
  MemoryType memory_type = MemoryType::Episodic;
  std::vector<float> embedding;
  std::string content;
  uint64_t created_at = 0;
  uint64_t accessed_at = 0;
  uint32_t access_count = 0;
  float salience = 1.0f;
  float confidence = 1.0f;
  SpaceId space_id;
  std::map<std::string, AttributeValue> attributes;
  std::vector<std::string> tags;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  std::optional<std::string> context;

  // A fresh record: random id, nil user and space, created_at = accessed_at
  // = now (one clock read), access_count 0, salience and confidence 1.0,
  // nothing else set.
  static MemoryNode create(AgentId agent_id, MemoryType memory_type, std::string content,
                           std::vector<float> embedding);

  // What the text index sees: context + "\n" + content when the context is
  // present and not empty, else the content itself.
  std::string indexed_text() const;

  bool operator==(const MemoryNode&) const = default;
};

// Whether the memory carries tag (exact bytes, as tags are compared everywhere).
inline bool has_tag(const MemoryNode& m, std::string_view tag) {
  for (const auto& t : m.tags)
    if (t == tag) return true;
  return false;
}

// The compact JSON form; Serialization when a float is not finite or a text
// is not UTF-8 (naming the field).
Result<std::string> memory_to_json(const MemoryNode& node);
// Writes the record as one value into a larger document.
void write_memory_json(util::JsonWriter& w, const MemoryNode& node);
// Reads a record; Serialization with the located reader message.
Result<MemoryNode> memory_from_json(std::string_view json);
// Decodes one record value of a larger document.
Result<MemoryNode, util::JsonError> decode_memory(const util::JsonValue& v);

}  // namespace zorvadb
