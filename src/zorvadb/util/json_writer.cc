/*
 * Appends JSON tokens straight to one output string, with a stack of open containers deciding
 * where commas go. Every value passes through before_value() first, and key() writes its own comma
 * and then tells the next value to skip one. A value that cannot be represented records an error
 * and leaves a placeholder, so calls can be chained without checks and the outcome is read once
 * from finish(). Callers must pair each begin with its end and call key() only while an object is
 * open.
 */
#include "zorvadb/util/json_writer.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::util {

namespace {

// std::to_chars writes exponents with at least two digits ("1e-07").
void tidy_number(std::string* out, size_t start) {
  // Only the text from start on is examined, since out may already hold other tokens containing
  // 'e' or '.'.
  std::string_view s(out->data() + start, out->size() - start);
  size_t e = s.find('e');
  if (e == std::string_view::npos) {
    // Without the suffix 1.0f would be written as "1" and parse back as an integer.
    if (s.find('.') == std::string_view::npos) out->append(".0");
    return;
  }
  size_t digits = start + e + 2;  // past 'e' and its sign
  // For "1e-07" digits is 3 and this stops at 4, so one zero is erased, giving "1e-7". The loop
  // bound always leaves at least one digit.
  size_t first_nonzero = digits;
  while (first_nonzero + 1 < out->size() && (*out)[first_nonzero] == '0') ++first_nonzero;
  out->erase(digits, first_nonzero - digits);
}

// The shortest text that reads back as the same value.
template <class T>
void append_shortest(std::string* out, T v) {
  // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
  // buffer cannot run out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  size_t start = out->size();
  out->append(buf, r.ptr);
  tidy_number(out, start);
}

}  // namespace

void append_f32(std::string* out, float v) { append_shortest(out, v); }

void append_f64(std::string* out, double v) { append_shortest(out, v); }

void append_json_string(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes of non-ASCII text would be negative and pass
    // for control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escape; the next run starts after the escaped byte.
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

void JsonWriter::before_value() {
  // key() has already placed the comma, so the value after it adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& l = stack_.back();
    if (!l.first) out_.push_back(',');
    l.first = false;
  }
}

std::string_view JsonWriter::current_field() const {
  // Array levels have no key, so the search moves outward. An empty key is passed over in the same
  // way.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    if (!it->key.empty()) return it->key;
  return "<root>";
}

void JsonWriter::refuse(std::string_view what, std::string_view placeholder) {
  // Later faults leave the first message in place.
  if (error_.empty()) error_ = fmt::format("{} in field `{}`", what, current_field());
  out_.append(placeholder);
}

JsonWriter& JsonWriter::begin_object() {
  // Must precede the push, as the comma belongs to the enclosing container and not to the new one.
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true, true, {}});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  stack_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{true, false, {}});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  stack_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  // Stored before any value is written, so that a fault in the value can name this key.
  l.key.assign(k);
  if (!is_valid_utf8(k) && error_.empty())
    error_ = fmt::format("invalid UTF-8 in a key of field `{}`", current_field());
  // A key that is not UTF-8 is written as an empty string, since append_json_string requires valid
  // input.
  append_json_string(&out_, is_valid_utf8(k) ? k : std::string_view());
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  if (is_valid_utf8(s)) {
    append_json_string(&out_, s);
  } else {
    refuse("invalid UTF-8", "\"\"");
  }
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  out_.append(fmt::format_int(v).str());
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  out_.append(fmt::format_int(v).str());
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    append_f32(&out_, v);
  } else {
    refuse("non-finite float", "0.0");
  }
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_f64(&out_, v);
  } else {
    refuse("non-finite float", "0.0");
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

// Recurses once per nesting level; trees from parse_json are at most 128 deep.
JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::kNull: return null();
    case JsonKind::kBool: return boolean(v.b);
    case JsonKind::kInt: return i64(v.i);
    case JsonKind::kUInt: return u64(v.u);
    case JsonKind::kFloat: return f64(v.d);
    case JsonKind::kString: return string(v.s);
    case JsonKind::kArray:
      begin_array();
      for (const JsonValue& item : v.items) value(item);
      return end_array();
    case JsonKind::kObject:
      begin_object();
      for (const JsonMember& m : v.members) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  // Reached only if kind holds none of the enumerators; a pending key still gets a value.
  return null();
}

Result<std::string, std::string> to_compact_json(const JsonValue& v) {
  JsonWriter w;
  w.value(v);
  return std::move(w).finish();
}

Result<std::string, std::string> JsonWriter::finish() && {
  // The error wins over the text, which may contain placeholders. Either string is moved out, so
  // the writer is spent afterwards.
  if (!error_.empty()) return Err(std::move(error_));
  return std::move(out_);
}

}  // namespace zorvadb::util
