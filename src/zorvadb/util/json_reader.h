// Strict JSON reading into typed values, with messages that name the fault
// and its place ("missing field `tags` at line 1 column 812").
//
// parse_json builds a tree of JsonValue from nlohmann-json's SAX parser,
// remembering where each value ends so that typed decoding can point at it.
// The tree refuses nesting deeper than 128 levels ("recursion limit
// exceeded") and anything but whitespace after the document ("trailing
// characters"). Decoding helpers below produce the messages every reader of
// records, edges and snapshots shares:
//   "invalid type: {found}, expected {what}"   (wrong JSON kind)
//   "invalid value: {found}, expected {what}"  (number out of range)
//   "missing field `{}`", "duplicate field `{}`",
//   "unknown variant `{}`, expected one of `A`, `B`"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::util {

struct JsonError {
  std::string message;
  size_t offset = 0;  // byte offset the fault was detected at
  size_t line = 0;    // filled in by locate(); counted from 1
  size_t column = 0;

  // message + " at line L column C".
  std::string to_string() const;
  // Computes line and column of offset within text.
  JsonError& locate(std::string_view text);
};

enum class JsonKind { kNull, kBool, kInt, kUInt, kFloat, kString, kArray, kObject };

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  size_t end = 0;  // byte offset just past the value (for messages)
  bool b = false;
  int64_t i = 0;   // kInt: a negative integer
  uint64_t u = 0;  // kUInt: a non-negative integer
  double d = 0;    // kFloat
  std::string s;   // kString
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in document order

  bool is_null() const { return kind == JsonKind::kNull; }
  // serde-style description of what was found: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;
};

struct JsonMember {
  std::string key;
  size_t key_end = 0;
  JsonValue value;
};

// Parses one JSON document; the error is already located.
Result<JsonValue, JsonError> parse_json(std::string_view text);

namespace json {

JsonError error_at(size_t offset, std::string message);
JsonError invalid_type(const JsonValue& v, std::string_view expected);

Result<uint64_t, JsonError> get_u64(const JsonValue& v);
Result<uint32_t, JsonError> get_u32(const JsonValue& v);
Result<uint8_t, JsonError> get_u8(const JsonValue& v);
Result<int64_t, JsonError> get_i64(const JsonValue& v);
// Any JSON number, rounded to the nearest f32 (via f64, as it was parsed).
// A non-finite number, or one whose magnitude reaches FLT_MAX plus half an
// ulp (it would round to an infinity), fails with "invalid value: ...,
// expected f32".
Result<float, JsonError> get_f32(const JsonValue& v);
// Whether a double converts to a finite f32: finite and below FLT_MAX plus
// half an ulp (the bound get_f32 and the Python layer use).
inline bool fits_f32(double d) {
  return d == d && d < 0x1p128 - 0x1p103 && d > -(0x1p128 - 0x1p103);
}
Result<double, JsonError> get_f64(const JsonValue& v);
Result<bool, JsonError> get_bool(const JsonValue& v);
Result<std::string, JsonError> get_string(const JsonValue& v);
Result<const std::vector<JsonValue>*, JsonError> get_array(const JsonValue& v);

// The index of an enum variant given by name: a string, or a one-key object
// whose key is the name and whose value is null.
Result<size_t, JsonError> get_unit_variant(const JsonValue& v,
                                           std::span<const std::string_view> names);
// An externally tagged variant {"Name": value}: its index and value.
Result<std::pair<size_t, const JsonValue*>, JsonError> get_tagged_variant(
    const JsonValue& v, std::span<const std::string_view> names);

// The known fields of one JSON object. Unknown keys are skipped; a known key
// given twice fails with "duplicate field `{}`".
class ObjectFields {
 public:
  // `expected` names the object in a kind mismatch ("struct MemoryNode").
  static Result<ObjectFields, JsonError> read(const JsonValue& v, std::string_view expected,
                                              std::initializer_list<std::string_view> fields);

  // The value of a field, or nullptr when absent.
  const JsonValue* get(std::string_view name) const;
  // Absent and null alike give nullptr (an optional field).
  const JsonValue* get_optional(std::string_view name) const;
  // "missing field `{}`" at the object's closing brace when absent.
  Result<const JsonValue*, JsonError> require(std::string_view name) const;

 private:
  const JsonValue* obj_ = nullptr;
  std::vector<std::pair<std::string_view, const JsonValue*>> found_;
};

}  // namespace json

// Parses text and decodes it with decode(const JsonValue&) ->
// Result<T, JsonError>; every error comes back located in text.
template <class T, class F>
Result<T, JsonError> decode_json(std::string_view text, F&& decode) {
  auto tree = parse_json(text);
  if (!tree.has_value()) return Err(std::move(tree).error());
  Result<T, JsonError> r = decode(*tree);
  if (!r.has_value()) {
    JsonError e = std::move(r).error();
    e.locate(text);
    return Err(std::move(e));
  }
  return r;
}

}  // namespace zorvadb::util
