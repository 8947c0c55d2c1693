/*
 * Asks a language model for structured answers and reads them back into typed values. Each service
 * method builds a user prompt from its arguments, hands it with the matching fixed system prompt
 * to the judge, and passes the reply to parse_json_response. That template tries ever looser
 * readings of the text, each through try_decode, which picks the decode_reply overload for the
 * wanted type. Failures travel back as LlmJudgeError: those of the judge unchanged, those of
 * reading as Parse. The prompts and the decoders depend on each other, since the keys a prompt
 * asks for are the keys its decoder requires.
 */
#include "zorvadb/cognitive/llm.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/json_reader.h"

namespace zorvadb::cognitive {

namespace j = util::json;

// The example on the last line names the keys that decode_group requires, so a key renamed here
// must be renamed there too. The header declares the prompts extern; without that, a const at
// namespace scope would be local to one translation unit.
const std::string_view kEntityResolutionPrompt =
    "You are an entity resolution system for an AI agent's long term memory.\n"
    "\n"
    "Given a list of entity references (names, pronouns, descriptions), group the ones that "
    "refer to the same real world entity. Use the provided context to disambiguate.\n"
    "\n"
    "Rules:\n"
    "- Only group entities you are confident refer to the same thing\n"
    "- \"Python\" (language) and \"python\" (the snake) are DIFFERENT entities if context makes "
    "that clear\n"
    "- Pronouns like \"my manager\" can be grouped with a name if context confirms it\n"
    "- Include a confidence score (0.0 to 1.0) for each group\n"
    "\n"
    "Respond with ONLY a JSON object:\n"
    "{\"groups\": [{\"canonical\": \"Ivka Dorren\", \"aliases\": [\"Ivka\", \"my manager\"], "
    "\"confidence\": 0.9}]}";

// Neither the word limit nor the third person is checked afterwards: the decoder takes whatever
// string stands under "profile".
const std::string_view kUserProfilePrompt =
    "You are a profile generator for an AI agent's long-term memory system.\n"
    "\n"
    "Given a collection of facts, preferences, and patterns about a user, generate a concise "
    "profile that captures the most important information an AI assistant should know.\n"
    "\n"
    "Rules:\n"
    "- Prioritize: preferences > active projects > skills > relationships > habits\n"
    "- Be factual \u2014 only include what the evidence supports\n"
    "- Keep it under 200 words\n"
    "- Write in third person (\"The user...\")\n"
    "- Group related facts together\n"
    "- Include specific names, tools, and preferences \u2014 not vague generalities\n"
    "- This profile will be included in EVERY conversation, so only include persistently "
    "relevant facts\n"
    "\n"
    "Respond with ONLY a JSON object:\n"
    "{\"profile\": \"The user is a software engineer who prefers Rust for systems work and "
    "Python for scripting, is building a memory database for AI agents, and reviews code in "
    "the morning...\"}";

const std::string_view kCommunitySummaryPrompt =
    "You are a knowledge summarizer for an AI agent's long-term memory system.\n"
    "\n"
    "Given a category name and a list of entities the user has interacted with, create a "
    "concise summary that captures the user's relationship to this cluster of entities.\n"
    "\n"
    "Rules:\n"
    "- Mention the key entities by name \u2014 prioritize the most significant ones\n"
    "- Focus on the user's relationship to each (uses, likes, works with, etc.)\n"
    "- Keep it to 2-3 sentences maximum\n"
    "- The summary should be findable when someone searches for this topic\n"
    "- Write in third person (\"The user...\")\n"
    "\n"
    "Respond with ONLY a JSON object:\n"
    "{\"summary\": \"The user works with Python and Rust as primary programming languages, "
    "stores data in PostgreSQL and deploys to AWS.\"}";

// Interrupted ignores message_, which its factory leaves empty; the other kinds put a fixed prefix
// before it.
std::string LlmJudgeError::to_string() const {
  switch (kind_) {
    case Kind::Provider: return "LLM provider returned an error: " + message_;
    case Kind::Parse: return "failed to parse LLM response: " + message_;
    case Kind::UnexpectedVerdict: return "LLM returned an unexpected verdict: " + message_;
    case Kind::Interrupted: return "interrupted";
  }
  // Reached only if kind_ holds a value that is none of the enumerators above.
  return message_;
}

namespace {

// All three keys are looked up before any value is converted, and the first failure ends the
// decoding, so a half-filled group is never returned.
Result<EntityMergeGroup, util::JsonError> decode_group(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct EntityMergeGroup",
                                                       {"canonical", "aliases", "confidence"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* canonical, f.require("canonical"));
  ZORVA_ASSIGN_OR_RETURN(const auto* aliases, f.require("aliases"));
  ZORVA_ASSIGN_OR_RETURN(const auto* confidence, f.require("confidence"));
  EntityMergeGroup g;
  ZORVA_ASSIGN_OR_RETURN(g.canonical, j::get_string(*canonical));
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*aliases));
  for (const auto& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(std::string a, j::get_string(item));
    g.aliases.push_back(std::move(a));
  }
  // A number too large for a float, such as 1e39, is an error here. The 0.0 to 1.0 range the
  // prompt asks for is not enforced, so a confidence of 2 goes through to the caller.
  ZORVA_ASSIGN_OR_RETURN(g.confidence, j::get_f32(*confidence));
  return g;
}

// The unnamed pointer is never read; its type alone selects the overload for the wanted reply,
// because C++ cannot overload on the return type.
Result<EntityResponse, util::JsonError> decode_reply(const util::JsonValue& v, EntityResponse*) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct EntityResponse", {"groups"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* groups, f.require("groups"));
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*groups));
  EntityResponse r;
  for (const auto& item : *items) {
    // One malformed group fails the whole reply; the groups decoded before it are dropped with r.
    ZORVA_ASSIGN_OR_RETURN(EntityMergeGroup g, decode_group(item));
    r.groups.push_back(std::move(g));
  }
  return r;
}

Result<UserProfile, util::JsonError> decode_reply(const util::JsonValue& v, UserProfile*) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct UserProfile", {"profile"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* profile, f.require("profile"));
  UserProfile p;
  ZORVA_ASSIGN_OR_RETURN(p.profile, j::get_string(*profile));
  return p;
}

Result<CommunitySummary, util::JsonError> decode_reply(const util::JsonValue& v,
                                                       CommunitySummary*) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct CommunitySummary", {"summary"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* summary, f.require("summary"));
  CommunitySummary s;
  ZORVA_ASSIGN_OR_RETURN(s.summary, j::get_string(*summary));
  return s;
}

// A new reply type needs its own decode_reply overload, and it must stand above this template: the
// overloads sit in an unnamed namespace, which argument-dependent lookup from the type does not
// search.
template <class T>
std::optional<T> try_decode(std::string_view text) {
  auto r = util::decode_json<T>(text, [](const util::JsonValue& v) {
    return decode_reply(v, static_cast<T*>(nullptr));
  });
  // The JSON error is dropped on purpose of the fallbacks: a failed attempt only means that the
  // next reading is tried.
  if (!r.has_value()) return std::nullopt;
  return std::move(r).value();
}

// The offsets 3, 6, 7 and 10 in parse_json_response are built on this length of three and on the
// four letters of "json".
constexpr std::string_view kFence = "```";

// Puts the line break between items and not after the last, so {"a", "b"} gives "- a\n- b" and an
// empty list gives an empty string.
std::string join_lines(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Despite the name, the scan runs forward from start. For "a{b{c}d}e" from 1, the depth rises to 2
// at index 3, falls to 1 at index 5, and the brace at 7 is the answer. A start past the end gives
// none.
std::optional<size_t> rfind_matching_brace(std::string_view text, size_t start) {
  // Braces, quotes and the backslash are ASCII and never part of a longer
  // UTF-8 sequence, so a byte walk sees the same characters.
  int64_t depth = 0;
  // A backslash counts only inside a string, where it hides the next byte; otherwise the quote in
  // \" would end the string too early and expose the braces behind it.
  bool in_string = false, escape = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (in_string && c == '\\') {
      escape = true;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Tested before the decrement, so depth 1 means this brace closes the first one opened.
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

// The order goes from strict to loose, so a reply that is already valid JSON is never altered,
// even when its strings contain fences or braces.
template <class T>
LlmResult<T> parse_json_response(std::string_view reply) {
  if (auto r = try_decode<T>(reply)) return std::move(*r);

  // From here on cleaned is a view into this string, which must therefore stay alive until the
  // last attempt.
  const std::string valid = utf8_or_replaced(reply);
  std::string_view cleaned = trim_white_space(valid);
  const bool fenced = cleaned.starts_with(kFence) && cleaned.ends_with(kFence);
  // The size checks keep the unsigned subtractions from wrapping. "```json" plus the closing fence
  // takes 10 bytes, while a bare "```" both starts and ends with the fence and must not be cut by
  // 6. A 28-byte reply of this form keeps the 18 bytes from offset 7.
  if (fenced && cleaned.substr(3).starts_with("json") && cleaned.size() > 9) {
    cleaned = cleaned.substr(7, cleaned.size() - 10);
  } else if (fenced && cleaned.size() > 5) {
    cleaned = cleaned.substr(3, cleaned.size() - 6);
  }
  // Cutting the fences leaves the line breaks that stood beside them.
  cleaned = trim_white_space(cleaned);
  if (auto r = try_decode<T>(cleaned)) return std::move(*r);

  // Only the first brace is tried. If it opens something broken, as in "{broken {...}", no later
  // object is looked for.
  if (size_t open = cleaned.find('{'); open != std::string_view::npos) {
    if (auto close = rfind_matching_brace(cleaned, open)) {
      if (auto r = try_decode<T>(cleaned.substr(open, *close - open + 1))) return std::move(*r);
    }
  }
  // Quotes the reply as it came, not the repaired and trimmed copy, so the message shows what the
  // model really sent.
  return Err(LlmJudgeError::Parse(
      fmt::format("could not parse LLM response as expected type. Raw response: {}", reply)));
}

// The template body is visible only in this source file, so a type without a line here would fail
// to link elsewhere.
template LlmResult<EntityResponse> parse_json_response<EntityResponse>(std::string_view);
template LlmResult<UserProfile> parse_json_response<UserProfile>(std::string_view);
template LlmResult<CommunitySummary> parse_json_response<CommunitySummary>(std::string_view);

// Uses ordered_json because the plain json type sorts its keys, which would put "context" before
// "name" in the prompt.
LlmResult<std::string> entity_candidates_json(std::span<const EntityCandidate> candidates) {
  // The texts are made valid UTF-8 first so the dump never refuses them;
  // what is left to fail is allocation.
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& c : candidates) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["name"] = utf8_or_replaced(c.name);
      // Tests whether the field is present, not whether it has text: an empty context is sent as
      // "" and only an absent one as null.
      o["context"] = c.context ? nlohmann::ordered_json(utf8_or_replaced(*c.context))
                               : nlohmann::ordered_json(nullptr);
      o["memory_id"] = c.memory_id ? nlohmann::ordered_json(c.memory_id->to_string())
                                   : nlohmann::ordered_json(nullptr);
      array.push_back(std::move(o));
    }
    return array.dump(2);
  } catch (const std::exception& e) {
    return Err(LlmJudgeError::Parse(fmt::format("could not serialize entity candidates: {}", e.what())));
  }
}

LlmResult<std::vector<EntityMergeGroup>> CognitiveLlmService::resolve_entities(
    std::span<const EntityCandidate> candidates) {
  if (candidates.empty()) return std::vector<EntityMergeGroup>{};
  ZORVA_ASSIGN_OR_RETURN(std::string array, entity_candidates_json(candidates));
  const std::string user = fmt::format("Entity references to resolve:\n{}", array);
  ZORVA_ASSIGN_OR_RETURN(std::string reply, judge_->complete(kEntityResolutionPrompt, user));
  ZORVA_ASSIGN_OR_RETURN(EntityResponse response, parse_json_response<EntityResponse>(reply));
  return std::move(response.groups);
}

// Facts come before summaries, and an empty list leaves out its heading as well.
LlmResult<UserProfile> CognitiveLlmService::generate_user_profile(
    std::span<const std::string> facts, std::span<const std::string> community_summaries) {
  std::vector<std::string> parts;
  if (!facts.empty()) parts.push_back("Known facts about the user:\n" + join_lines(facts));
  if (!community_summaries.empty())
    parts.push_back("Community summaries:\n" + join_lines(community_summaries));
  // Must precede the use of parts[0] below. The kind is Parse although no reply exists, so only
  // the message tells this case from an unreadable reply.
  if (parts.empty())
    return Err(LlmJudgeError::Parse("no facts or summaries provided for profile generation"));
  std::string user = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) user += "\n\n" + parts[i];
  ZORVA_ASSIGN_OR_RETURN(std::string reply, judge_->complete(kUserProfilePrompt, user));
  return parse_json_response<UserProfile>(reply);
}

// Unlike the other two operations, an empty list does not stop the call: the model is asked with
// the heading and nothing below it.
LlmResult<CommunitySummary> CognitiveLlmService::generate_community_summary(
    std::string_view category, std::span<const std::pair<std::string, std::string>> entities) {
  std::string lines;
  for (size_t i = 0; i < entities.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += fmt::format("- {} \u2014 {}", entities[i].first, entities[i].second);
  }
  const std::string user =
      fmt::format("Category: {}\n\nEntities in this cluster:\n{}", category, lines);
  ZORVA_ASSIGN_OR_RETURN(std::string reply, judge_->complete(kCommunitySummaryPrompt, user));
  return parse_json_response<CommunitySummary>(reply);
}

}  // namespace zorvadb::cognitive
