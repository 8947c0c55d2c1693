// Verified computations of the expanded search. Chat models miscount days
// and misadd amounts, so after the synthesis model has answered, a question
// that asks for a date difference, a chronological order or a total has the
// synthesis client extract the dates, events or items as JSON; the
// arithmetic is done here and replaces the model's answer with a text headed
// "[VERIFIED COMPUTATION]". An enumeration that finds nothing at all turns
// the answer into a statement that the topic was never discussed.
//
// Bounds on model output: only the first kMaxEnumeratedItems elements of an
// enumeration reply are read (duplicate detection is quadratic in them).
// Day numbers and their differences are checked 64-bit arithmetic: an event
// whose date does not fit is skipped, a difference that does not fit
// computes nothing. A total that is not finite computes nothing.
//
// No failure here ends the caller's call: a failed extraction call (a reply
// without text is one), an unparsable reply or nothing to compute leaves the
// answer as it was. The debug lines go to standard error only when the
// caller's flag is set. Stateless; the chat calls block on the caller's
// thread, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::extraction {
class HttpExtractionProvider;
}

namespace zorvadb::assisted {

inline constexpr size_t kMaxEnumeratedItems = 200;

inline constexpr std::string_view kVerifiedHeader = "[VERIFIED COMPUTATION]";

// ---- extraction prompts -------------------------------------------------------

inline constexpr std::string_view kDateExtractionSystemPrompt =
    "You extract dates from evidence. Return only valid JSON with exact dates in YYYY-MM-DD format.";
inline constexpr std::string_view kOrderingExtractionSystemPrompt =
    "You extract events with dates from evidence for chronological ordering. Return only valid "
    "JSON.";
inline constexpr std::string_view kEnumerationSystemPrompt =
    "You enumerate items from evidence as JSON. ONLY include items with explicit evidence "
    "support. Quote all numbers exactly. DEDUPLICATE: same item from multiple evidence entries = "
    "ONE item. Return ONLY a JSON array.";

// The user texts of the three extractions, filled with the question and the
// numbered evidence text.
std::string date_extraction_prompt(std::string_view query, std::string_view evidence);
std::string ordering_extraction_prompt(std::string_view query, std::string_view evidence);
std::string enumeration_prompt(std::string_view query, std::string_view evidence);

// ---- which computation a question asks for -----------------------------------

// "how many days", "how many weeks", "how many months" or "how long", or
// "how many" together with "weeks ago" or "months ago".
bool asks_date_difference(std::string_view lowered);
// "how much" with one of "money", "spend", "spent", "cost", "paid", "save",
// "earn", "raised"; or "total" with one of "money", "spend", "spent",
// "cost", "hours", "days", "miles", "raised"; or "how many" with "spend" or
// "spent" and with "hours", "days" or "miles".
bool asks_total(std::string_view lowered);

// ---- events -----------------------------------------------------------------

struct DatedEvent {
  std::string description;
  int64_t day = 0;  // day_number of the event's date
  bool operator==(const DatedEvent&) const = default;
};

// The reply trimmed, every leading "```json" and every trailing "```"
// removed, trimmed again.
std::string_view clean_json_reply(std::string_view reply);

// The events of a date or event extraction reply: the cleaned reply must be
// one JSON value whose "events" is an array; each element with a string
// "description" and a string "date" of exactly three "-"-separated signed
// 64-bit decimals (year, month, day; not range-checked) whose day number
// fits becomes an event, in reply order. Other elements are skipped; a reply
// that does not parse or has no "events" array gives none.
std::vector<DatedEvent> read_events(std::string_view reply);

// The date-difference answer, or nullopt when nothing is computed. One
// event: only when lowered contains "ago"; days = |reference_day - event
// day|. Two or more: the first two, days = |second - first|. Weeks are
// days / 7 and months days / 30. With debug, writes the "[temporal-compute]"
// line of the case that computes.
std::optional<std::string> date_difference_answer(std::string_view lowered,
                                                  const std::vector<DatedEvent>& events,
                                                  int64_t reference_day, bool debug);

// The chronological-order answer of two or more events (stably sorted by
// day, earliest first), or nullopt for fewer. With debug, writes
// "[temporal-ordering] Sorted {} events chronologically".
std::optional<std::string> ordering_answer(std::vector<DatedEvent> events, bool debug);

// ---- enumeration ------------------------------------------------------------

// The enumeration's reading of its reply: trimmed, cut from the first "["
// through the last "]" when a "]" follows the first "[", parsed as a JSON
// array. The error is the parser's message.
Result<std::vector<util::JsonValue>, std::string> parse_enumeration(std::string_view reply);

// Lower-cased, every "the ", then "a ", "an " and "my " removed, trimmed.
std::string normalise_item_name(std::string_view name);

// The indexes of the qualifying ("qualifies" is the JSON true), named (non
// empty normalised name), not duplicate elements, in order. An element
// duplicates a kept one when either normalised name contains the other, or
// their white-space-separated word sets share more than 0.6 of their
// union. With debug, writes "[chain-enum-dedup] Removed duplicate: '{}'"
// for each dropped duplicate.
std::vector<size_t> kept_items(const std::vector<util::JsonValue>& items, bool debug);

// The sum over the kept items' "amount": a JSON number as it is; a string
// after keeping only 0-9, "." and "-", when that parses as a number above 0.
// nullopt when nothing contributed.
std::optional<double> enumerated_total(const std::vector<util::JsonValue>& items,
                                       const std::vector<size_t>& kept);

// How a total is shown: "${}" (whole) or "${:.2}" for money questions, else
// "{} hours", "{} days", "{} miles" or "{}" by the first word lowered holds,
// the number in shortest decimal form without exponent.
std::string total_text(std::string_view lowered, double total);

// "I don't have information about {} in our conversations." with the topic:
// lowered without "how many", "how much", "do i", "did i", "have i" and "?"
// (removed in this order), trimmed, or "that topic" when nothing is left.
std::string abstention_answer(std::string_view lowered);

// The whole enumeration step over a parsed reply (its first
// kMaxEnumeratedItems elements): the enumerated total, the abstention for
// an empty array, or nullopt (no amount, a non-finite total). With debug,
// writes the "[chain-enum]" lines and, when graph_prompt is set, the
// "[dual-path]" comparison of user_owned with the kept count.
std::optional<std::string> enumeration_answer(std::string_view lowered,
                                              std::vector<util::JsonValue> items,
                                              bool graph_prompt, size_t user_owned, bool debug);

// ---- entry point --------------------------------------------------------------

struct VerifyInput {
  std::string_view lowered;   // the question, lower-cased
  std::string_view query;     // the question as asked
  std::string_view evidence;  // the numbered evidence text of the synthesis prompt
  std::optional<uint64_t> before;  // when the question is asked (µs); else `now` counts
  uint64_t now = 0;                // the current time (µs)
  bool ordering = false;           // the question's ordering flag
  bool graph_prompt = false;       // the synthesis used the graph prompt
  size_t user_owned = 0;           // the graph prompt's user-owned entity count
  bool debug = false;
};

// Runs, in order and each only while nothing has been computed: the date
// difference (asks_date_difference), the chronological order (ordering),
// the enumerated total (asks_total), each with one call_text_with_retry of
// `synthesis`. Returns the replacement or `answer` unchanged.
std::string verify_answer(const extraction::HttpExtractionProvider& synthesis,
                          const VerifyInput& input, std::string answer);

}  // namespace zorvadb::assisted
