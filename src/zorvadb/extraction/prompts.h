// The fixed system prompts of the extraction subsystem. Each goes to the
// chat model as the system prompt; the user text is the conversation
// (extraction, verification) or the question (query expansion).
//
// What the readers of the replies rely on, and what any rewording must
// keep:
//   kExtractionSystemPrompt  the role "You are a memory extraction
//     engine."; then, in order, the sections WHAT TO EXTRACT, CRITICAL
//     RULES FOR COMPLETENESS, HOW TO SCORE CONFIDENCE (0.0 to 1.0), MEMORY
//     TYPE VALUES (fact, decision, preference, correction, entity,
//     anti_pattern), RULES, CONTEXT TAGS FOR FACTS, ENTITY EXTRACTION (types
//     person, pet, place, event, item, organization, account; attributes
//     relationship, category, relationship_owner, acquisition), OUTPUT
//     FORMAT ({"memories": [{content, memory_type, confidence, entities,
//     tags, context, reasoning}], "entities": [{name, entity_type,
//     attributes}]}), and the empty answer {"memories": [], "entities": []}.
//   extraction_verification_prompt  the verifier role, the first-pass list
//     between the lines "--- FIRST PASS RESULTS ---" and "--- END FIRST
//     PASS ---", six focus areas, the rule not to repeat first-pass facts,
//     the empty answer and the same output shape.
//   kQueryExpansionPrompt  a JSON object of "answer_type" (PLACE, DATE,
//     TIME, NUMBER, NAME, PERSON, BRAND, ITEM, ACTIVITY, COUNTING, OTHER),
//     "queries" (2-3 short search queries) and, for COUNTING only,
//     "item_keywords" and "broad_keywords" (comma-separated texts).
#pragma once

#include <string>
#include <string_view>

namespace zorvadb::extraction {

extern const std::string_view kExtractionSystemPrompt;
extern const std::string_view kQueryExpansionPrompt;

// The verification prompt with first_pass_list (one "- {content}" line per
// first-pass memory, joined by "\n") inserted unchanged between the two
// marker lines; nothing in it is escaped.
std::string extraction_verification_prompt(std::string_view first_pass_list);

}  // namespace zorvadb::extraction
