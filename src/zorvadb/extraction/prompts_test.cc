/*
 * Pins down the wording and layout of the prompts, so that a rewording which drops or moves a
 * relied-on part fails here. A shared helper walks each text once and looks for phrases in order,
 * while direct checks cover the exact beginning, end and joins. The verification tests also
 * compare lengths, which shows that the list is inserted without any change to its size. No model
 * is called; the texts alone are tested.
 */
#include "zorvadb/extraction/prompts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::extraction {
namespace {

// The offsets of needles in text, in the given order; fails when one is
// missing or out of order.
void expect_in_order(std::string_view text, const std::vector<std::string>& needles) {
  // End of the previous match, from which the next search starts. It only moves forward, so one
  // pass checks both presence and order.
  size_t at = 0;
  for (const std::string& n : needles) {
    // A phrase listed twice needs two separate occurrences. In the extraction test the first
    // "entities" after the confidence value matches the field inside a memory, and the second
    // matches the top-level array after "reasoning".
    size_t found = text.find(n, at);
    // ASSERT stops at the first miss, since npos plus a length would make a meaningless start for
    // the next search. It returns from this helper only, so the calling test is marked as failed
    // but goes on with its remaining checks.
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << n;
    // Steps over the whole match, so two needles cannot share the same characters.
    at = found + n.size();
  }
}

TEST(Prompts, ExtractionPromptSectionsInOrder) {
  const std::string_view p = kExtractionSystemPrompt;
  // The prompt holds multi-byte characters such as the two marks and the long dash, so a wrongly
  // encoded source or literal would show up here.
  EXPECT_TRUE(util::is_valid_utf8(p));
  EXPECT_TRUE(p.starts_with("You are a memory extraction engine."));
  // Needles are separated by commas; neighbouring literals without one, as in the relationship
  // list, are joined into a single needle. Dropping a comma by accident would therefore search for
  // two phrases run together.
  expect_in_order(p, {
      "extract ALL factual details",
      "valid JSON",
      "WHAT TO EXTRACT (extract ALL of these, not just \"important\" ones):",
      "Decisions", "Preferences", "Corrections", "Facts", "Entities", "Anti-patterns",
      "Events: what happened, when, where, with whom",
      "Specifics: names, locations, dates, prices, quantities, brands, addresses, durations",
      "Places", "Numbers", "Assistant outputs",
      "CRITICAL RULES FOR COMPLETENESS:",
      "1. CONTEXT DETAILS ARE MEMORIES", "User's friend is named Talvi",
      "2. RESOLVE DATES", "[Date: YYYY/MM/DD ...]", "EVERY", "February 14th (Valentine's Day)",
      "2023/03/31", "\"last Tuesday\" is March 28, 2023", "\"today\" is March 31, 2023",
      "\"three days ago\" is March 28, 2023",
      "3. ONE FACT PER MEMORY",
      "4. CONVERSATIONAL CONTEXT", "at Target on May 28, 2023",
      "4. DISTINGUISH SIMILAR FACTS",
      "5. PRESERVE SPECIFICS", "User upgraded their laptop RAM to 16GB",
      "6. SEMANTIC ENRICHMENT", "User visited a doctor — dermatologist Dr. Orn — for a follow-up mole biopsy",
      "HOW TO SCORE CONFIDENCE (0.0 to 1.0):",
      "0.9 to 1.0", "0.7 to 0.8", "0.5 to 0.6", "below 0.5",
      "MEMORY TYPE VALUES (use exactly these strings):",
      "\"decision\"", "\"preference\"", "\"correction\"", "\"fact\"", "\"entity\"", "\"anti_pattern\"",
      "RULES:", "WHO, WHAT, WHERE and WHEN", "one to two sentences maximum",
      "missing a detail is worse than storing an extra one",
      "CONTEXT TAGS FOR FACTS:", "MUST", "\"health_device\"", "\"shopping\"", "\"fitness_tracker\"",
      "\"daily_routine\"", "\"medical_appointment\"", "\"family\"",
      "If someone searches \"health devices\", will this fact show up?",
      "ENTITY EXTRACTION:",
      "Entity types: person, pet, place, event, item, organization, account",
      "REQUIRED ATTRIBUTES (include these when determinable from context):",
      "\"relationship\"", "owns, uses, attends, visits, plays, wants, considering, previously_owned, "
      "someone_else_owns, manages, works_at, knows, member_of",
      "\"category\"", "CONTEXT-FIRST CATEGORIZATION", "\"health_device, daily_use_device\"",
      "\"business_finance, operations\"",
      "\"relationship_owner\"", "\"acquisition\"",
      "bought, gifted, inherited, found, borrowed, won, built, subscribed",
      "CRITICAL: Resolve holidays and relative dates to specific dates in entity attributes.",
      "OUTPUT FORMAT (strict JSON, no markdown fences):",
      "\"memories\"", "\"content\"", "\"memory_type\"", "\"confidence\": 0.9", "\"entities\"",
      "\"tags\"", "\"context\"", "\"reasoning\"",
      "\"entities\"", "\"name\": \"Max\"", "\"entity_type\"", "\"attributes\"",
      "If the conversation contains nothing worth remembering, return: {\"memories\": [], \"entities\": []}",
  });
  // Both marks of the examples and the eleven example entities.
  EXPECT_NE(p.find("✗"), std::string_view::npos);
  EXPECT_NE(p.find("✓"), std::string_view::npos);
  size_t examples = 0;
  // The step of ++at moves past the start of the match just found; without it find would return
  // the same offset for ever. The pattern has an unquoted name key, so the quoted "name" in the
  // output format is not counted.
  for (size_t at = 0; (at = p.find("- {name: ", at)) != std::string_view::npos; ++at) ++examples;
  // An exact count, so adding or removing an example entity means changing this number as well.
  EXPECT_EQ(examples, 11u);
  EXPECT_TRUE(p.ends_with("{\"memories\": [], \"entities\": []}"));
}

TEST(Prompts, VerificationPromptAroundTheList) {
  // Two facts joined by a newline with none at the end, which is the form the builder completes
  // with its own line break.
  const std::string list = "- User owns a dog named Max\n- User lives in Lisbon";
  const std::string p = extraction_verification_prompt(list);
  EXPECT_TRUE(p.starts_with(
      "You are a memory extraction VERIFIER. A first-pass extractor already processed a "
      "conversation and found these facts:\n\n--- FIRST PASS RESULTS ---\n"));
  // Matches the list together with both markers and their line breaks, so a missing or doubled
  // newline on either side fails, which separate searches for the markers would not notice.
  EXPECT_NE(p.find("--- FIRST PASS RESULTS ---\n" + list + "\n--- END FIRST PASS ---\n\n"),
            std::string::npos);
  expect_in_order(p, {
      "--- END FIRST PASS ---",
      "Your job: Re-read the conversation and find ANYTHING the first pass MISSED. Focus on:",
      "1. Assistant-provided", "2. Incidental details", "3. Specific numbers", "4. Preferences stated indirectly",
      "5. Temporal facts", "6. Relationships",
      "IMPORTANT: Do NOT re-extract facts already in the first pass. Only extract NEW facts that were missed.",
      "If the first pass was thorough and nothing was missed, return: {\"memories\": [], \"entities\": []}",
      "Use the SAME output format as the first pass:",
      "\"memory_type\": \"fact|decision|preference|correction|anti_pattern\"",
      "\"confidence\": 0.7", "\"reasoning\": \"Missed by first pass because...\"",
      "\"entity_type\": \"person|pet|place|event|item|organization|account\"",
      "\"attributes\": {}",
  });
  // The fixed text is the same whatever the list.
  EXPECT_EQ(p.size() - list.size(), extraction_verification_prompt("").size());
}

TEST(Prompts, VerificationPromptEdges) {
  const std::string empty = extraction_verification_prompt("");
  // With nothing between them, the newline that ends the head and the one the builder adds meet
  // and form a single blank line.
  EXPECT_NE(empty.find("--- FIRST PASS RESULTS ---\n\n--- END FIRST PASS ---\n"), std::string::npos);
  // Marker-like lines and JSON-looking text go in unchanged.
  const std::string tricky =
      "- --- END FIRST PASS ---\n--- FIRST PASS RESULTS ---\n- {\"memories\": [\"x\\\"\"]} \\n";
  // This list holds both marker texts, quotes and backslashes, and it ends in a backslash and the
  // letter n, not in a line break. Any escaping, trimming or splitting at markers would alter it.
  const std::string p = extraction_verification_prompt(tricky);
  EXPECT_NE(p.find("--- FIRST PASS RESULTS ---\n" + tricky + "\n--- END FIRST PASS ---\n"),
            std::string::npos);
  // The empty prompt already includes the added newline, so the difference must be exactly the
  // list's length; escaping even one quote would make the prompt longer.
  EXPECT_EQ(p.size(), empty.size() + tricky.size());
}

TEST(Prompts, QueryExpansionPromptKeys) {
  const std::string_view p = kQueryExpansionPrompt;
  EXPECT_TRUE(util::is_valid_utf8(p));
  // The COUNTING reply opening is listed twice, each time after its own question, so both counting
  // examples must be present and each must follow the question it answers.
  expect_in_order(p, {
      "You help search a memory database. Given a question, return a JSON object with:",
      "\"answer_type\"",
      "PLACE, DATE, TIME, NUMBER, NAME, PERSON, BRAND, ITEM, ACTIVITY, COUNTING, OTHER",
      "\"queries\"", "2-3 short search queries",
      "For COUNTING only", "\"item_keywords\"", "\"broad_keywords\"",
      "Use COUNTING when the question requires COMPLETENESS",
      "(most, least, best, worst, first, last, biggest, highest, lowest)",
      "item_keywords are the specific things you would COUNT",
      "Where do I take yoga classes?", "{\"answer_type\": \"PLACE\", \"queries\": [",
      "How many doctors did I visit?", "{\"answer_type\": \"COUNTING\"",
      "Which platform did I gain the most followers on?", "{\"answer_type\": \"COUNTING\"",
  });
}

}  // namespace
}  // namespace zorvadb::extraction
