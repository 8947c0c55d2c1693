/*
 * Checks how model replies are read and which prompts are sent, without a real model.
 * ScriptedJudge stands in for the judge: a test queues replies or errors, runs a service method,
 * then compares the result and the recorded prompts. The parsing tests call parse_json_response
 * and rfind_matching_brace directly, with tables of inputs. One test feeds decoded groups on into
 * an EntityResolver, and the last ties the example in each system prompt to the decoder for its
 * reply. Prompts are compared as whole strings, so a change of wording or layout in the service
 * shows up here.
 */
#include "zorvadb/cognitive/llm.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::cognitive {
namespace {

// Replies from a script, recording every call.
class ScriptedJudge : public LlmJudge {
 public:
  // Owns copies of both prompts, because the views given to complete() may point to strings that
  // are gone once the service method returns.
  struct Call {
    std::string system, user;
  };
  // Replies and failures share one queue and are used up in the order they were added, one for
  // each call.
  void reply(std::string text) { script_.emplace_back(std::move(text)); }
  void fail(LlmJudgeError e) { script_.emplace_back(Err(std::move(e))); }

  LlmResult<std::string> complete(std::string_view system, std::string_view user) override {
    // Recorded before the script is looked at, so a call nobody scripted still shows in calls.
    calls.push_back({std::string(system), std::string(user)});
    // front() on an empty deque is undefined behaviour; an unplanned call gets an ordinary error
    // instead, which the test can report.
    if (script_.empty()) return Err(LlmJudgeError::Provider("script exhausted"));
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::vector<Call> calls;

 private:
  std::deque<LlmResult<std::string>> script_;
};

TEST(LlmJudgeError, DisplayTexts) {
  EXPECT_EQ(LlmJudgeError::Provider("boom").to_string(), "LLM provider returned an error: boom");
  EXPECT_EQ(LlmJudgeError::Parse("bad").to_string(), "failed to parse LLM response: bad");
  EXPECT_EQ(LlmJudgeError::UnexpectedVerdict("maybe").to_string(),
            "LLM returned an unexpected verdict: maybe");
}

// Each row aims at one stage of the parser. The upper-case fence loses its backticks but keeps
// "JSON", so that row succeeds only through the brace search; the unclosed fence is not stripped
// at all and gets there the same way.
TEST(ParseJsonResponse, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> want;  // the summary, or a parse failure
  } cases[] = {
      {"exact object", "{\"summary\":\"s1\"}", "s1"},
      {"surrounding white space", "  \n{\"summary\":\"s1\"}\n ", "s1"},
      {"json fence", "```json\n{\"summary\":\"s2\"}\n```", "s2"},
      {"plain fence", "```\n{\"summary\":\"s3\"}\n```", "s3"},
      {"upper-case JSON fence keeps the letters, found by brace", "```JSON\n{\"summary\":\"s4\"}\n```",
       "s4"},
      {"unclosed fence found by brace", "```json\n{\"summary\":\"s5\"}", "s5"},
      {"prose around", "Sure! Here it is: {\"summary\":\"s6\"} Hope that helps.", "s6"},
      {"braces inside strings", "Result: {\"summary\":\"a } and { b\"} done", "a } and { b"},
      {"escaped quote inside string", "x {\"summary\":\"say \\\"}\\\" ok\"} y", "say \"}\" ok"},
      {"unknown keys ignored", "{\"summary\":\"s7\",\"extra\":[1,{}]}", "s7"},
      {"nested object first", "note {\"summary\":\"s8\",\"meta\":{\"a\":{}}} end", "s8"},
      {"only the first brace is tried", "{broken {\"summary\":\"s9\"}", std::nullopt},
      {"missing key", "{\"profile\":\"p\"}", std::nullopt},
      {"garbage", "I cannot help with that.", std::nullopt},
      {"empty", "", std::nullopt},
      {"unclosed brace", "text {\"summary\":\"s\"", std::nullopt},
      {"wrong type", "{\"summary\":5}", std::nullopt},
      {"duplicate key", "{\"summary\":\"a\",\"summary\":\"b\"}", std::nullopt},
  };
  // An absent want stands for a Parse failure whose text must end with the reply exactly as given,
  // white space and fences included.
  for (const auto& c : cases) {
    auto r = parse_json_response<CommunitySummary>(c.reply);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->summary, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), LlmJudgeError::Kind::Parse);
      EXPECT_EQ(r.error().to_string(),
                "failed to parse LLM response: could not parse LLM response as expected type. "
                "Raw response: " +
                    c.reply)
          << c.name;
    }
  }
}

// The integer 1 is accepted as a float confidence, while a group lacking the key fails the whole
// reply. The last check shows that a well-formed object of another reply type is refused too.
TEST(ParseJsonResponse, EntityGroupsNeedEveryKey) {
  auto ok = parse_json_response<EntityResponse>(
      "{\"groups\":[{\"canonical\":\"A\",\"aliases\":[\"a\"],\"confidence\":1}]}");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->groups.size(), 1u);
  EXPECT_EQ(ok->groups[0], (EntityMergeGroup{"A", {"a"}, 1.0f}));
  auto missing = parse_json_response<EntityResponse>(
      "{\"groups\":[{\"canonical\":\"A\",\"aliases\":[\"a\"]}]}");
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(parse_json_response<UserProfile>("{\"summary\":\"x\"}").has_value());
}

// Indices are bytes, not characters. In the last row "é" takes two bytes, so the closing brace is
// at 9 and not 8. In the fourth, the escaped quote at 7 leaves the string open, so the brace at 8
// is skipped and the one at 10 found.
TEST(RfindMatchingBrace, Cases) {
  struct Case {
    std::string text;
    size_t start;
    std::optional<size_t> want;
  } cases[] = {
      {"{}", 0, 1},
      {"a{b{c}d}e", 1, 7},
      {"{\"x\":\"}\"}", 0, 8},
      {"{\"x\":\"\\\"}\"}", 0, 10},
      {"{\"a\":{\"b\":1}", 0, std::nullopt},
      {"{", 0, std::nullopt},
      {"{}", 5, std::nullopt},
      {"{\"é\":\"}\"}", 0, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(rfind_matching_brace(c.text, c.start), c.want) << c.text;
}

TEST(CognitiveLlmService, ResolveEntitiesPrompt) {
  ScriptedJudge judge;
  CognitiveLlmService service(judge);
  // With no candidates the judge must stay untouched; the count of one call further down relies on
  // this having recorded nothing.
  auto none = service.resolve_entities({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(judge.calls.empty());

  // The fence makes this reply take the stripping path. The second group has no aliases and an
  // integer confidence, yet it must come through.
  judge.reply(
      "```json\n{\"groups\": [{\"canonical\": \"Ivka Dorren\", \"aliases\": [\"Ivka\", \"my "
      "manager\"], \"confidence\": 0.9}, {\"canonical\": \"x\", \"aliases\": [], \"confidence\": "
      "1}]}\n```");
  const MemoryId id = MemoryId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // One candidate with both optional fields and one with neither, so the expected prompt covers
  // the filled and the null form.
  std::vector<EntityCandidate> candidates{{"Ivka", std::string("my manager, Ivka"), id},
                                          {"my manager", std::nullopt, std::nullopt}};
  auto groups = service.resolve_entities(candidates);
  ASSERT_TRUE(groups.has_value()) << groups.error().to_string();
  ASSERT_EQ(groups->size(), 2u);  // unfiltered, in reply order
  EXPECT_EQ((*groups)[0], (EntityMergeGroup{"Ivka Dorren", {"Ivka", "my manager"}, 0.9f}));
  ASSERT_EQ(judge.calls.size(), 1u);
  EXPECT_EQ(judge.calls[0].system, kEntityResolutionPrompt);
  // Fixes the exact layout the model sees: two blanks per level, name before context before
  // memory_id, and null for what is absent.
  EXPECT_EQ(judge.calls[0].user,
            "Entity references to resolve:\n"
            "[\n"
            "  {\n"
            "    \"name\": \"Ivka\",\n"
            "    \"context\": \"my manager, Ivka\",\n"
            "    \"memory_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"my manager\",\n"
            "    \"context\": null,\n"
            "    \"memory_id\": null\n"
            "  }\n"
            "]");
}

// Groups with blank names, blank aliases or a confidence of 2 are well-formed JSON, so the service
// hands on all four; it is the resolver that has to cope with them.
TEST(CognitiveLlmService, BadGroupsCannotHarmTheResolver) {
  ScriptedJudge judge;
  CognitiveLlmService service(judge);
  judge.reply(
      "{\"groups\":[{\"canonical\":\"-\",\"aliases\":[\"dash\"],\"confidence\":0.9},"
      "{\"canonical\":\"Big\",\"aliases\":[\"\",\"Large\"],\"confidence\":1},"
      "{\"canonical\":\" \",\"aliases\":[\"y\"],\"confidence\":0.5},"
      "{\"canonical\":\"Ok\",\"aliases\":[\" \",\"Fine\"],\"confidence\":2}]}");
  // The content does not matter, but the list must not be empty, or the method would return before
  // using the scripted reply.
  std::vector<EntityCandidate> candidates{{"x", std::nullopt, std::nullopt}};
  auto groups = service.resolve_entities(candidates);
  ASSERT_TRUE(groups.has_value()) << groups.error().to_string();
  ASSERT_EQ(groups->size(), 4u);
  EntityResolver resolver;
  // Learned in reply order into one resolver, so the checks below see the combined effect of all
  // four groups.
  for (const auto& g : *groups) resolver.learn_group(g);
  // The token-less "-" is learned as an alias but matches nothing by rule.
  EXPECT_EQ(resolver.resolve("anything at all").method, ResolutionMethod::Unresolved);
  // "Large" is stored in lower case, and the empty alias beside it in the same group is left out
  // without costing the group its other alias.
  EXPECT_TRUE(resolver.aliases().contains("large"));
  EXPECT_FALSE(resolver.aliases().contains(""));
  EXPECT_EQ(resolver.resolve("fine"), (ResolvedEntity{"ok", 1.0f, ResolutionMethod::Alias}));
}

// The largest finite float is about 3.4e38, so 1e39 is just beyond it and 1e300 fits only a
// double. The first group is valid each time, which shows that an error in a later group yields no
// partial list.
TEST(CognitiveLlmService, ConfidencePastF32FailsTheReply) {
  for (const char* confidence : {"1e300", "1e39", "-1e39"}) {
    ScriptedJudge judge;
    CognitiveLlmService service(judge);
    judge.reply(std::string("{\"groups\":[{\"canonical\":\"A\",\"aliases\":[\"a\"],\"confidence\":0.9},"
                            "{\"canonical\":\"Big\",\"aliases\":[\"Large\"],\"confidence\":") +
                confidence + "}]}");
    std::vector<EntityCandidate> candidates{{"x", std::nullopt, std::nullopt}};
    auto groups = service.resolve_entities(candidates);
    ASSERT_FALSE(groups.has_value()) << confidence;
    EXPECT_EQ(groups.error().kind(), LlmJudgeError::Kind::Parse) << confidence;
  }
}

TEST(CognitiveLlmService, ErrorsPassThrough) {
  ScriptedJudge judge;
  CognitiveLlmService service(judge);
  // The judge's error must come back equal in kind and message, neither wrapped nor turned into
  // Parse.
  judge.fail(LlmJudgeError::Provider("http status: 500"));
  std::vector<EntityCandidate> candidates{{"a", std::nullopt, std::nullopt}};
  auto r = service.resolve_entities(candidates);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LlmJudgeError::Provider("http status: 500"));

  // The same service is used again after a failure, since it keeps nothing from the earlier call.
  // This group lacks "confidence", and the message has to carry the raw reply.
  judge.reply("{\"groups\":[{\"canonical\":\"A\",\"aliases\":[]}]}");
  auto bad = service.resolve_entities(candidates);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), LlmJudgeError::Kind::Parse);
  EXPECT_NE(bad.error().message().find("Raw response: {\"groups\""), std::string::npos);
}

TEST(CognitiveLlmService, UserProfilePrompt) {
  ScriptedJudge judge;
  CognitiveLlmService service(judge);
  // Both lists are empty, so the method must fail before it reaches the judge; the empty call list
  // proves the order.
  auto empty = service.generate_user_profile({}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(),
            "failed to parse LLM response: no facts or summaries provided for profile generation");
  EXPECT_TRUE(judge.calls.empty());

  // Covers facts alone, summaries alone and both together, where a blank line separates the two
  // sections.
  struct Case {
    std::vector<std::string> facts, summaries;
    std::string user;
  } cases[] = {
      {{"likes tea", "uses vim"}, {},
       "Known facts about the user:\n- likes tea\n- uses vim"},
      {{}, {"works with Rust"}, "Community summaries:\n- works with Rust"},
      {{"likes tea"}, {"s1", "s2"},
       "Known facts about the user:\n- likes tea\n\nCommunity summaries:\n- s1\n- s2"},
  };
  for (const auto& c : cases) {
    // The judge is shared by all rows, so the record is cleared to let the size check and calls[0]
    // refer to the current row.
    judge.calls.clear();
    // The leading "Profile: " is not JSON, so each row also goes through the brace search.
    judge.reply("Profile: {\"profile\": \"The user likes tea.\"}");
    auto r = service.generate_user_profile(c.facts, c.summaries);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->profile, "The user likes tea.");
    ASSERT_EQ(judge.calls.size(), 1u);
    EXPECT_EQ(judge.calls[0].system, kUserProfilePrompt);
    EXPECT_EQ(judge.calls[0].user, c.user);
  }
}

TEST(CognitiveLlmService, CommunitySummaryPrompt) {
  ScriptedJudge judge;
  CognitiveLlmService service(judge);
  judge.reply("{\"summary\": \"The user works with Rust.\"}");
  std::vector<std::pair<std::string, std::string>> entities{{"Rust", "a language"},
                                                            {"Tokio", "async runtime"}};
  auto r = service.generate_community_summary("Tools", entities);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary, "The user works with Rust.");
  EXPECT_EQ(judge.calls[0].system, kCommunitySummaryPrompt);
  EXPECT_EQ(judge.calls[0].user,
            "Category: Tools\n\nEntities in this cluster:\n- Rust \u2014 a language\n- Tokio "
            "\u2014 async runtime");
  // No entities is still a valid request here: a second call is recorded, and its prompt ends
  // right after the heading's line break.
  judge.reply("{\"summary\": \"none\"}");
  auto empty = service.generate_community_summary("Empty", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(judge.calls[1].user, "Category: Empty\n\nEntities in this cluster:\n");
}

// Guards the agreement between prompts and decoders: the instruction line comes just before the
// example, and the example must decode as the type the service expects.
TEST(CognitiveLlmService, SystemPromptsShape) {
  for (std::string_view p : {kEntityResolutionPrompt, kUserProfilePrompt, kCommunitySummaryPrompt}) {
    EXPECT_NE(p.back(), '\n');
    // Finding the example this way works only while it stays on a single line at the very end of
    // the prompt, with no line break after it.
    const size_t last_line = p.rfind('\n');
    ASSERT_NE(last_line, std::string_view::npos);
    // The instruction is 32 characters long, so these are the bytes directly before the last line
    // break.
    EXPECT_EQ(p.substr(last_line - 32, 32), std::string_view("Respond with ONLY a JSON object:"));
    // The example reply on the last line is itself a valid JSON object.
    std::string_view example = p.substr(last_line + 1);
    EXPECT_EQ(example.front(), '{');
    EXPECT_EQ(example.back(), '}');
  }
  // The loop above can only look at the outer braces, because the type to decode differs by
  // prompt; each example is therefore decoded here on its own, and a key renamed on one side alone
  // fails.
  EXPECT_TRUE(parse_json_response<EntityResponse>(
                  kEntityResolutionPrompt.substr(kEntityResolutionPrompt.rfind('\n') + 1))
                  .has_value());
  EXPECT_TRUE(parse_json_response<UserProfile>(
                  kUserProfilePrompt.substr(kUserProfilePrompt.rfind('\n') + 1))
                  .has_value());
  EXPECT_TRUE(parse_json_response<CommunitySummary>(
                  kCommunitySummaryPrompt.substr(kCommunitySummaryPrompt.rfind('\n') + 1))
                  .has_value());
}

}  // namespace
}  // namespace zorvadb::cognitive
