/*
 * Pins down the exact text the JSON writer emits and the values, messages and positions the reader
 * returns. Most tests walk a table of cases, and several send the writer's output back through
 * parse_json so that the two sides are checked against each other. Errors from the typed getters
 * carry only a byte offset until locate() is given the same text that was parsed. Field lookups
 * hold pointers into the parsed tree, so each test keeps that tree in a named variable while it
 * uses them.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::util {
namespace {

// finish() can only be called on an rvalue, hence the move. The result is dereferenced unchecked,
// so s must be valid UTF-8.
std::string write_string(std::string_view s) {
  JsonWriter w;
  w.string(s);
  return *std::move(w).finish();
}

TEST(JsonWriter, EscapesExactlyWhatJsonRequires) {
  struct Case {
    // A std::string, since one case starts with a NUL byte and needs its explicit length of 3.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"a/b", "\"a/b\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 stays raw
  };
  for (const auto& c : cases) EXPECT_EQ(write_string(c.in), c.out);
  // Every control character individually.
  for (int ch = 0; ch < 0x20; ++ch) {
    std::string got = write_string(std::string(1, static_cast<char>(ch)));
    EXPECT_EQ(got.front(), '"');
    EXPECT_EQ(got[1], '\\') << ch;
    auto back = parse_json(got);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->s, std::string(1, static_cast<char>(ch)));
  }
}

TEST(JsonWriter, FloatsAreShortestRoundTrip) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {1.0f, "1.0"}, {0.0f, "0.0"},  {-0.0f, "-0.0"},   {0.1f, "0.1"},
      {1e-7f, "1e-7"}, {1.5e20f, "1.5e+20"}, {100.0f, "100.0"}, {0.3333333f, "0.3333333"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_f32(&s, c.in);
    EXPECT_EQ(s, c.out);
    auto v = parse_json(s);
    ASSERT_TRUE(v.has_value()) << s;
    // Compared by bits because -0.0f == 0.0f, so a lost sign would pass an ordinary comparison.
    EXPECT_EQ(std::bit_cast<uint32_t>(*json::get_f32(*v)), std::bit_cast<uint32_t>(c.in)) << s;
  }
  std::string d;
  // Had the double been widened from a float, the text would be 0.10000000149011612.
  append_f64(&d, 0.1);
  EXPECT_EQ(d, "0.1");
}

TEST(JsonWriter, CompactWithCommasAndKeys) {
  JsonWriter w;
  // Covers each comma source: none before the first item of a container, none between a key and
  // its value, and one before every later item or key.
  w.begin_object().key("a").u64(1).key("b").begin_array().i64(-2).boolean(true).null().end_array();
  w.key("c").begin_object().end_object().key("d").raw("[1]").end_object();
  EXPECT_EQ(*std::move(w).finish(), R"({"a":1,"b":[-2,true,null],"c":{},"d":[1]})");
}

TEST(JsonWriter, RefusesNonFiniteAndInvalidUtf8NamingTheField) {
  struct Case {
    float f;
    std::string s;
    const char* error;
  } cases[] = {
      {NAN, "ok", "non-finite float in field `salience`"},
      {INFINITY, "ok", "non-finite float in field `salience`"},
      {1.0f, "bad \xff", "invalid UTF-8 in field `content`"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // In the first two cases a valid key and string follow the bad float, and the message must
    // still name `salience`.
    w.begin_object().key("salience").f32(c.f).key("content").string(c.s).end_object();
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  JsonWriter w;
  // Array elements have no key of their own, so the name comes from the enclosing object's current
  // key.
  w.begin_object().key("embedding").begin_array().f32(1).f32(-INFINITY).end_array().end_object();
  EXPECT_EQ(std::move(w).finish().error(), "non-finite float in field `embedding`");
}

TEST(JsonReader, SyntaxAndStructureErrors) {
  struct Case {
    std::string in;
    std::string error;  // prefix of the located message
  } cases[] = {
      {"{} x", "trailing characters at line 1 column"},
      {"[1,2", "syntax error"},
      {"", "syntax error"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
      {"\"\xff\"", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
  // 128 nested arrays are the deepest accepted; the table above holds 129, one too many.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_TRUE(parse_json(" {\"a\" : [ 1 , 2 ] } \n").has_value());
}

TEST(JsonReader, PositionsNameLineAndColumn) {
  auto tree = parse_json("{\n  \"n\": \"x\"\n}");
  ASSERT_TRUE(tree.has_value());
  auto f = json::ObjectFields::read(*tree, "struct T", {"n", "m"});
  ASSERT_TRUE(f.has_value());
  auto n = json::get_u64(*f->get("n"));
  ASSERT_FALSE(n.has_value());
  JsonError e = n.error();
  e.locate("{\n  \"n\": \"x\"\n}");
  EXPECT_EQ(e.to_string(), "invalid type: string \"x\", expected u64 at line 2 column 10");
  auto m = f->require("m");
  ASSERT_FALSE(m.has_value());
  JsonError e2 = m.error();
  e2.locate("{\n  \"n\": \"x\"\n}");
  EXPECT_EQ(e2.to_string(), "missing field `m` at line 3 column 1");
}

TEST(JsonReader, TypedValues) {
  auto v = [](const char* s) { return *parse_json(s); };
  EXPECT_EQ(*json::get_u64(v("18446744073709551615")), 18446744073709551615ull);
  // 4294967296 is 2^32, one above the u32 maximum. An integer out of range is an invalid value,
  // while 1.5 below is an invalid type.
  EXPECT_EQ(json::get_u32(v("4294967296")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::get_u64(v("-1")).error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::get_u64(v("1.5")).error().message,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(json::get_f32(v("null")).error().message, "invalid type: null, expected f32");
  EXPECT_EQ(*json::get_f32(v("3")), 3.0f);
  EXPECT_EQ(*json::get_i64(v("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json::get_bool(v("[]")).error().message, "invalid type: sequence, expected a boolean");
  constexpr std::string_view names[] = {"A", "B"};
  EXPECT_EQ(*json::get_unit_variant(v("\"B\""), names), 1u);
  EXPECT_EQ(*json::get_unit_variant(v("{\"A\":null}"), names), 0u);
  // Variant names match case-sensitively, so "b" is not "B".
  EXPECT_EQ(json::get_unit_variant(v("\"b\""), names).error().message,
            "unknown variant `b`, expected one of `A`, `B`");
  EXPECT_EQ(json::get_unit_variant(v("5"), names).error().message,
            "invalid type: integer `5`, expected variant identifier");
}

TEST(JsonReader, DuplicateKnownFieldFailsUnknownIsSkipped) {
  // Both `a` and `x` occur twice, so the list of known fields alone decides whether reading fails.
  auto t = *parse_json(R"({"a":1,"x":1,"x":2,"a":2})");
  auto f = json::ObjectFields::read(t, "struct T", {"a"});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "duplicate field `a`");
  auto g = json::ObjectFields::read(t, "struct T", {"b"});
  ASSERT_TRUE(g.has_value());
  // `x` is in the document, but a field not asked for in read() is reported as absent.
  EXPECT_EQ(g->get("x"), nullptr);
}

TEST(JsonReader, F32NarrowsWithARangeCheck) {
  auto f32 = [](const char* s) {
    auto v = parse_json(s);
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a lambda that
    // returns a value.
    EXPECT_TRUE(v.ok()) << s;
    return json::get_f32(*v);
  };
  EXPECT_EQ(*f32("3.4028234663852886e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(*f32("-3.4028234663852886e38"), -std::numeric_limits<float>::max());
  // Just below FLT_MAX plus half an ulp still rounds to FLT_MAX.
  EXPECT_EQ(*f32("3.4028235677973362e38"), std::numeric_limits<float>::max());
  // Only large magnitudes are refused; a value too small for f32 rounds to zero.
  EXPECT_EQ(*f32("1e-50"), 0.0f);
  // Integers round once, straight to f32 (through f64 this one would land
  // on a tie and round down).
  EXPECT_EQ(*f32("1152921573326323713"), static_cast<float>(1152921573326323713ull));
  // The input is 2^60 + 2^36 + 1, and floats near 2^60 are 2^37 apart, so it lies just above the
  // midpoint and rounds up. A double there has steps of 2^8 and would drop the final 1, leaving an
  // exact tie.
  EXPECT_EQ(*f32("1152921573326323713"), 0x1p60f + 0x1p37f);
  EXPECT_EQ(*f32("-1152921573326323713"), -(0x1p60f + 0x1p37f));
  // 2^64 - 1 has no exact f32 and rounds up to 2^64, still far below the range limit.
  EXPECT_EQ(*f32("18446744073709551615"), 0x1p64f);
  // The first value is the bound itself, 2^128 - 2^103, which is already refused; the accepted
  // value above is the double just below it.
  for (const char* s : {"3.4028235677973366e38", "1e39", "-1e39", "1e300"}) {
    auto r = f32(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(r.error().message.starts_with("invalid value: floating point `"))
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("`, expected f32")) << r.error().message;
  }
  EXPECT_EQ(f32("1e39").error().message, "invalid value: floating point `1e+39`, expected f32");
  // JSON text has no spelling for infinity or NaN, so these values are built by hand.
  JsonValue inf;
  inf.kind = JsonKind::kFloat;
  inf.d = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::get_f32(inf).ok());
  inf.d = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::get_f32(inf).ok());
  // Every f32 the writer produces reads back.
  for (float x : {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min(), 0.7f}) {
    // FLT_MAX is written as 3.4028235e+38, slightly more than FLT_MAX itself. It reads back
    // because the limit lies half an ulp higher.
    std::string text;
    append_f32(&text, x);
    EXPECT_EQ(*f32(text.c_str()), x) << text;
  }
}

TEST(JsonWriter, WritesAParsedValueBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"5", "5"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {"1e20", "1e+20"},
      {"true", "true"},
      {"null", "null"},
      {"\"a\\u00e9\\n\"", "\"a\xc3\xa9\\n\""},
      {" [1, \"x\", [] , {}] ", "[1,\"x\",[],{}]"},
      {"{\"b\": 1, \"a\": {\"c\": [null]}}", "{\"b\":1,\"a\":{\"c\":[null]}}"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    // Number kinds survive the trip: 5 stays an integer without a fraction, while 2.0 keeps its
    // fraction and 1e20 its exponent. Members stay in document order, `b` before `a`.
    auto text = to_compact_json(*v);
    ASSERT_TRUE(text.ok()) << c.in;
    EXPECT_EQ(*text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace zorvadb::util
