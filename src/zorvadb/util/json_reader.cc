/*
 * Parses JSON text into a tree of JsonValue and converts its values to typed results, with errors
 * that carry a place in the text. parse_json runs nlohmann's SAX parser over an iterator that
 * counts the bytes read, and TreeBuilder uses that count to stamp each value with the offset where
 * it ends. The helpers in namespace json report a wrong kind, range or field at the stored offset.
 * They set the offset only: line and column come from JsonError::locate, which needs the original
 * text. Arrays, tagged values and object fields are handed out as pointers into the tree, which
 * must outlive them.
 */
#include "zorvadb/util/json_reader.h"

#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorvadb::util {

// Line and column are meaningful only once locate() has run.
std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonError& JsonError::locate(std::string_view text) {
  size_t end = offset < text.size() ? offset : text.size();
  line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Column of the last byte read (1-based), as a streaming reader reports.
  column = end - line_start;
  // The column is 0 when the offset is at the start of a line. It is raised to 1 if a byte
  // follows, and stays 0 at the very end of the text.
  if (column == 0 && end < text.size()) column = 1;
  return *this;
}

// Supplies the "found" half of the invalid type and invalid value messages. Scalars show their
// value, with strings not escaped; arrays and objects are named by kind only.
std::string JsonValue::describe() const {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return fmt::format("boolean `{}`", b);
    case JsonKind::kInt: return fmt::format("integer `{}`", i);
    case JsonKind::kUInt: return fmt::format("integer `{}`", u);
    case JsonKind::kFloat: return fmt::format("floating point `{}`", d);
    case JsonKind::kString: return fmt::format("string \"{}\"", s);
    case JsonKind::kArray: return "sequence";
    case JsonKind::kObject: return "map";
  }
  return "value";
}

namespace {

// The number of arrays and objects that may be open at once. Values nest inside each other, so
// destroying the tree recurses as deep as the text does, and the limit bounds that.
constexpr size_t kMaxDepth = 128;

// An input iterator over the text that publishes how far the parser read,
// so SAX events can be given the offset at which their value ends.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // A pointer, because iterators are copied: each copy the parser makes updates the one counter in
  // parse_json.
  size_t* read = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *read = static_cast<size_t>(p - base);
    return *this;
  }
  // Goes through the prefix form so that the counter moves too.
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Receives the parser's events and builds the tree in root_. Returning false from an event stops
// the parse.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TreeBuilder(const size_t* read) : read_(read) {}

  bool null() { return add(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue x;
    x.kind = JsonKind::kBool;
    x.b = v;
    return add(std::move(x));
  }
  // Values from zero up are stored as kUInt, so kInt in a parsed tree means a negative number;
  // get_unsigned relies on this.
  bool number_integer(number_integer_t v) {
    JsonValue x;
    if (v >= 0) {
      x.kind = JsonKind::kUInt;
      x.u = static_cast<uint64_t>(v);
    } else {
      x.kind = JsonKind::kInt;
      x.i = v;
    }
    return add(std::move(x), true);
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonValue x;
    x.kind = JsonKind::kUInt;
    x.u = v;
    return add(std::move(x), true);
  }
  bool number_float(number_float_t v, const string_t&) {
    JsonValue x;
    x.kind = JsonKind::kFloat;
    x.d = v;
    return add(std::move(x), true);
  }
  // Takes the parser's string by move, so the tree owns it and does not refer to the text.
  bool string(string_t& v) {
    JsonValue x;
    x.kind = JsonKind::kString;
    x.s = std::move(v);
    return add(std::move(x));
  }
  // JSON text has no binary values, so such an event ends the parse.
  bool binary(binary_t&) { return false; }

  bool start_object(size_t) { return open(JsonKind::kObject); }
  // Adds the member with an empty value, which the next value event fills through slot(). The
  // offset is the one just past the key's closing quote. Repeated keys are all kept here;
  // ObjectFields::read judges them.
  bool key(string_t& k) {
    JsonValue& obj = *stack_.back();
    obj.members.push_back(JsonMember{std::move(k), *read_, JsonValue{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonKind::kArray); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The first error wins; a later report does not replace it.
    if (error_.message.empty()) {
      std::string what = ex.what();
      // Drop nlohmann's "[json.exception.parse_error.101] parse error at
      // line 1, column 2: " prefix; our own place is appended later.
      size_t colon = what.find(": ");
      std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
      if (msg.find("; expected end of input") != std::string::npos) msg = "trailing characters";
      // A position of 0 becomes 1, so that the error points at the first byte.
      error_ = JsonError{std::move(msg), position > 0 ? position : 1};
    }
    return false;
  }

  // A non-empty message is the only sign of failure, so each error stored here needs one.
  bool failed() const { return !error_.message.empty(); }
  JsonError take_error() { return std::move(error_); }
  // Moves the tree out, so it can be taken only once.
  JsonValue take_root() { return std::move(root_); }

 private:
  // Numbers are seen one character late (the parser looks ahead).
  size_t end_of_value(bool number) const {
    // In "[12]" the parser has read the bracket, 4 bytes, by the time it reports 12; one less
    // gives 3, the offset just past the 2.
    return number && *read_ > 0 ? *read_ - 1 : *read_;
  }

  // Finds where the next value belongs: the root when nothing is open, a new item at the end of an
  // open array, or the value of the last key in an open object. In an object key() must have run
  // first.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue& top = *stack_.back();
    if (top.kind == JsonKind::kArray) {
      top.items.emplace_back();
      return &top.items.back();
    }
    return &top.members.back().value;
  }

  bool add(JsonValue v, bool number = false) {
    v.end = end_of_value(number);
    *slot() = std::move(v);
    return true;
  }

  bool open(JsonKind kind) {
    // Checked before slot(), so a refused container adds nothing to the tree. With 128 open, the
    // next one fails.
    if (stack_.size() >= kMaxDepth) {
      error_ = JsonError{"recursion limit exceeded", *read_};
      return false;
    }
    JsonValue* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }

  bool close() {
    // A closing bracket needs no look-ahead, so the count is exact. An error about a whole array
    // or object thus points at its closing bracket.
    stack_.back()->end = *read_;
    stack_.pop_back();
    return true;
  }

  const size_t* read_;
  JsonValue root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // innermost one grows, and the items that growth may move are closed and no longer on the stack.
  std::vector<JsonValue*> stack_;
  JsonError error_;
};

}  // namespace

// Returns the whole tree or a located error, never part of a tree. The text is needed only during
// the call.
Result<JsonValue, JsonError> parse_json(std::string_view text) {
  size_t read = 0;
  TreeBuilder builder(&read);
  CountingIterator first{text.data(), text.data(), &read};
  CountingIterator last{text.data() + text.size(), text.data(), &read};
  bool ok = false;
  try {
    // Strict mode allows nothing but whitespace after the value; other bytes there become
    // "trailing characters".
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    // The SAX interface reports through parse_error; anything else (an
    // allocation failure) still must not unwind past the reader.
    if (!builder.failed()) return Err(JsonError{e.what(), read}.locate(text));
  }
  if (!ok || builder.failed()) {
    // The builder's own error is the more exact one. The general message covers an event that
    // returned false without storing an error, such as binary().
    JsonError e = builder.failed() ? builder.take_error() : JsonError{"invalid JSON", read};
    return Err(std::move(e.locate(text)));
  }
  return builder.take_root();
}

namespace json {

// Line and column are left unset, as the helpers do not have the text.
JsonError error_at(size_t offset, std::string message) {
  return JsonError{std::move(message), offset};
}

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
  return error_at(v.end, fmt::format("invalid type: {}, expected {}", v.describe(), expected));
}

namespace {

// A number of the right kind but out of range is an "invalid value", anything else an "invalid
// type". For get_u8, 300 exceeds 255 and gives "invalid value: integer `300`, expected u8"; 3.0 is
// a float and is refused by type, not converted.
template <class T>
Result<T, JsonError> get_unsigned(const JsonValue& v, std::string_view name) {
  if (v.kind == JsonKind::kUInt) {
    if (v.u > std::numeric_limits<T>::max())
      return Err(error_at(v.end, fmt::format("invalid value: {}, expected {}", v.describe(), name)));
    return static_cast<T>(v.u);
  }
  // A parsed kInt is negative, so no unsigned type can hold it.
  if (v.kind == JsonKind::kInt)
    return Err(error_at(v.end, fmt::format("invalid value: {}, expected {}", v.describe(), name)));
  return Err(invalid_type(v, name));
}

}  // namespace

Result<uint64_t, JsonError> get_u64(const JsonValue& v) { return get_unsigned<uint64_t>(v, "u64"); }
Result<uint32_t, JsonError> get_u32(const JsonValue& v) { return get_unsigned<uint32_t>(v, "u32"); }
Result<uint8_t, JsonError> get_u8(const JsonValue& v) { return get_unsigned<uint8_t>(v, "u8"); }

Result<int64_t, JsonError> get_i64(const JsonValue& v) {
  if (v.kind == JsonKind::kInt) return v.i;
  if (v.kind == JsonKind::kUInt) {
    // Compared as unsigned before the cast: 9223372036854775807 passes and the next integer is
    // refused.
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Err(error_at(v.end, fmt::format("invalid value: {}, expected i64", v.describe())));
    return static_cast<int64_t>(v.u);
  }
  return Err(invalid_type(v, "i64"));
}

// Integers are accepted, so 3 reads as 3.0. Above 2^53 the conversion may round to a neighbouring
// double.
Result<double, JsonError> get_f64(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::kFloat: return v.d;
    case JsonKind::kUInt: return static_cast<double>(v.u);
    case JsonKind::kInt: return static_cast<double>(v.i);
    default: return Err(invalid_type(v, "f64"));
  }
}

Result<float, JsonError> get_f32(const JsonValue& v) {
  switch (v.kind) {
    // Every 64-bit integer lies inside the f32 range; one rounding each.
    case JsonKind::kUInt: return static_cast<float>(v.u);
    case JsonKind::kInt: return static_cast<float>(v.i);
    case JsonKind::kFloat: {
      // Casting a double past the f32 range is undefined; from FLT_MAX plus
      // half an ulp on, rounding would give an infinity, which is no value
      // either. The bound is the one the Python layer converts with, so
      // every f32 the system writes reads back.
      if (!fits_f32(v.d))
        return Err(error_at(v.end, fmt::format("invalid value: {}, expected f32", v.describe())));
      return static_cast<float>(v.d);
    }
    default: return Err(invalid_type(v, "f32"));
  }
}

// Nothing is converted: 0, 1 and the string "true" are refused.
Result<bool, JsonError> get_bool(const JsonValue& v) {
  if (v.kind != JsonKind::kBool) return Err(invalid_type(v, "a boolean"));
  return v.b;
}

Result<std::string, JsonError> get_string(const JsonValue& v) {
  if (v.kind != JsonKind::kString) return Err(invalid_type(v, "a string"));
  return v.s;
}

// The pointer leads into v and lives no longer than v does.
Result<const std::vector<JsonValue>*, JsonError> get_array(const JsonValue& v) {
  if (v.kind != JsonKind::kArray) return Err(invalid_type(v, "a sequence"));
  return &v.items;
}

namespace {

std::string expected_variants(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The index is the position in names, so a caller's list must keep the order its indexes stand
// for. The offset is passed separately because the name can be a string value or an object key.
Result<size_t, JsonError> variant_index(std::string_view name, size_t end,
                                        std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return Err(error_at(end, fmt::format("unknown variant `{}`, expected {}", name,
                                       expected_variants(names))));
}

}  // namespace

// Accepts a bare "name" or an object with the single member "name" set to null. The name is looked
// up before the value is checked, so an unknown name is reported first.
Result<size_t, JsonError> get_unit_variant(const JsonValue& v,
                                           std::span<const std::string_view> names) {
  if (v.kind == JsonKind::kString) return variant_index(v.s, v.end, names);
  if (v.kind == JsonKind::kObject && v.members.size() == 1) {
    const JsonMember& m = v.members.front();
    ZORVA_ASSIGN_OR_RETURN(size_t idx, variant_index(m.key, m.key_end, names));
    if (!m.value.is_null()) return Err(invalid_type(m.value, "unit variant"));
    return idx;
  }
  return Err(invalid_type(v, "variant identifier"));
}

// Expects an object with exactly one member, whose key picks the variant and whose value is
// returned unread for the caller to convert.
Result<std::pair<size_t, const JsonValue*>, JsonError> get_tagged_variant(
    const JsonValue& v, std::span<const std::string_view> names) {
  // An unknown bare name is reported as an unknown variant; a known one fails because a map was
  // needed.
  if (v.kind == JsonKind::kString) {
    // A bare name has no value to carry.
    ZORVA_TRY(variant_index(v.s, v.end, names));
    return Err(invalid_type(v, "map"));
  }
  if (v.kind != JsonKind::kObject || v.members.size() != 1)
    return Err(invalid_type(v, "variant identifier"));
  const JsonMember& m = v.members.front();
  ZORVA_ASSIGN_OR_RETURN(size_t idx, variant_index(m.key, m.key_end, names));
  return std::pair<size_t, const JsonValue*>(idx, &m.value);
}

// Collects the members whose keys are in fields. Members with other keys are skipped, even if
// repeated. The result keeps pointers into v, so v must outlive it.
Result<ObjectFields, JsonError> ObjectFields::read(const JsonValue& v, std::string_view expected,
                                                   std::initializer_list<std::string_view> fields) {
  if (v.kind != JsonKind::kObject) return Err(invalid_type(v, expected));
  ObjectFields out;
  out.obj_ = &v;
  out.found_.reserve(fields.size());
  for (const JsonMember& m : v.members) {
    bool known = false;
    for (std::string_view f : fields) {
      if (f == m.key) {
        known = true;
        break;
      }
    }
    if (!known) continue;
    // With "a" in fields, {"a":1,"a":2} fails at the end of the second key.
    for (const auto& [name, val] : out.found_) {
      if (name == m.key)
        return Err(error_at(m.key_end, fmt::format("duplicate field `{}`", m.key)));
    }
    out.found_.emplace_back(m.key, &m.value);
  }
  return out;
}

// Null means absent or not listed in fields at read(). A field set to null in the text gives a
// pointer to a null value instead.
const JsonValue* ObjectFields::get(std::string_view name) const {
  for (const auto& [n, v] : found_)
    if (n == name) return v;
  return nullptr;
}

// Treats a field set to null like an absent one.
const JsonValue* ObjectFields::get_optional(std::string_view name) const {
  const JsonValue* v = get(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Result<const JsonValue*, JsonError> ObjectFields::require(std::string_view name) const {
  const JsonValue* v = get(name);
  // An absent field has no place of its own, so the error points at the object's end. A field
  // present as null passes here, and its getter then judges it.
  if (v == nullptr) return Err(error_at(obj_->end, fmt::format("missing field `{}`", name)));
  return v;
}

}  // namespace json
}  // namespace zorvadb::util
