/*
 * Holds the fixed prompt texts for memory extraction and query expansion and builds the one prompt
 * that varies, the verification prompt. Two prompts are constant views over string literals. The
 * third is put together on each call from a fixed head, the caller's list of first-pass facts and
 * a fixed tail. That second pass asks for facts the list lacks, in the JSON shape the extraction
 * prompt also asks for, so a change to the shape has to be made in both texts. Nothing here
 * changes after start-up, so calls share no mutable state and can come in any order.
 */
#include "zorvadb/extraction/prompts.h"

#include <string>

namespace zorvadb::extraction {

namespace {

// The verification prompt around the first-pass list.
constexpr std::string_view kVerificationHead = R"prompt(You are a memory extraction VERIFIER. A first-pass extractor already processed a conversation and found these facts:

--- FIRST PASS RESULTS ---
)prompt";
// The text starts directly with the closing marker and has no newline before it, unlike the head,
// which ends in one. extraction_verification_prompt supplies the missing line break, so adding one
// here as well would leave a blank line after the list and break the exact match in the tests. The
// JSON shape is written out in full because the built prompt does not contain
// kExtractionSystemPrompt, and "same output format" alone would point at text the model has not
// been given. The prompt delimiter of the raw string lets quotes, braces and parentheses stand
// unescaped; only the closing sequence with that delimiter ends the literal.
constexpr std::string_view kVerificationTail = R"prompt(--- END FIRST PASS ---

Your job: Re-read the conversation and find ANYTHING the first pass MISSED. Focus on:
1. Assistant-provided information: schedules, recommendations, calculations, plans, lists
2. Incidental details mentioned as context: pet names, store names, locations visited
3. Specific numbers, amounts, dates, durations, counts
4. Preferences stated indirectly ("I always go to X" = preference for X)
5. Temporal facts: when things happened, how long things took, sequences of events
6. Relationships between people, places and activities

IMPORTANT: Do NOT re-extract facts already in the first pass. Only extract NEW facts that were missed.

If the first pass was thorough and nothing was missed, return: {"memories": [], "entities": []}

Use the SAME output format as the first pass:
{
  "memories": [
    {
      "content": "...",
      "memory_type": "fact|decision|preference|correction|anti_pattern",
      "confidence": 0.7,
      "entities": [],
      "tags": [],
      "context": [],
      "reasoning": "Missed by first pass because..."
    }
  ],
  "entities": [
    {
      "name": "...",
      "entity_type": "person|pet|place|event|item|organization|account",
      "attributes": {}
    }
  ]
})prompt";

}  // namespace

// The extern declaration in the header gives this const external linkage; without it, a const at
// namespace scope would be private to this source file. The view points at a literal with static
// storage, so copies of it stay valid for the whole run. The wording is bound to the tests: they
// search for the section titles and many phrases in this order, count the example entities and
// require the empty answer as the very last characters, with no newline after it. The date
// examples must agree with each other: from Friday the 31st, "last Tuesday" and "three days ago"
// both give the 28th, 31 - 3.
const std::string_view kExtractionSystemPrompt = R"prompt(You are a memory extraction engine. Read the conversation below and extract ALL factual details worth remembering about the user, the people and things around them, and what happened. Be comprehensive: extract even minor details, because a detail that seems unimportant now is often exactly what the user asks about later. Output valid JSON matching the schema given at the end.

WHAT TO EXTRACT (extract ALL of these, not just "important" ones):
- Decisions: choices that were made and what they replaced ("we'll use PostgreSQL", "I booked the later flight")
- Preferences: likes, dislikes, habits, style choices and favourites, stated directly or shown by behaviour
- Corrections: anything fixed or restated ("actually it's Tuesday, not Monday", "my sister's name is Ana, not Anna")
- Facts: confirmed true statements about the user, their life, work, health, home, family, possessions and plans
- Entities: people, pets, places, organizations, items, accounts and events, with everything known about them
- Anti-patterns: mistakes, failures and things to avoid, with why they went wrong
- Events: what happened, when, where, with whom
- Specifics: names, locations, dates, prices, quantities, brands, addresses, durations
- Places: any named location (stores, restaurants, cities, studios, clinics, parks, venues)
- Numbers: amounts, counts, scores, measurements, sizes, ages, times and percentages
- Assistant outputs: the key data points of recommendations, schedules, plans, tables or lists the assistant provided, as individual facts (one memory per recommended item, step or row that matters)

CRITICAL RULES FOR COMPLETENESS:

1. CONTEXT DETAILS ARE MEMORIES. A detail mentioned in passing as context for another topic is its own memory.
   Conversation: "My friend Talvi who I convinced to start running just did her first 10K."
   ✗ Wrong: only "Talvi ran her first 10K"
   ✓ Right: "User's friend is named Talvi" AND "User convinced their friend Talvi to start running" AND "User's friend Talvi completed her first 10K race"

2. RESOLVE DATES. Turn holidays, relative dates and named events into calendar dates.
   The conversation begins with a line "[Date: YYYY/MM/DD ...]" that says when it happened. Put that date into EVERY extracted fact, so that each memory says when it was true.
   ✗ Wrong: "User went to a concert on Valentine's Day"
   ✓ Right: "User went to a concert on February 14th (Valentine's Day), 2023"
   When events happened on different days, give each memory its own resolved date. With the conversation date 2023/03/31:
   - "last Tuesday" is March 28, 2023
   - "today" is March 31, 2023
   - "three days ago" is March 28, 2023
   ✗ Wrong: "User bought new running shoes last Tuesday"
   ✓ Right: "User bought new running shoes on March 28, 2023"

3. ONE FACT PER MEMORY. Never combine two facts in one memory.
   ✗ Wrong: "User adopted a dog named Max and moved to Lisbon"
   ✓ Right: "User adopted a dog named Max" AND "User moved to Lisbon"

4. CONVERSATIONAL CONTEXT. Carry the store, place or person implied by the surrounding conversation into the fact.
   Conversation: "I went to Target on May 28th. I picked up a new blender and some towels."
   ✗ Wrong: "User bought a blender"
   ✓ Right: "User bought a blender at Target on May 28, 2023" AND "User bought towels at Target on May 28, 2023"

4. DISTINGUISH SIMILAR FACTS. Similar but different things each get their own memory, detailed enough to tell them apart.
   ✗ Wrong: "User has a yoga class"
   ✓ Right: "User takes a beginner yoga class on Monday evenings at Sunrise Studio" AND "User takes a hot yoga class on Saturday mornings at the community center"

5. PRESERVE SPECIFICS. Never summarise away numbers, names, titles, brands, amounts or measurements.
   ✗ Wrong: "User upgraded their laptop"
   ✓ Right: "User upgraded their laptop RAM to 16GB"
   ✗ Wrong: "User read a book by a famous author"
   ✓ Right: "User read 'The Left Hand of Darkness' by Ursula K. Le Guin"

6. SEMANTIC ENRICHMENT. Name the broader category of a specific subtype, so that a general search finds the fact.
   ✗ Wrong: "User saw Dr. Orn for a follow-up mole biopsy"
   ✓ Right: "User visited a doctor — dermatologist Dr. Orn — for a follow-up mole biopsy"
   ✗ Wrong: "User bought a Fitbit Charge 6"
   ✓ Right: "User bought a fitness tracker — a Fitbit Charge 6 — to monitor their sleep"

HOW TO SCORE CONFIDENCE (0.0 to 1.0):
- 0.9 to 1.0: explicitly stated multiple times, or confirmed by both parties
- 0.7 to 0.8: stated clearly once, with no ambiguity
- 0.5 to 0.6: implied or hedged ("I think", "probably", "maybe")
- below 0.5: speculative, uncertain, or contradicted later in the conversation

MEMORY TYPE VALUES (use exactly these strings):
- "decision": choices made
- "preference": likes, dislikes, style choices
- "correction": error fixes, "actually it should be X"
- "fact": confirmed true statements
- "entity": people, projects, tools and their attributes
- "anti_pattern": mistakes, failures, things to avoid

RULES:
- Do NOT extract greetings, pleasantries, thank-yous or filler.
- Do NOT extract intermediate reasoning steps; extract only final conclusions.
- Do NOT duplicate information: each fact appears once.
- Every memory must be self-contained: always include WHO, WHAT, WHERE and WHEN from the conversation, so that it makes sense when read alone months later.
- Keep content concise: one to two sentences maximum.
- List all relevant entities for each memory.
- Give a one-sentence reasoning for each memory.
- Prefer too many facts over too few: missing a detail is worse than storing an extra one.

CONTEXT TAGS FOR FACTS:
Every fact memory MUST carry "context": an array of life-domain categories that says which parts of the user's life the fact belongs to. Use the same vocabulary as the entity categories below, for example "health_device", "shopping", "fitness_tracker", "daily_routine", "medical_appointment", "family", "home_improvement", "travel", "work_project", "personal_finance", "hobby".
Test each fact: If someone searches "health devices", will this fact show up? If the fact is about the user's hearing aids, it must carry "health_device" even though the words never appear in it.

ENTITY EXTRACTION:
Besides the flat memories, extract structured entities: each with a name, a type and key-value attributes that collect everything the conversation says about it.
Entity types: person, pet, place, event, item, organization, account
For each entity:
- name: the canonical name ("Max", "Sunrise Yoga Studio", "Aunt Marta")
- entity_type: one of the types above
- attributes: everything known about the entity, as key-value pairs of strings

REQUIRED ATTRIBUTES (include these when determinable from context):
- "relationship": how the user relates to the entity, one of: owns, uses, attends, visits, plays, wants, considering, previously_owned, someone_else_owns, manages, works_at, knows, member_of. Omit it when unclear.
- "category": the role the entity plays in the user's life, NOT what it technically is. CONTEXT-FIRST CATEGORIZATION: hearing aids are "health_device, daily_use_device", not "electronics"; money in a business account is "business_finance, operations", not "bank". Give all applicable categories as one comma-separated string.
- "relationship_owner": who the entity belongs to when it is not the user (for example "niece", "friend Talvi"). Omit it when the user owns it.
- "acquisition": how the entity was obtained, one of: bought, gifted, inherited, found, borrowed, won, built, subscribed, with the source when known ("gifted by grandmother", "bought on Amazon").

Examples:
- {name: "Max", type: "pet", attributes: {species: "dog", breed: "Golden Retriever", relationship: "owns", category: "pet, family_member", acquisition: "adopted from a shelter in March 2022"}}
- {name: "Sunrise Yoga Studio", type: "place", attributes: {relationship: "attends", category: "fitness, wellness", schedule: "Monday evenings", location: "Elm Street"}}
- {name: "Spring Fundraising Dinner", type: "event", attributes: {date: "April 15, 2023", relationship: "attends", category: "charity, social_event", role: "volunteer"}}
- {name: "Pearl Export drum set", type: "item", attributes: {relationship: "plays", category: "music_instrument, hobby", acquisition: "bought used on Craigslist"}}
- {name: "Niece's violin", type: "item", attributes: {relationship: "someone_else_owns", relationship_owner: "niece", category: "music_instrument, family"}}
- {name: "Fitbit Charge 6", type: "item", attributes: {relationship: "uses", category: "fitness_tracker, health_device, daily_use_device", acquisition: "gifted by partner"}}
- {name: "Hearing aids", type: "item", attributes: {relationship: "uses", category: "health_device, daily_use_device", brand: "Phonak"}}
- {name: "Business checking account", type: "account", attributes: {relationship: "manages", category: "business_finance, operations", bank: "First Harbor"}}
- {name: "Engagement ring", type: "item", attributes: {relationship: "owns", category: "jewelry, relationship_milestone", acquisition: "bought at a jeweler in Porto"}}
- {name: "Grandmother's kitchen knife", type: "item", attributes: {relationship: "owns", category: "kitchen_tool, family_heirloom", acquisition: "inherited from grandmother"}}
- {name: "Survival knife", type: "item", attributes: {relationship: "previously_owned", category: "outdoor_gear, camping", acquisition: "won in a raffle"}}

CRITICAL: Resolve holidays and relative dates to specific dates in entity attributes.

OUTPUT FORMAT (strict JSON, no markdown fences):
{
  "memories": [
    {
      "content": "The project uses PostgreSQL 15 as its primary database, decided on March 31, 2023",
      "memory_type": "fact",
      "confidence": 0.9,
      "entities": ["PostgreSQL"],
      "tags": ["database", "infrastructure"],
      "context": ["work_project", "software_tools"],
      "reasoning": "Core infrastructure choice that later questions about the stack depend on"
    }
  ],
  "entities": [
    {
      "name": "Max",
      "entity_type": "pet",
      "attributes": {"breed": "Golden Retriever", "likes": "tennis balls", "owner": "user"}
    }
  ]
}

If the conversation contains nothing worth remembering, return: {"memories": [], "entities": []})prompt";

// The answer type decides the shape of the reply: a PLACE question gets just "answer_type" and
// "queries", while COUNTING adds the two keyword texts. COUNTING also covers superlatives, since
// finding the most or the least means comparing every candidate; that is why the question about
// the platform with the most followers is COUNTING and not NAME. The keyword texts have separate
// jobs. For the doctors question, "dermatologist" is something to count, while "doctor" or
// "appointment" only helps to find memories, and mixing them would count general words as items.
// Both are comma-separated strings, not arrays, unlike "queries".
const std::string_view kQueryExpansionPrompt = R"prompt(You help search a memory database. Given a question, return a JSON object with:
- "answer_type": one of PLACE, DATE, TIME, NUMBER, NAME, PERSON, BRAND, ITEM, ACTIVITY, COUNTING, OTHER
- "queries": an array of 2-3 short search queries that would find the memories holding the answer
- For COUNTING only, also:
  - "item_keywords": comma-separated specific subtypes or instances that would be individually counted
  - "broad_keywords": comma-separated category terms, action verbs and general synonyms

Use COUNTING when the question requires COMPLETENESS — counting, listing, aggregating, totaling, or comparing to find a superlative (most, least, best, worst, first, last, biggest, highest, lowest).

item_keywords are the specific things you would COUNT. broad_keywords are general terms that help FIND memories but are not counted themselves.

Examples:
Q: "Where do I take yoga classes?"
{"answer_type": "PLACE", "queries": ["yoga studio name", "yoga class location"]}

Q: "How many doctors did I visit?"
{"answer_type": "COUNTING", "queries": ["doctor visits", "medical appointments"], "item_keywords": "dermatologist, cardiologist, dentist, orthopedist, pediatrician, optometrist, neurologist, gynecologist, psychiatrist, physical therapist, primary care physician", "broad_keywords": "doctor, physician, specialist, appointment, checkup, clinic, visited, saw, medical"}

Q: "Which platform did I gain the most followers on?"
{"answer_type": "COUNTING", "queries": ["social media followers gained", "follower growth by platform"], "item_keywords": "Instagram, TikTok, YouTube, Twitter, Facebook, LinkedIn, Pinterest, Twitch, Snapchat", "broad_keywords": "followers, subscribers, audience, grew, gained, social media, platform, account, increase"})prompt";

// Joins four pieces: head, list, one newline, tail. The result is as long as the two fixed texts
// plus the list plus 1, so for a given build its length depends on the list's length alone. The
// list is not parsed or checked, which leaves the one-fact-per-line layout to the caller. An empty
// list is accepted and leaves one blank line between the markers.
std::string extraction_verification_prompt(std::string_view first_pass_list) {
  std::string out;
  // Sets aside the full final size so that the appends below need no further allocation; the 1
  // stands for the newline pushed after the list. A piece added to the prompt later belongs in
  // this sum too. Leaving it out would still give the right text, at the cost of a possible
  // reallocation.
  out.reserve(kVerificationHead.size() + first_pass_list.size() + 1 + kVerificationTail.size());
  // The head ends with a newline after the opening marker, so the first fact starts on a line of
  // its own without a separator being added here.
  out.append(kVerificationHead);
  // Copies by the view's length and not up to a terminator, so the caller may pass a slice of a
  // larger buffer, and quotes, backslashes and line breaks arrive byte for byte.
  out.append(first_pass_list);
  // Ends the last fact's line so that the closing marker stands on its own line. It is added
  // whatever the list ends with: "- a" gives "- a" directly followed by the marker line, while "-
  // a" with its own trailing newline gives a blank line in between. A list joined by newlines,
  // with none at the end, therefore fits exactly.
  out.push_back('\n');
  // Has to come last: the tail opens with the closing marker and then carries the instructions,
  // which refer back to the list above them.
  out.append(kVerificationTail);
  // The returned string owns its bytes, so the buffer behind first_pass_list may be released once
  // the call is done.
  return out;
}

}  // namespace zorvadb::extraction
