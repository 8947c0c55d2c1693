// JsonWriter: compact JSON in exactly the key order the caller writes.
//
// Byte form matters here (stored records, journals, snapshots), so this is
// our own writer rather than a generic tree's dump:
//   - no whitespace between tokens;
//   - strings escaped as JSON requires and no further: '"' and '\\' get a
//     backslash, U+0000..U+001F become \b \t \n \f \r or \u00xx (lower-case
//     hex), everything else (non-ASCII, '/') is raw UTF-8;
//   - f32 and f64 in the shortest text that reads back to the same value;
//     an integral value keeps one fractional digit (1.0), exponents carry a
//     sign and no leading zeros (1e-7, 1.5e+20);
//   - a non-finite float or a string that is not UTF-8 is refused: the
//     writer records the first such fault, naming the innermost key, and
//     finish() returns it. A record that could not be read back is never
//     produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::util {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Writes a key (inside an object); it names the field in fault messages.
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& u64(uint64_t v);
  JsonWriter& i64(int64_t v);
  JsonWriter& f32(float v);
  JsonWriter& f64(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Inserts text that is already valid compact JSON as one value.
  JsonWriter& raw(std::string_view json);
  // Writes a parsed value back: object members in document order, numbers
  // in the forms above (integers as integers).
  JsonWriter& value(const JsonValue& v);

  bool failed() const { return !error_.empty(); }
  // The document, or the first fault ("non-finite float in field `x`",
  // "invalid UTF-8 in field `x`").
  Result<std::string, std::string> finish() &&;

 private:
  void before_value();
  std::string_view current_field() const;
  // Keeps the first error ("<what> in field `x`") and writes placeholder in
  // the value's place, so the text stays well formed.
  void refuse(std::string_view what, std::string_view placeholder);

  std::string out_;
  std::string error_;
  struct Level {
    bool first = true;
    bool is_object = false;
    std::string key;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The compact JSON text of a parsed value (JsonWriter::value). A tree from
// parse_json holds only finite numbers and UTF-8 texts and always writes;
// the writer's fault text otherwise.
Result<std::string, std::string> to_compact_json(const JsonValue& v);

// The number forms JsonWriter uses, for callers that build text themselves.
void append_f32(std::string* out, float v);  // precondition: finite
void append_f64(std::string* out, double v); // precondition: finite
// Appends s as a quoted JSON string (precondition: valid UTF-8).
void append_json_string(std::string* out, std::string_view s);

}  // namespace zorvadb::util
