/*
 * Exercises the reply parser, the category and finding mappings, the two-pass extraction and the
 * screens without a network or a real embedding model. ScriptedProvider hands out queued replies
 * or errors in order and records the calls it gets, so tests can check both the result and what
 * was asked. TableEmbedder looks vectors up by text, which lets a test choose the cosine between
 * two memories. LogCapture is created just before the step whose log lines are counted. Expected
 * numbers lean on the settings from config(): a quality threshold of 0.7, a deduplication
 * threshold of 0.85 and a cap of 50.
 */
#include "zorvadb/extraction/pipeline.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/extraction/prompts.h"
#include "zorvadb/extraction/test_util.h"

namespace zorvadb::extraction {
namespace {

using cognitive::InferredAction;
using testutil::LogCapture;
using testutil::ScriptedProvider;
using testutil::TableEmbedder;

// One pass by default, so a test that is not about verification has to queue only one reply. The
// endpoint is a mere filler, as ScriptedProvider answers in its place.
ExtractionConfig config(uint64_t passes = 1) {
  ExtractionConfig c = testutil::test_config(LlmProvider::OpenAI, "k",
                                             "http://127.0.0.1:9/v1/chat/completions", "m");
  c.extraction_passes = passes;
  return c;
}

// A reply of memories named {prefix}0, {prefix}1, ... with confidence 0.9.
std::string memories_reply(size_t n, std::string_view prefix, size_t entities = 0) {
  // The JSON is put together by hand so that the tests feed the parser real text and not the
  // output of a serializer.
  std::string out = "{\"memories\": [";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Doubled braces are fmt's escape for literal ones. The confidence of 0.9 lies above the
    // quality threshold, so that screen lets these memories pass.
    out += fmt::format(R"({{"content": "{}{}", "memory_type": "fact", "confidence": 0.9}})", prefix, i);
  }
  out += "], \"entities\": [";
  for (size_t i = 0; i < entities; ++i) {
    if (i > 0) out += ",";
    // The extra "e" keeps entity names apart from memory names: prefix "v" gives "ve0" where the
    // memory is "v0".
    out += fmt::format(R"({{"name": "{}e{}", "entity_type": "person"}})", prefix, i);
  }
  return out + "]}";
}

MemoryNode existing_memory(std::string content, std::vector<float> embedding) {
  MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, std::move(content),
                                    std::move(embedding));
  // Fixed times keep the stored record the same from run to run. The id is not fixed, so tests
  // read it back from the record.
  n.created_at = n.accessed_at = 1;
  return n;
}

// The defaults describe a memory that passes the quality screen and maps to Semantic, so a test
// names only what it varies.
ExtractedMemory memory(std::string content, float confidence = 0.9f,
                       std::string type = "fact") {
  ExtractedMemory m;
  m.content = std::move(content);
  m.memory_type = std::move(type);
  m.confidence = confidence;
  return m;
}

TEST(ParseExtractionResponse, ReplyTable) {
  // Each reply here must parse, even when it holds nothing. The white space row includes U+3000,
  // so trimming has to go beyond ASCII. In the "brace in a string" row, counting braces without
  // regard to strings would end the object at the memory's own closing brace and leave the list
  // open.
  struct Case {
    std::string name;
    std::string reply;
    size_t memories;
    size_t entities;
    // Left empty, it switches the content check off for rows with no memory or where the content
    // does not matter.
    std::string first_content = "";
  } cases[] = {
      {"empty", "", 0, 0},
      {"white space", " \n\t\xe3\x80\x80 ", 0, 0},
      {"no object", "I found nothing to extract.", 0, 0},
      {"memories only", "{\"memories\": []}", 0, 0},
      {"fenced", "```json\n{\"memories\": [{\"content\": \"a\", \"memory_type\": \"fact\"}]}\n```", 1, 0, "a"},
      {"fence repeated", "```json```json {\"memories\": []} ``````", 0, 0},
      {"plain fence", "```\n{\"memories\": [], \"entities\": [{\"name\": \"n\", \"entity_type\": \"t\"}]}\n```",
       0, 1},
      {"capital fence is skipped by the brace search", "```JSON\n{\"memories\": []}\n```", 0, 0},
      {"sentence around", "Here it is: {\"memories\": [{\"content\": \"b\", \"memory_type\": \"x\"}]} Hope it helps!",
       1, 0, "b"},
      {"brace in a string", R"({"memories": [{"content": "set {a} } here", "memory_type": "fact"}]} tail })",
       1, 0, "set {a} } here"},
      {"escaped quote", R"({"memories": [{"content": "say \"}\" now", "memory_type": "fact"}]})", 1, 0,
       "say \"}\" now"},
      {"only the first object", R"({"memories": []} {"memories": [{"content": "c", "memory_type": "f"}]})",
       0, 0},
      {"confidence integer", R"({"memories": [{"content": "d", "memory_type": "fact", "confidence": 1}]})", 1,
       0, "d"},
  };
  for (const auto& c : cases) {
    auto r = ExtractionPipeline::parse_extraction_response(c.reply);
    // Must be an ASSERT, since the lines below read the result and would be invalid on an error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->memories.size(), c.memories) << c.name;
    EXPECT_EQ(r->entities.size(), c.entities) << c.name;
    if (!c.first_content.empty() && !r->memories.empty()) {
      EXPECT_EQ(r->memories[0].content, c.first_content) << c.name;
    }
  }
  // Two confidence forms in one reply: an integer is accepted as a float, and a missing field
  // becomes 0.5, which is below the default quality threshold.
  auto one = ExtractionPipeline::parse_extraction_response(
      R"({"memories": [{"content": "d", "memory_type": "fact", "confidence": 1}, {"content": "e", "memory_type": "fact"}]})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->memories[0].confidence, 1.0f);
  EXPECT_EQ(one->memories[1].confidence, 0.5f);
}

TEST(ParseExtractionResponse, FailuresAndTheirEvents) {
  // Covers both stages that can fail. Only the unclosed object fails in the JSON reader; the other
  // rows are well-formed JSON that does not fit the schema.
  struct Case {
    std::string name;
    std::string reply;
    std::string message_start;  // after "parse error: Failed to parse extraction JSON: "
    bool json_stage;            // the reader failed (else the decoder)
  } cases[] = {
      {"never closes", "{\"memories\": [", "", true},
      {"missing memories", "{\"entities\": []}", "missing field `memories`", false},
      {"string confidence", R"({"memories": [{"content": "a", "memory_type": "f", "confidence": "0.9"}]})",
       "invalid type: string \"0.9\", expected f32", false},
      {"attributes list", R"({"memories": [], "entities": [{"name": "n", "entity_type": "t", "attributes": []}]})",
       "invalid type: sequence, expected a map", false},
      {"type instead of entity_type", R"({"memories": [], "entities": [{"name": "Max", "type": "pet"}]})",
       "missing field `entity_type`", false},
      {"confidence 1e39", R"({"memories": [{"content": "a", "memory_type": "f", "confidence": 1e39}]})",
       "invalid value: floating point `1e+39`, expected f32", false},
      {"reasoning null", R"({"memories": [{"content": "a", "memory_type": "f", "reasoning": null}]})",
       "invalid type: null, expected a string", false},
  };
  for (const auto& c : cases) {
    // A new capture per row, so a count of 1 refers to this row's reply alone.
    LogCapture log(util::LogLevel::DEBUG);
    auto r = ExtractionPipeline::parse_extraction_response(c.reply);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Parse) << c.name;
    const std::string prefix = "parse error: Failed to parse extraction JSON: ";
    // An empty message_start leaves just the fixed prefix to match, so the reader's own wording is
    // not pinned for the unclosed object.
    ASSERT_TRUE(r.error().to_string().starts_with(prefix + c.message_start))
        << c.name << ": " << r.error().to_string();
    // Both stages must report a position. The replies are single-line, so the line is 1 in each
    // row.
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << c.name;
    if (c.json_stage) {
      EXPECT_EQ(log.count("error zorvadb_extraction::pipeline failed to parse LLM extraction "
                          "response as JSON error="),
                1u)
          << c.name << "\n" << log.text();
      // The preview shows the candidate from its first brace, which is where the parser started.
      EXPECT_EQ(log.count("response_preview={\"memories\": ["), 1u) << log.text();
    } else {
      EXPECT_EQ(log.count("error zorvadb_extraction::pipeline failed to deserialize extraction JSON "
                          "into ExtractionResult error=" + c.message_start),
                1u)
          << c.name << "\n" << log.text();
    }
  }
  // Nesting past the reader's limit, through a reply.
  std::string deep = "Result: {\"memories\": [], \"entities\": [{\"name\": \"n\", \"entity_type\": \"t\", "
                     "\"attributes\": {\"a\": ";
  // The root object, the entities list, the entity and its attributes make four levels, and the
  // 125 arrays bring the depth to 129. The brackets are balanced, so depth is the one thing wrong
  // with this input.
  deep += std::string(125, '[') + std::string(125, ']') + "}}]} done";
  auto r = ExtractionPipeline::parse_extraction_response(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Failed to parse extraction JSON: recursion limit exceeded"))
      << r.error().message();
  // A long candidate is previewed in 200 bytes, cut on a character boundary.
  LogCapture log(util::LogLevel::DEBUG);
  // The opening text is 14 bytes and the 185 spaces bring it to 199. The two-byte character then
  // covers bytes 200 and 201, so a plain cut at 200 would split it.
  std::string long_reply = "{\"memories\": [" + std::string(199 - 14, ' ') + "\xc3\xa9 oops";
  ASSERT_FALSE(ExtractionPipeline::parse_extraction_response(long_reply).ok());
  // The newline right after the spaces proves that the preview stopped at 199 bytes and dropped
  // the whole character.
  EXPECT_EQ(log.count("response_preview={\"memories\": [" + std::string(199 - 14, ' ') + "\n"), 1u)
      << log.text();
}

TEST(MapExtractionType, Table) {
  // The near misses matter most: a hyphen for the underscore, a leading space, and a final T with
  // a cedilla, which lower-cases to its own letter and not to "t". They fall through to Episodic.
  struct Case {
    const char* in;
    MemoryType out;
  } cases[] = {
      {"fact", MemoryType::Semantic},      {"Fact", MemoryType::Semantic},
      {"FACT", MemoryType::Semantic},      {"entity", MemoryType::Semantic},
      {"Decision", MemoryType::Semantic},  {"PREFERENCE", MemoryType::Semantic},
      {"correction", MemoryType::Correction}, {"anti_pattern", MemoryType::AntiPattern},
      {"ANTI_PATTERN", MemoryType::AntiPattern}, {"anti-pattern", MemoryType::Episodic},
      {"event", MemoryType::Episodic},     {" fact", MemoryType::Episodic},
      {"", MemoryType::Episodic},          {"FAC\xc5\xa2", MemoryType::Episodic},
  };
  for (const auto& c : cases) EXPECT_EQ(map_extraction_type_to_memory_type(c.in), c.out) << c.in;
}

TEST(ExtractionPipeline, ChatCallsPerPassSetting) {
  // The pass setting acts as a switch and not as a count: 0 and 1 give one call, 2 and 5 give two.
  // A first pass with two entities but no memories also stops after one call.
  struct Case {
    uint64_t passes;
    std::string first;
    size_t calls;
  } cases[] = {
      {1, memories_reply(3, "m"), 1},
      {2, memories_reply(3, "m"), 2},
      {5, memories_reply(3, "m"), 2},
      {2, memories_reply(0, "m", 2), 1},  // entities alone do not count
      {0, memories_reply(3, "m"), 1},
  };
  for (const auto& c : cases) {
    ScriptedProvider provider;
    provider.reply(c.first);
    // Queued for the one-call rows too, so an unwanted second call would find a reply and show up
    // in the call count.
    provider.reply(memories_reply(0, "v"));
    ExtractionPipeline pipeline(provider, config(c.passes));
    auto r = pipeline.extract_full("the conversation");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // An ASSERT, because the checks below index into the recorded calls.
    ASSERT_EQ(provider.calls.size(), c.calls) << c.passes;
    EXPECT_EQ(provider.calls[0].conversation, "the conversation");
    EXPECT_EQ(provider.calls[0].system_prompt, kExtractionSystemPrompt);
    if (c.calls == 2) {
      EXPECT_EQ(provider.calls[1].conversation, "the conversation");
      // The second call repeats the conversation and changes only the system prompt, which lists
      // the first pass as dashed lines in reply order.
      EXPECT_EQ(provider.calls[1].system_prompt,
                extraction_verification_prompt("- m0\n- m1\n- m2"));
    }
  }
}

TEST(ExtractionPipeline, VerificationAppendsAndTheCapKeepsTheFirst) {
  {
    ScriptedProvider provider;
    provider.reply(memories_reply(60, "a"));
    ExtractionPipeline pipeline(provider, config(1));
    LogCapture log(util::LogLevel::INFO);
    auto r = pipeline.extract_full("c");
    ASSERT_TRUE(r.ok());
    // The cap of 50 keeps a0 to a49 out of 60, so the order of the reply decides which memories
    // stay.
    ASSERT_EQ(r->memories.size(), 50u);
    EXPECT_EQ(r->memories.front().content, "a0");
    EXPECT_EQ(r->memories.back().content, "a49");
    EXPECT_EQ(log.count("warning zorvadb_extraction::pipeline truncating extractions to configured "
                        "maximum extracted=60 max=50"),
              1u)
        << log.text();
  }
  {
    ScriptedProvider provider;
    // 45 and 10 memories straddle the cap: the merged list has 55 entries and loses the last five,
    // v5 to v9. The 70 entities exceed 50 on their own, to show that the cap leaves them alone.
    provider.reply(memories_reply(45, "a", 1));
    provider.reply(memories_reply(10, "v", 70));
    ExtractionPipeline pipeline(provider, config(2));
    LogCapture log(util::LogLevel::INFO);
    auto r = pipeline.extract_full("c");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->memories.size(), 50u);
    EXPECT_EQ(r->memories[44].content, "a44");
    // Index 45 is the seam between the passes: the first pass fills 0 to 44, and five verified
    // memories take the remaining places.
    EXPECT_EQ(r->memories[45].content, "v0");
    EXPECT_EQ(r->memories[49].content, "v4");
    EXPECT_EQ(r->entities.size(), 71u);  // entities are never capped
    // Entities are appended in pass order too, so the single one of the first pass comes before
    // "ve0".
    EXPECT_EQ(r->entities[1].name, "ve0");
    EXPECT_EQ(log.count("info zorvadb_extraction::pipeline verification pass found additional "
                        "extractions new_memories=10 new_entities=70"),
              1u)
        << log.text();
    // The count of 55 shows that the cap is applied once, after both passes have been merged.
    EXPECT_EQ(log.count("truncating extractions to configured maximum extracted=55 max=50"), 1u);
  }
}

TEST(ExtractionPipeline, FailedOrUnreadableVerificationKeepsTheFirstPass) {
  {
    ScriptedProvider provider;
    provider.reply(memories_reply(2, "a"));
    // An ordinary provider error, unlike the interruption in the next test: the extraction still
    // succeeds with the two memories it has.
    provider.fail(classify_api_error(401, "", "OpenAI", "m"));
    ExtractionPipeline pipeline(provider, config(2));
    LogCapture log(util::LogLevel::INFO);
    auto r = pipeline.extract_full("c");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->memories.size(), 2u);
    // The count matches part of a line, so the expected text can stop after "Unauthorized." and
    // leave out the advice that follows.
    EXPECT_EQ(log.count("warning zorvadb_extraction::pipeline verification pass failed, using first "
                        "pass only: authentication failed: OpenAI returned 401 Unauthorized."),
              1u)
        << log.text();
  }
  {
    ScriptedProvider provider;
    provider.reply(memories_reply(2, "a"));
    // Valid JSON with a number where the content text belongs, so the provider call succeeds and
    // the decoder fails.
    provider.reply("{\"memories\": [{\"content\": 5}]}");
    ExtractionPipeline pipeline(provider, config(2));
    LogCapture log(util::LogLevel::INFO);
    auto r = pipeline.extract_full("c");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->memories.size(), 2u);
    // The parser logs this failure itself; extract_full adds no warning of its own.
    EXPECT_EQ(log.count("failed to deserialize extraction JSON into ExtractionResult"), 1u);
    EXPECT_EQ(log.count("verification pass found"), 0u);
  }
  {
    ScriptedProvider provider;
    provider.reply(memories_reply(2, "a"));
    // A readable but empty second pass is normal, and the "found additional" event must stay
    // silent for it.
    provider.reply("{\"memories\": []}");
    ExtractionPipeline pipeline(provider, config(2));
    LogCapture log(util::LogLevel::INFO);
    ASSERT_TRUE(pipeline.extract_full("c").ok());
    EXPECT_EQ(log.count("verification pass found"), 0u);
  }
}

TEST(ExtractionPipeline, InterruptedVerificationEndsTheExtraction) {
  ScriptedProvider provider;
  provider.reply(memories_reply(2, "a"));
  // Same setup as the 401 case above, with only the error kind changed, so the different outcome
  // comes from the interruption check.
  provider.fail(ExtractionError::Interrupted());
  ExtractionPipeline pipeline(provider, config(2));
  auto r = pipeline.extract_full("c");
  ASSERT_FALSE(r.ok());
  // The error arrives as it was, without a pipeline prefix, and the two memories already extracted
  // are not returned.
  EXPECT_EQ(r.error(), ExtractionError::Interrupted());
  EXPECT_EQ(r.error().to_string(), "interrupted");
}

TEST(ExtractionPipeline, FirstCallAndFirstParseFailTheExtraction) {
  ScriptedProvider provider;
  provider.fail(ExtractionError::Http("refused"));
  // Two passes are configured on purpose: a failed first pass must not lead to a verification
  // call.
  ExtractionPipeline pipeline(provider, config(2));
  auto r = pipeline.extract_full("c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ExtractionError::Http("refused"));
  // Queued after the first extraction has used up its error, so the same pipeline now gets a reply
  // whose "memories" is not a list.
  provider.reply("{\"memories\": 1}");
  auto p = pipeline.extract_full("c");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ExtractionError::Kind::Parse);
  // One call per extract_full, which shows that neither failure was retried or followed by a
  // second pass.
  EXPECT_EQ(provider.calls.size(), 2u);
}

TEST(ExtractionPipeline, QualityScreenKeepsTheThreshold) {
  ScriptedProvider provider;
  ExtractionPipeline pipeline(provider, config());
  // The largest float below 0.7f, so the test catches a comparison that is off by the smallest
  // possible step.
  const float below = std::nextafter(0.7f, 0.0f);
  std::vector<ExtractedMemory> ms = {memory("at", 0.7f), memory("below", below), memory("one", 1.0f),
                                     memory("zero", 0.0f)};
  auto kept = pipeline.filter_quality(ms);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].content, "at");
  EXPECT_EQ(kept[1].content, "one");

  // The decoded 0.7 has to reach the float threshold to be accepted. 0.6999 misses it, and the
  // memory without a confidence gets 0.5 and is rejected as well.
  provider.reply(R"({"memories": [{"content": "at", "memory_type": "fact", "confidence": 0.7},
      {"content": "below", "memory_type": "fact", "confidence": 0.6999},
      {"content": "default", "memory_type": "fact"}], "entities": [{"name": "E", "entity_type": "t"}]})");
  TableEmbedder embedder;
  LogCapture log(util::LogLevel::INFO);
  // With no stored memories both later screens return early, so confidence alone decides. The
  // empty embedder table would otherwise turn up as failed calls.
  auto r = pipeline.process("c", {}, embedder);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->accepted.size(), 1u);
  EXPECT_EQ(r->accepted[0].content, "at");
  ASSERT_EQ(r->rejected_quality.size(), 2u);
  EXPECT_EQ(r->rejected_quality[0].content, "below");
  EXPECT_EQ(r->rejected_quality[1].content, "default");
  EXPECT_EQ(r->entities.size(), 1u);
  EXPECT_EQ(embedder.calls, 0u);  // no existing memories: nothing embedded
  EXPECT_EQ(log.count("info zorvadb_extraction::pipeline extraction pipeline complete total=3 "
                      "accepted=1 rejected_quality=2 rejected_duplicate=0 contradictions=0"),
            1u)
      << log.text();
}

TEST(ExtractionPipeline, DuplicateScreen) {
  ScriptedProvider provider;
  TableEmbedder embedder;
  // Against {2, -1} the dot product is 2 - 2 = 0, and against {1, 2} the cosine is 1. The match is
  // therefore the second stored memory, and the search has to go past the first.
  embedder.vectors["new"] = {1.0f, 2.0f};
  const std::vector<MemoryNode> same = {existing_memory("x", {2.0f, -1.0f}),
                                        existing_memory("y", {1.0f, 2.0f})};
  // Vectors of three and zero elements against one of two: the cosine counts as 0, which is below
  // 0.85, so neither is a duplicate.
  const std::vector<MemoryNode> other_length = {existing_memory("z", {1.0f, 2.0f, 0.0f}),
                                                existing_memory("w", {})};

  ExtractionPipeline pipeline(provider, config());
  LogCapture log(util::LogLevel::DEBUG);
  EXPECT_TRUE(pipeline.check_duplicates(memory("new"), same, embedder));
  EXPECT_EQ(log.count(fmt::format("debug zorvadb_extraction::pipeline duplicate detected "
                                  "similarity=1 threshold=0.85 existing_id={}",
                                  same[1].id)),
            1u)
      << log.text();
  EXPECT_FALSE(pipeline.check_duplicates(memory("new"), other_length, embedder));

  ExtractionConfig zero = config();
  // At a threshold of 0 the mismatched vectors do count as duplicates, because 0 >= 0 holds; a
  // negative threshold has the same effect.
  zero.deduplication_threshold = 0.0f;
  EXPECT_TRUE(ExtractionPipeline(provider, zero).check_duplicates(memory("new"), other_length, embedder));
  zero.deduplication_threshold = -0.5f;
  EXPECT_TRUE(ExtractionPipeline(provider, zero).check_duplicates(memory("new"), other_length, embedder));

  ExtractionConfig off = config();
  off.enable_duplicate_check = false;
  // Earlier checks have already used the embedder, so the test compares against this count and not
  // against zero.
  const size_t before = embedder.calls;
  EXPECT_FALSE(ExtractionPipeline(provider, off).check_duplicates(memory("new"), same, embedder));
  // The check is on here but there is nothing to compare with, which is the second way to skip the
  // embedding.
  EXPECT_FALSE(pipeline.check_duplicates(memory("new"), {}, embedder));
  EXPECT_EQ(embedder.calls, before);

  embedder.failing = true;
  // The same pair was a duplicate above. With the embedder failing the answer is false, so a
  // broken embedder lets memories in and does not lose them.
  EXPECT_FALSE(pipeline.check_duplicates(memory("new"), same, embedder));
  EXPECT_EQ(log.count("warning zorvadb_extraction::pipeline failed to embed memory for dedup check "
                      "error=storage error: no vector for the text"),
            1u)
      << log.text();
}

TEST(ExtractionPipeline, ActionToFindingTable) {
  // Fixed ids allow the expected texts to be written out. Two different ones show which side a
  // finding refers to: a contradiction names the first memory, a new edge its target.
  const MemoryId a = MemoryId::from_str("11111111-1111-4111-8111-111111111111").value();
  const MemoryId b = MemoryId::from_str("22222222-2222-4222-8222-222222222222").value();
  using A = InferredAction;
  // Covers the kinds that give a finding and those that give none. The confidence 0.125 lies
  // exactly between two roundings and comes out as "0.12", while 0.5 keeps its trailing zero as
  // "0.50".
  struct Case {
    InferredAction action;
    std::optional<CognitiveFinding> finding;
  } cases[] = {
      {{A::FlagContradiction{a, b, "says Lisbon, said Porto"}},
       CognitiveFinding{"says Lisbon, said Porto", a, FindingKind::Contradiction}},
      {{A::MarkObsolete{a, b}},
       CognitiveFinding{"Memory 11111111-1111-4111-8111-111111111111 may be obsolete", a,
                        FindingKind::Obsolete}},
      {{A::InvalidateMemory{a, b, 7}}, std::nullopt},
      {{A::DeduplicateExactCopy{a, b}}, std::nullopt},
      {{A::UpdateContent{a, "new"}}, std::nullopt},
      {{A::AutoCreateEdge{a, b, EdgeType::Related, 0.7f}},
       CognitiveFinding{"Related to existing memory 22222222-2222-4222-8222-222222222222", b,
                        FindingKind::Related}},
      {{A::UpdateConfidence{b, 0.125f}},
       CognitiveFinding{"Confidence for 22222222-2222-4222-8222-222222222222 should be updated to 0.12",
                        b, FindingKind::ConfidenceUpdate}},
      {{A::UpdateConfidence{b, 0.5f}},
       CognitiveFinding{"Confidence for 22222222-2222-4222-8222-222222222222 should be updated to 0.50",
                        b, FindingKind::ConfidenceUpdate}},
      {{A::PropagateBeliefChange{a, 0.1f}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(finding_for_action(c.action), c.finding) << static_cast<int>(c.action.kind());
  // Pins the first and last enum values, so inserting or moving an enumerator between them is
  // noticed.
  EXPECT_EQ(static_cast<int>(FindingKind::Contradiction), 0);
  EXPECT_EQ(static_cast<int>(FindingKind::ConfidenceUpdate), 3);
}

TEST(ExtractionPipeline, RelatedAndConfidenceFindingsDoNotRejectAMemory) {
  // "User lives in Porto" restates "User lives in Lisbon" in the same frame:
  // write inference proposes a Supersedes edge and a lower confidence for
  // the old memory, neither of which is a contradiction.
  ScriptedProvider provider;
  provider.reply(R"({"memories": [{"content": "User lives in Porto", "memory_type": "fact", "confidence": 0.9},
      {"content": "User has a cat", "memory_type": "fact", "confidence": 0.9}]})");
  TableEmbedder embedder;
  embedder.vectors["User lives in Porto"] = {1.0f, 0.0f};
  embedder.vectors["User has a cat"] = {0.0f, 1.0f};
  // The cosine with {1, 0} is about 0.70 and with {0, 1} about 0.71. Both stay under 0.85, so
  // neither new memory is removed as a duplicate before the contradiction screen.
  const std::vector<MemoryNode> existing = {existing_memory("User lives in Lisbon", {0.7f, 0.7141f})};
  ExtractionPipeline pipeline(provider, config());

  // Called directly because process discards the findings of an accepted memory; this is where
  // they can be seen.
  auto findings = pipeline.check_contradictions(memory("User lives in Porto"), existing, embedder);
  ASSERT_EQ(findings.size(), 2u);
  // The order is part of the check: the edge finding comes before the confidence finding, as the
  // inference lists its actions.
  EXPECT_EQ(findings[0], (CognitiveFinding{fmt::format("Related to existing memory {}", existing[0].id),
                                           existing[0].id, FindingKind::Related}));
  EXPECT_EQ(findings[1],
            (CognitiveFinding{fmt::format("Confidence for {} should be updated to 0.50", existing[0].id),
                              existing[0].id, FindingKind::ConfidenceUpdate}));

  auto r = pipeline.process("c", existing, embedder);
  ASSERT_TRUE(r.ok());
  // Both are accepted, including the one with two findings, since neither finding is of the
  // Contradiction kind.
  ASSERT_EQ(r->accepted.size(), 2u);
  EXPECT_TRUE(r->contradictions.empty());
  EXPECT_TRUE(r->rejected_duplicate.empty());

  ExtractionConfig off = config();
  // The stored memory and the vectors are unchanged, so the empty result comes from this switch
  // alone.
  off.enable_contradiction_check = false;
  EXPECT_TRUE(ExtractionPipeline(provider, off)
                  .check_contradictions(memory("User lives in Porto"), existing, embedder)
                  .empty());
  LogCapture log(util::LogLevel::DEBUG);
  embedder.failing = true;
  // Gave two findings before. A failed embedding gives none, and the warning is the only trace of
  // the skipped check.
  EXPECT_TRUE(pipeline.check_contradictions(memory("User lives in Porto"), existing, embedder).empty());
  EXPECT_EQ(log.count("warning zorvadb_extraction::pipeline failed to embed memory for "
                      "contradiction check error=storage error: no vector for the text"),
            1u)
      << log.text();
}

TEST(ExtractionPipeline, ProcessSortsEveryMemoryIntoOneList) {
  ScriptedProvider provider;
  // One memory for each way through the screens except a contradiction. "low" and "unembeddable"
  // have no vector in the table, but "low" is rejected on its confidence of 0.1 before a vector is
  // needed.
  provider.reply(R"({"memories": [
      {"content": "dup", "memory_type": "fact", "confidence": 0.9},
      {"content": "low", "memory_type": "fact", "confidence": 0.1},
      {"content": "fresh", "memory_type": "fact", "confidence": 0.8},
      {"content": "unembeddable", "memory_type": "fact", "confidence": 0.8}]})");
  TableEmbedder embedder;
  // Equal to the vector of "old", so the cosine is 1 and "dup" is rejected; "fresh" is at a right
  // angle to it with a cosine of 0.
  embedder.vectors["dup"] = {1.0f, 0.0f};
  embedder.vectors["fresh"] = {0.0f, 1.0f};
  const std::vector<MemoryNode> existing = {existing_memory("old", {1.0f, 0.0f})};
  ExtractionPipeline pipeline(provider, config());
  LogCapture log(util::LogLevel::INFO);
  auto r = pipeline.process("c", existing, embedder);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->rejected_duplicate.size(), 1u);
  EXPECT_EQ(r->rejected_duplicate[0].content, "dup");
  ASSERT_EQ(r->rejected_quality.size(), 1u);
  EXPECT_EQ(r->rejected_quality[0].content, "low");
  ASSERT_EQ(r->accepted.size(), 2u);  // an embedding failure counts as no duplicate, no findings
  // Accepted memories keep the order of the reply, with the rejected ones simply left out.
  EXPECT_EQ(r->accepted[0].content, "fresh");
  EXPECT_EQ(r->accepted[1].content, "unembeddable");
  // The counts add up to the total, 2 + 1 + 1 + 0 = 4, so no memory is lost or listed twice.
  EXPECT_EQ(log.count("extraction pipeline complete total=4 accepted=2 rejected_quality=1 "
                      "rejected_duplicate=1 contradictions=0"),
            1u)
      << log.text();
}

}  // namespace
}  // namespace zorvadb::extraction
