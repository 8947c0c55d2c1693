/*
 * Runs JSON literals through the reader and the schema decoders together, then checks the records,
 * error messages, log events and texts that result. The cases therefore pin the reader's wording
 * and limits as well as the schema's own rules. The text tests mostly build records by hand, which
 * keeps them independent of decoding. Each test stands alone and can run in any order.
 */
#include "zorvadb/extraction/schema.h"

#include <string>

#include <gtest/gtest.h>

#include "zorvadb/extraction/test_util.h"

namespace zorvadb::extraction {
namespace {

using testutil::LogCapture;

// Reader and schema failures come back through the same Result, so the tests below need not tell
// them apart.
Result<ExtractionResult, util::JsonError> decode(std::string_view text) {
  return util::decode_json<ExtractionResult>(text, extraction_result_from_json);
}

TEST(ExtractionSchema, DefaultsAndConversions) {
  auto r = decode(R"({"memories": [
      {"content": "a", "memory_type": "fact"},
      {"content": "b", "memory_type": "decision", "confidence": 1, "entities": ["X"],
       "tags": ["t"], "context": ["c"], "reasoning": "why", "extra": {"ignored": true}}],
    "unknown": 1})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->memories.size(), 2u);
  // The braces fill members in declaration order. entities, tags and context have the same type,
  // so swapping them in the struct would still compile but change what these lines check. Exact
  // float comparison works because 0.5 and 1.0 have exact binary forms.
  EXPECT_EQ(r->memories[0], (ExtractedMemory{"a", "fact", 0.5f, {}, {}, {}, ""}));
  EXPECT_EQ(r->memories[1], (ExtractedMemory{"b", "decision", 1.0f, {"X"}, {"t"}, {"c"}, "why"}));
  EXPECT_TRUE(r->entities.empty());

  // One attribute for each JSON kind. A null inside attributes becomes the text "null", whereas a
  // null in place of the whole object is an error, as the failure table shows.
  auto e = decode(R"({"memories": [], "entities": [
      {"name": "Max", "entity_type": "pet", "attributes": {"age": 7, "good": true, "none": null,
        "list": [1, "x"], "obj": {"b": 1.5, "a": "z"}, "breed": "Golden Retriever"}},
      {"name": "Ivka", "entity_type": "person"}]})");
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  ASSERT_EQ(e->entities.size(), 2u);
  // Nested values lose their optional blanks, so [1, "x"] becomes [1,"x"]. The inner object keeps
  // the reply's order, b before a; sorting applies just to the outer attribute names.
  const std::map<std::string, std::string> attrs = {
      {"age", "7"},           {"good", "true"}, {"none", "null"},
      {"list", "[1,\"x\"]"},  {"obj", "{\"b\":1.5,\"a\":\"z\"}"},
      {"breed", "Golden Retriever"}};
  EXPECT_EQ(e->entities[0].attributes, attrs);
  EXPECT_TRUE(e->entities[1].attributes.empty());
}

TEST(ExtractionSchema, DecodingFailures) {
  // The confidence cases of 1e39 and -1e39 fit a double but lie beyond the largest float, about
  // 3.4e38, so they reach the f32 conversion and fail there. The struct names in the last two
  // messages are the strings the decoders pass to ObjectFields::read.
  struct Case {
    const char* json;
    const char* message;  // the start of the decoder's message
  } cases[] = {
      {R"({"entities": []})", "missing field `memories`"},
      {R"({"memories": null})", "invalid type: null, expected a sequence"},
      {R"({"memories": [{"memory_type": "fact"}]})", "missing field `content`"},
      {R"({"memories": [{"content": "a"}]})", "missing field `memory_type`"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "confidence": "0.9"}]})",
       "invalid type: string \"0.9\", expected f32"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "reasoning": null}]})",
       "invalid type: null, expected a string"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "tags": "t"}]})",
       "invalid type: string \"t\", expected a sequence"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "tags": [1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"memories": [{"content": "a", "content": "b", "memory_type": "fact"}]})",
       "duplicate field `content`"},
      {R"({"memories": [], "memories": []})", "duplicate field `memories`"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "confidence": 1e39}]})",
       "invalid value: floating point `1e+39`, expected f32"},
      {R"({"memories": [{"content": "a", "memory_type": "fact", "confidence": -1e39}]})",
       "invalid value: floating point `-1e+39`, expected f32"},
      {R"({"memories": [], "entities": [{"name": "Max", "type": "pet"}]})",
       "missing field `entity_type`"},
      {R"({"memories": [], "entities": [{"name": "Max", "entity_type": "pet", "attributes": []}]})",
       "invalid type: sequence, expected a map"},
      {R"({"memories": [], "entities": [{"name": "Max", "entity_type": "pet", "attributes": null}]})",
       "invalid type: null, expected a map"},
      {R"({"memories": [], "entities": null})", "invalid type: null, expected a sequence"},
      {R"(["memories"])", "invalid type: sequence, expected struct ExtractionResult"},
      {R"({"memories": [["a", "fact"]]})", "invalid type: sequence, expected struct ExtractedMemory"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.json);
    // ASSERT stops the test here because error() has no meaning on a success. The message check
    // below uses EXPECT, so one wrong text does not hide the later cases. Only the start is
    // compared, leaving the rest of the message free to change.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.json << "\n" << r.error().message;
  }
}

TEST(ExtractionSchema, OutOfRangeConfidenceAndDeepNesting) {
  // 1e400 is past every double: the reader refuses it before any f32
  // conversion.
  auto huge = decode(R"({"memories": [{"content": "a", "memory_type": "fact", "confidence": 1e400}]})");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message.find("number overflow parsing '1e400'"), std::string::npos)
      << huge.error().message;
  // The four levels are the outer object, the entities array, the entity object and the attributes
  // object.
  std::string deep = R"({"memories": [], "entities": [{"name": "n", "entity_type": "t", "attributes": {"a": )";
  // 4 levels so far; 125 arrays make 129, one past the reader's limit.
  for (int i = 0; i < 125; ++i) deep += '[';
  for (int i = 0; i < 125; ++i) deep += ']';
  deep += "}}]}";
  auto r = decode(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded")) << r.error().message;
  std::string ok = R"({"memories": [], "entities": [{"name": "n", "entity_type": "t", "attributes": {"a": )";
  // One array fewer than above gives 4 + 124 = 128 levels, the deepest nesting that is accepted.
  for (int i = 0; i < 124; ++i) ok += '[';
  for (int i = 0; i < 124; ++i) ok += ']';
  ok += "}}]}";
  auto r2 = decode(ok);
  ASSERT_TRUE(r2.ok()) << r2.error().to_string();
  // The innermost array is empty, so the stored text is just 124 opening and 124 closing brackets,
  // 248 characters.
  EXPECT_EQ(r2->entities[0].attributes.at("a").size(), 248u);
}

TEST(ExtractionSchema, ReservedTagsAreDropped) {
  // The capture has to exist before decode runs, and at DEBUG level, since the drop events are
  // logged during decoding at that level.
  LogCapture log(util::LogLevel::DEBUG);
  auto r = decode(R"({"memories": [{"content": "a", "memory_type": "fact", "tags": [
      "scope:always", "fitness", "user_profile", "scope", "Scope:always", "context:x",
      "synthesis:true", "gist_for:Max", "source:enrichment", "turn", "turns", "date:2023/03/31",
      "community:1", "entity:max", "session:s", "ephemeral:true"]}]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Of 16 tags, 6 stay, in the reply's order, and 10 are dropped. The survivors show that matching
  // respects case ("Scope:always") and that a reserved word is not a prefix rule ("turn" goes,
  // "turns" stays).
  EXPECT_EQ(r->memories[0].tags,
            (std::vector<std::string>{"fitness", "scope", "Scope:always", "context:x", "turns",
                                      "date:2023/03/31"}));
  EXPECT_EQ(log.count("debug zorvadb_extraction::pipeline dropping reserved tag from extraction tag="),
            10u)
      << log.text();
  // The quotes around the tag come from debug_form.
  EXPECT_EQ(log.count("tag=\"scope:always\""), 1u) << log.text();
}

TEST(ExtractionSchema, EntityTextForms) {
  ExtractedEntity max{"Max", "pet", {{"category", "pet, family_member"}, {"breed", "Golden Retriever"}}};
  EXPECT_EQ(max.to_content(), "pet, family member \u2014 Max is a pet. Attributes: breed: Golden Retriever");
  EXPECT_EQ(max.embedding_key(), "Max (pet) [categories: pet, family_member] breed: Golden Retriever");

  // Three commas split this into four pieces, all empty once trimmed. to_content then drops the
  // category, while embedding_key repeats it unchanged.
  ExtractedEntity blanks{"Kit", "pet", {{"category", " , ,, "}}};
  EXPECT_EQ(blanks.to_content(), "Kit is a pet");
  EXPECT_EQ(blanks.embedding_key(), "Kit (pet) [categories:  , ,, ]");

  // An empty category counts as absent in both forms, and the other attribute is still written.
  ExtractedEntity empty_category{"Kit", "pet", {{"category", ""}, {"age", "3"}}};
  EXPECT_EQ(empty_category.to_content(), "Kit is a pet. Attributes: age: 3");
  EXPECT_EQ(empty_category.embedding_key(), "Kit (pet) age: 3");

  ExtractedEntity plain{"Ivka", "person", {}};
  EXPECT_EQ(plain.to_content(), "Ivka is a person");
  EXPECT_EQ(plain.embedding_key(), "Ivka (person)");

  // Attributes follow the byte order of their names, whatever the reply's.
  auto r = decode(R"({"memories": [], "entities": [{"name": "Drums", "entity_type": "item",
      "attributes": {"zeta": "1", "Alpha": "2", "category": "music_gear,hobby", "beta": "3"}}]})");
  ASSERT_TRUE(r.ok());
  // The article is fixed text, hence "a item". Upper case sorts first by byte value, so Alpha
  // comes before beta. The blank after the comma in "music gear, hobby" is added by the join, not
  // taken from the input.
  EXPECT_EQ(r->entities[0].to_content(),
            "music gear, hobby \u2014 Drums is a item. Attributes: Alpha: 2, beta: 3, zeta: 1");
  EXPECT_EQ(r->entities[0].embedding_key(),
            "Drums (item) [categories: music_gear,hobby] Alpha: 2 beta: 3 zeta: 1");
}

// The type and the confidence are set but must not show up in the key.
TEST(ExtractionSchema, MemoryEmbeddingKey) {
  ExtractedMemory m{"User likes tea", "preference", 0.9f, {}, {}, {}, ""};
  EXPECT_EQ(m.embedding_key(), "User likes tea");
  m.entities = {"User", "tea"};
  m.context = {"food", "daily_routine"};
  EXPECT_EQ(m.embedding_key(), "User likes tea [entities: User, tea] [context: food, daily_routine]");
  // Tags are set last, yet topics appear before context: the order is fixed by embedding_key, not
  // by how the record was filled.
  m.tags = {"drinks"};
  EXPECT_EQ(m.embedding_key(),
            "User likes tea [entities: User, tea] [topics: drinks] [context: food, daily_routine]");
}

}  // namespace
}  // namespace zorvadb::extraction
