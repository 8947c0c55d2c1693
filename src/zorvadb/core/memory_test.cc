/*
 * Pins the JSON form of a memory record from both sides. One fully populated record and its
 * expected text are the shared base: the round-trip tests compare them directly, Python reads the
 * written file as an independent check, and the reader tests change the text one piece at a time
 * to see what is tolerated and what is refused. Other tests cover new-record defaults, the indexed
 * text and values the writer must reject. A change to the base record or its text therefore
 * reaches most of these tests.
 */
#include "zorvadb/core/memory.h"

#include <cmath>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/python.h"
#include "zorvadb/util/env.h"

namespace zorvadb {
namespace {

// Sets every field, including the optional ones, and one attribute of each kind, so that a key
// dropped by the writer or reader shows up in a comparison.
MemoryNode full_record() {
  MemoryNode n;
  n.id = *MemoryId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c8");
  n.agent_id = *AgentId::from_str("00000000-0000-4000-8000-000000000001");
  n.user_id = *UserId::from_str("00000000-0000-4000-8000-000000000002");
  n.memory_type = MemoryType::AntiPattern;
  // The values exercise number formatting: whole numbers keep their ".0", while 1e-7 and 1.5e20
  // come out in exponent form.
  n.embedding = {0.1f, -1.0f, 1e-7f, 1.5e20f, 0.0f};
  // Mixes characters that need escaping (quote, backslash, newline, tab, byte 1) with ones that
  // must pass through unchanged: a two-byte and a four-byte UTF-8 sequence and a slash.
  n.content = "says \"hi\"\\ \n\t caf\xc3\xa9 \xf0\x9f\x98\x80 a/b \x01";
  n.created_at = 1700000000123456;
  n.accessed_at = 1700000000999999;
  // The largest 32-bit count; the reader error test raises it by one to cross the limit.
  n.access_count = 4294967295u;
  n.salience = 1.0f;
  n.confidence = 0.25f;
  n.space_id = *SpaceId::from_str("00000000-0000-4000-8000-000000000003");
  // The names ascend, matching the order in which std::map yields them and so the order in the
  // expected text.
  n.attributes["b"] = AttributeValue::of_boolean(true);
  n.attributes["f"] = AttributeValue::of_float(0.1);
  n.attributes["i"] = AttributeValue::of_integer(-5);
  n.attributes["s"] = AttributeValue::of_string("x");
  n.attributes["y"] = AttributeValue::of_bytes({0, 255});
  n.tags = {"scope:always", "turn"};
  n.valid_from = 10;
  n.valid_until = 20;
  n.context = "ctx";
  return n;
}

// The exact text expected for full_record(). edited() searches it for literal fragments, so a
// change in spelling or key order here can break the cases that rely on them.
constexpr const char* kFullJson =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","agent_id":"00000000-0000-4000-8000-000000000001",)"
    R"("user_id":"00000000-0000-4000-8000-000000000002","memory_type":"AntiPattern",)"
    R"("embedding":[0.1,-1.0,1e-7,1.5e+20,0.0],)"
    R"("content":"says \"hi\"\\ \n\t café 😀 a/b \u0001",)"
    R"("created_at":1700000000123456,"accessed_at":1700000000999999,"access_count":4294967295,)"
    R"("salience":1.0,"confidence":0.25,"space_id":"00000000-0000-4000-8000-000000000003",)"
    R"("attributes":{"b":{"Boolean":true},"f":{"Float":0.1},"i":{"Integer":-5},"s":{"String":"x"},)"
    R"("y":{"Bytes":[0,255]}},"tags":["scope:always","turn"],"valid_from":10,"valid_until":20,)"
    R"("context":"ctx"})";

// Comparing the text alone would miss a reader fault and comparing records alone would miss a
// format change, so both are checked, then the text is written once more from the record read
// back.
TEST(MemoryJson, FullRecordRoundTripsByteExactly) {
  MemoryNode n = full_record();
  auto json = memory_to_json(n);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, kFullJson);
  auto back = memory_from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, n);
  EXPECT_EQ(*memory_to_json(*back), *json);
}

// A writer and reader that shared a mistake would still agree with each other; a separate JSON
// parser would not. Key order, float bits, content bytes and large integers are compared with
// values computed here from the record.
TEST(MemoryJson, PythonReadsTheSameValues) {
  testing::TempDir dir;
  const std::string path = dir.file("record.json");
  ASSERT_TRUE(util::Env::posix()->write_file(path, *memory_to_json(full_record()), false).has_value());
  // Python prints what it read, f32 values as their bit patterns.
  auto out = testing::run_python(
      "import json, struct, sys\n"
      "r = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
      "f = lambda x: struct.pack('<f', x).hex()\n"
      "print(list(r.keys()))\n"
      "print([f(x) for x in r['embedding']], f(r['salience']), f(r['confidence']))\n"
      "print(r['content'].encode('utf-8').hex())\n"
      "print(r['access_count'], r['created_at'], r['attributes']['y'], r['attributes']['f'])\n",
      {path});
  ASSERT_TRUE(out.has_value()) << out.error();
  const MemoryNode n = full_record();
  // Lists the low byte first to match Python's '<f' packing: 1.0f has the bits 3f800000 and gives
  // "0000803f".
  auto bits = [](float x) {
    uint32_t b = std::bit_cast<uint32_t>(x);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", b & 0xFF, (b >> 8) & 0xFF, (b >> 16) & 0xFF,
                       b >> 24);
  };
  // Rebuilds Python's printed form of a list of strings, with single quotes and a comma and space
  // before every item but the first.
  std::string floats = "[";
  for (size_t i = 0; i < n.embedding.size(); ++i)
    floats += (i ? ", '" : "'") + bits(n.embedding[i]) + "'";
  floats += "] " + bits(n.salience) + " " + bits(n.confidence) + "\n";
  std::string content_hex;
  // The unsigned type matters: a signed char would turn byte c3 into a negative number and print
  // it with a minus sign.
  for (unsigned char c : n.content) content_hex += fmt::format("{:02x}", c);
  EXPECT_EQ(*out,
            "['id', 'agent_id', 'user_id', 'memory_type', 'embedding', 'content', 'created_at', "
            "'accessed_at', 'access_count', 'salience', 'confidence', 'space_id', 'attributes', "
            "'tags', 'valid_from', 'valid_until', 'context']\n" +
                floats + content_hex +
                "\n4294967295 1700000000123456 {'Bytes': [0, 255]} {'Float': 0.1}\n");
}

TEST(MemoryJson, NewRecordDefaults) {
  AgentId agent = AgentId::generate();
  MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, "hello", {});
  EXPECT_EQ(n.agent_id, agent);
  EXPECT_TRUE(n.user_id.is_nil());
  EXPECT_TRUE(n.space_id.is_nil());
  EXPECT_EQ(n.created_at, n.accessed_at);
  // The bound is in microseconds and falls in September 2020, so a clock that returned seconds or
  // milliseconds would fail.
  EXPECT_GT(n.created_at, 1600000000000000u);
  EXPECT_EQ(n.salience, 1.0f);
  EXPECT_EQ(n.confidence, 1.0f);
  EXPECT_FALSE(n.context.has_value());
  std::string json = *memory_to_json(n);
  EXPECT_NE(json.find("\"embedding\":[]"), std::string::npos);
  EXPECT_EQ(json.find("valid_from"), std::string::npos);
  // Absent optional fields must leave no trace, not even a null; the search is valid because the
  // content "hello" cannot match.
  EXPECT_EQ(json.find("null"), std::string::npos);
  EXPECT_EQ(*memory_from_json(json), n);
}

TEST(MemoryJson, IndexedText) {
  // The spaces around the body and the context show that nothing is trimmed when the two are
  // joined.
  MemoryNode n = MemoryNode::create(AgentId(), MemoryType::Episodic, " body ", {});
  EXPECT_EQ(n.indexed_text(), " body ");
  n.context = "";
  EXPECT_EQ(n.indexed_text(), " body ");
  // An empty context does not affect the indexed text, yet it is stored and must come back as
  // present and empty.
  EXPECT_NE(memory_to_json(n)->find("\"context\":\"\""), std::string::npos);
  EXPECT_EQ(memory_from_json(*memory_to_json(n))->context, std::optional<std::string>(""));
  n.context = " ctx ";
  EXPECT_EQ(n.indexed_text(), " ctx \n body ");
}

// Edits kFullJson: replaces the first occurrence of `from` with `to`.
std::string edited(std::string_view from, std::string_view to) {
  // The check is EXPECT because ASSERT cannot be used in a function that returns a value. If the
  // fragment is not found, the replace that follows throws std::out_of_range.
  std::string s = kFullJson;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(MemoryJson, ReaderAcceptsLenientForms) {
  struct Case {
    std::string json;
    const char* what;
  } cases[] = {
      {edited(R"("user_id":"00000000-0000-4000-8000-000000000002",)", ""), "missing user_id"},
      {edited(R"("context":"ctx")", R"("context":null,"extra":{"deep":[1,{"x":null}]})"),
       "null optional, unknown key"},
      {edited(R"("AntiPattern")", R"({"AntiPattern":null})"), "unit variant as object"},
      {edited(R"("salience":1.0)", R"("salience":1)"), "integer in float field"},
      {edited(R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
              R"("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8")"),
       "URN id"},
      {" \n" + std::string(kFullJson) + " \t\r\n", "surrounding whitespace"},
  };
  for (const auto& c : cases) {
    auto r = memory_from_json(c.json);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
  }
  // Acceptance alone does not show what was stored, so two of the forms are read again and their
  // fields inspected.
  auto r = memory_from_json(edited(R"("user_id":"00000000-0000-4000-8000-000000000002",)", ""));
  EXPECT_TRUE(r->user_id.is_nil());
  auto s = memory_from_json(edited(R"("context":"ctx")", R"("context":null,"extra":1)"));
  EXPECT_FALSE(s->context.has_value());
  // An unknown key is skipped rather than kept, so writing the record again loses it.
  EXPECT_EQ(memory_to_json(*s)->find("extra"), std::string::npos);
}

TEST(MemoryJson, ReaderErrors) {
  struct Case {
    std::string json;
    std::string error;  // prefix of the display text
  } cases[] = {
      {edited(R"(,"tags":["scope:always","turn"])", ""), "missing field `tags` at line 1 column"},
      {edited(R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)", ""), "missing field `id`"},
      {edited(R"("salience":1.0,)", R"("salience":1.0,"salience":2.0,)"),
       "duplicate field `salience`"},
      {edited(R"("AntiPattern")", R"("antipattern")"),
       "unknown variant `antipattern`, expected one of `Episodic`, `Semantic`, `Procedural`, "
       "`AntiPattern`, `Reasoning`, `Correction`"},
      {edited(R"({"Integer":-5})", R"({"Int":-5})"),
       "unknown variant `Int`, expected one of `String`, `Integer`, `Float`, `Boolean`, `Bytes`"},
      {edited(R"("salience":1.0)", R"("salience":null)"), "invalid type: null, expected f32"},
      {edited(R"("created_at":1700000000123456)", R"("created_at":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {edited(R"("access_count":4294967295)", R"("access_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {edited(R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", R"("67e55044")"),
       "UUID parsing failed: invalid length"},
      {edited(R"("memory_type":"AntiPattern")", R"("memory_type":3)"),
       "invalid type: integer `3`, expected variant identifier"},
      {edited(R"([0,255])", R"([0,256])"), "invalid value: integer `256`, expected u8"},
      {std::string(kFullJson) + "x", "trailing characters"},
      {"[1]", "invalid type: sequence, expected struct MemoryNode"},
      {std::string(200, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = memory_from_json(c.json);
    // ASSERT ends the test here, since the lines below call error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
    std::string text = r.error().to_string();
    // rfind with position 0 can match only at the start, making this a prefix test; the column
    // that follows in the message is left unpinned.
    EXPECT_EQ(text.rfind("serialization error: " + c.error, 0), 0u) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(MemoryJson, WriterRefusesWhatCouldNotBeReadBack) {
  MemoryNode n = full_record();
  n.embedding[2] = NAN;
  auto r = memory_to_json(n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "serialization error: non-finite float in field `embedding`");
  // Each case starts again from a good record, so the error can come only from the one value
  // changed.
  n = full_record();
  n.confidence = -INFINITY;
  EXPECT_EQ(memory_to_json(n).error().to_string(),
            "serialization error: non-finite float in field `confidence`");
  n = full_record();
  n.attributes["f"] = AttributeValue::of_float(NAN);
  EXPECT_FALSE(memory_to_json(n).has_value());
  n = full_record();
  // Byte c3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
  n.tags.push_back("bad\xc3");
  EXPECT_EQ(memory_to_json(n).error().to_string(),
            "serialization error: invalid UTF-8 in field `tags`");
}

TEST(MemoryJson, AttributeOrderDoesNotMatter) {
  auto a = memory_from_json(kFullJson);
  // Swaps the first two attributes and gives "b" twice, false and then true. Equality with the
  // original holds only if order is ignored and the later value wins.
  auto b = memory_from_json(edited(R"("b":{"Boolean":true},"f":{"Float":0.1},)",
                                   R"("f":{"Float":0.1},"b":{"Boolean":false},"b":{"Boolean":true},)"));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(a->attributes, b->attributes);  // a repeated name keeps the last value
}

}  // namespace
}  // namespace zorvadb
