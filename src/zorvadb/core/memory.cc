/*
 * Turns a memory record into compact JSON and back. The write path streams fields through a
 * JsonWriter in a fixed key order, and a failure surfaces only when the writer is finished. The
 * read path locates the keys first, then decodes the values one by one and stops at the first
 * failure. Enum values travel as names whose position in a table is the enum value, so each table,
 * its enum and, for attributes, the variant's alternatives must keep the same order. The
 * whole-text functions wrap the same writer and decoder that serve records inside larger
 * documents.
 */
#include "zorvadb/core/memory.h"
#include "zorvadb/core/json_id.h"

#include <fmt/format.h>

#include "zorvadb/util/clock.h"

namespace zorvadb {

namespace j = util::json;

// The enum value is the table index and is not range-checked, so t must be a declared enumerator;
// AntiPattern is 3 and picks the fourth name.
std::string_view memory_type_name(MemoryType t) {
  return kMemoryTypeNames[static_cast<size_t>(t)];
}

// The position of the match becomes the enum value: "Reasoning" is found at index 4. A name that
// differs in case or is empty matches nothing and gives nullopt.
std::optional<MemoryType> memory_type_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kMemoryTypeNames); ++i)
    if (kMemoryTypeNames[i] == name) return static_cast<MemoryType>(i);
  return std::nullopt;
}

MemoryNode MemoryNode::create(AgentId agent_id, MemoryType memory_type, std::string content,
                              std::vector<float> embedding) {
  const uint64_t now = util::now_micros();
  MemoryNode n;
  n.id = MemoryId::generate();
  n.agent_id = agent_id;
  n.memory_type = memory_type;
  n.content = std::move(content);
  n.embedding = std::move(embedding);
  n.created_at = now;
  n.accessed_at = now;
  return n;
}

std::string MemoryNode::indexed_text() const {
  // has_value() must come first, because looking into an empty optional is undefined. The empty()
  // test keeps an empty context from putting a stray newline before the content.
  if (context.has_value() && !context->empty()) return *context + "\n" + content;
  return content;
}

// Emits one balanced object and reports no error itself. The caller owns the writer and must check
// the result of its finish(), as memory_to_json does.
void write_memory_json(util::JsonWriter& w, const MemoryNode& n) {
  w.begin_object();
  w.key("id").string(n.id.to_string());
  w.key("agent_id").string(n.agent_id.to_string());
  w.key("user_id").string(n.user_id.to_string());
  w.key("memory_type").string(memory_type_name(n.memory_type));
  w.key("embedding").begin_array();
  for (float x : n.embedding) w.f32(x);
  w.end_array();
  w.key("content").string(n.content);
  w.key("created_at").u64(n.created_at);
  w.key("accessed_at").u64(n.accessed_at);
  w.key("access_count").u64(n.access_count);
  w.key("salience").f32(n.salience);
  w.key("confidence").f32(n.confidence);
  w.key("space_id").string(n.space_id.to_string());
  w.key("attributes").begin_object();
  for (const auto& [name, attr] : n.attributes) {
    w.key(name).begin_object();
    // The inner object has a single key, the kind's name, which tells the reader how to decode the
    // value: an integer -5 stored under "i" becomes "i":{"Integer":-5}.
    w.key(kAttributeKindNames[attr.value.index()]);
    // Each std::get index must match the position of its kind in the variant; a mismatch would
    // throw std::bad_variant_access.
    switch (attr.kind()) {
      case AttributeValue::Kind::String: w.string(std::get<0>(attr.value)); break;
      case AttributeValue::Kind::Integer: w.i64(std::get<1>(attr.value)); break;
      case AttributeValue::Kind::Float: w.f64(std::get<2>(attr.value)); break;
      case AttributeValue::Kind::Boolean: w.boolean(std::get<3>(attr.value)); break;
      case AttributeValue::Kind::Bytes:
        w.begin_array();
        // Bytes go out as plain numbers, so {0, 255} becomes [0,255].
        for (uint8_t b : std::get<4>(attr.value)) w.u64(b);
        w.end_array();
        break;
    }
    w.end_object();
  }
  w.end_object();
  w.key("tags").begin_array();
  for (const auto& t : n.tags) w.string(t);
  w.end_array();
  // The tests ask for presence, not value, so a bound of 0 is still written.
  if (n.valid_from) w.key("valid_from").u64(*n.valid_from);
  if (n.valid_until) w.key("valid_until").u64(*n.valid_until);
  if (n.context) w.key("context").string(*n.context);
  w.end_object();
}

Result<std::string> memory_to_json(const MemoryNode& node) {
  util::JsonWriter w;
  write_memory_json(w, node);
  auto out = std::move(w).finish();
  if (!out.has_value()) return Err(ZorvaError::Serialization(std::move(out).error()));
  return std::move(out).value();
}

namespace {

// Reverses the one-key object of write_memory_json. The matched name's position in
// kAttributeKindNames selects the kind, and the value under that name must then decode as exactly
// that kind.
Result<AttributeValue, util::JsonError> decode_attribute(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto tagged, j::get_tagged_variant(v, kAttributeKindNames));
  const util::JsonValue& x = *tagged.second;
  switch (static_cast<AttributeValue::Kind>(tagged.first)) {
    case AttributeValue::Kind::String: {
      ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(x));
      return AttributeValue::of_string(std::move(s));
    }
    case AttributeValue::Kind::Integer: {
      ZORVA_ASSIGN_OR_RETURN(int64_t i, j::get_i64(x));
      return AttributeValue::of_integer(i);
    }
    case AttributeValue::Kind::Float: {
      ZORVA_ASSIGN_OR_RETURN(double d, j::get_f64(x));
      return AttributeValue::of_float(d);
    }
    case AttributeValue::Kind::Boolean: {
      ZORVA_ASSIGN_OR_RETURN(bool b, j::get_bool(x));
      return AttributeValue::of_boolean(b);
    }
    case AttributeValue::Kind::Bytes: {
      ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(x));
      std::vector<uint8_t> bytes;
      bytes.reserve(items->size());
      for (const auto& item : *items) {
        // Each element is range-checked on its own, so a single 256 fails the attribute and with
        // it the whole record.
        ZORVA_ASSIGN_OR_RETURN(uint8_t b, j::get_u8(item));
        bytes.push_back(b);
      }
      return AttributeValue::of_bytes(std::move(bytes));
    }
  }
  // Every case above returns, so only an index outside the five kinds could arrive here.
  return Err(j::invalid_type(v, "enum AttributeValue"));
}

Result<std::optional<uint64_t>, util::JsonError> optional_u64(const j::ObjectFields& f,
                                                              std::string_view name) {
  // A null pointer here means no value, which is a success with an empty optional; a value of the
  // wrong type is still an error. A stored 0 stays present.
  const util::JsonValue* v = f.get_optional(name);
  if (v == nullptr) return std::optional<uint64_t>();
  ZORVA_ASSIGN_OR_RETURN(uint64_t x, j::get_u64(*v));
  return std::optional<uint64_t>(x);
}

}  // namespace

// All required keys are looked up before any value is decoded, so a record with a malformed id and
// no tags reports the missing tags.
Result<MemoryNode, util::JsonError> decode_memory(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto f, j::ObjectFields::read(
                  v, "struct MemoryNode",
                  {"id", "agent_id", "user_id", "memory_type", "embedding", "content",
                   "created_at", "accessed_at", "access_count", "salience", "confidence",
                   "space_id", "attributes", "tags", "valid_from", "valid_until", "context"}));
  // Required fields are examined in this order; the first missing is named.
  ZORVA_ASSIGN_OR_RETURN(const auto* id, f.require("id"));
  ZORVA_ASSIGN_OR_RETURN(const auto* agent, f.require("agent_id"));
  ZORVA_ASSIGN_OR_RETURN(const auto* type, f.require("memory_type"));
  ZORVA_ASSIGN_OR_RETURN(const auto* embedding, f.require("embedding"));
  ZORVA_ASSIGN_OR_RETURN(const auto* content, f.require("content"));
  ZORVA_ASSIGN_OR_RETURN(const auto* created, f.require("created_at"));
  ZORVA_ASSIGN_OR_RETURN(const auto* accessed, f.require("accessed_at"));
  ZORVA_ASSIGN_OR_RETURN(const auto* count, f.require("access_count"));
  ZORVA_ASSIGN_OR_RETURN(const auto* salience, f.require("salience"));
  ZORVA_ASSIGN_OR_RETURN(const auto* confidence, f.require("confidence"));
  ZORVA_ASSIGN_OR_RETURN(const auto* space, f.require("space_id"));
  ZORVA_ASSIGN_OR_RETURN(const auto* attributes, f.require("attributes"));
  ZORVA_ASSIGN_OR_RETURN(const auto* tags, f.require("tags"));

  MemoryNode n;
  ZORVA_ASSIGN_OR_RETURN(n.id, decode_json_id<MemoryId>(*id));
  ZORVA_ASSIGN_OR_RETURN(n.agent_id, decode_json_id<AgentId>(*agent));
  // Without a user_id the record keeps its default nil user, and reading goes on.
  if (const auto* user = f.get("user_id")) {
    ZORVA_ASSIGN_OR_RETURN(n.user_id, decode_json_id<UserId>(*user));
  }
  ZORVA_ASSIGN_OR_RETURN(size_t type_index, j::get_unit_variant(*type, kMemoryTypeNames));
  n.memory_type = static_cast<MemoryType>(type_index);
  ZORVA_ASSIGN_OR_RETURN(const auto* elems, j::get_array(*embedding));
  n.embedding.reserve(elems->size());
  for (const auto& e : *elems) {
    ZORVA_ASSIGN_OR_RETURN(float x, j::get_f32(e));
    n.embedding.push_back(x);
  }
  ZORVA_ASSIGN_OR_RETURN(n.content, j::get_string(*content));
  ZORVA_ASSIGN_OR_RETURN(n.created_at, j::get_u64(*created));
  ZORVA_ASSIGN_OR_RETURN(n.accessed_at, j::get_u64(*accessed));
  // The 32-bit reader bounds the count: 4294967295 is accepted and 4294967296 is an error rather
  // than wrapping to 0.
  ZORVA_ASSIGN_OR_RETURN(n.access_count, j::get_u32(*count));
  ZORVA_ASSIGN_OR_RETURN(n.salience, j::get_f32(*salience));
  ZORVA_ASSIGN_OR_RETURN(n.confidence, j::get_f32(*confidence));
  ZORVA_ASSIGN_OR_RETURN(n.space_id, decode_json_id<SpaceId>(*space));
  // The members are walked directly below, so the kind has to be checked here; the typed getters
  // do that for the other fields.
  if (attributes->kind != util::JsonKind::kObject) return Err(j::invalid_type(*attributes, "a map"));
  for (const auto& m : attributes->members) {
    ZORVA_ASSIGN_OR_RETURN(AttributeValue a, decode_attribute(m.value));
    n.attributes.insert_or_assign(m.key, std::move(a));  // a repeated name keeps the last
  }
  ZORVA_ASSIGN_OR_RETURN(const auto* tag_items, j::get_array(*tags));
  n.tags.reserve(tag_items->size());
  for (const auto& t : *tag_items) {
    ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(t));
    n.tags.push_back(std::move(s));
  }
  ZORVA_ASSIGN_OR_RETURN(n.valid_from, optional_u64(f, "valid_from"));
  ZORVA_ASSIGN_OR_RETURN(n.valid_until, optional_u64(f, "valid_until"));
  // An empty string sets the context while an absent key leaves it unset, which keeps the two
  // states distinct across a round trip.
  if (const auto* ctx = f.get_optional("context")) {
    ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(*ctx));
    n.context = std::move(s);
  }
  return n;
}

Result<MemoryNode> memory_from_json(std::string_view json) {
  // Malformed text and well-formed JSON with a bad field both come back through this one result,
  // so a single check covers them.
  auto r = util::decode_json<MemoryNode>(json, decode_memory);
  if (!r.has_value()) return Err(ZorvaError(r.error()));
  return std::move(r).value();
}

}  // namespace zorvadb
