/*
 * Replaces a model's free-text answer with one computed in code when the question asks for a date
 * difference, an ordering or a total. verify_answer chooses the computation from the lowercased
 * question or the ordering flag, has the model extract JSON facts from the evidence, and does the
 * arithmetic or sorting here. Replies are untrusted input: malformed events are skipped, and a
 * computation that yields nothing leaves the next one, or in the end the original answer, to
 * stand. The functions keep no state between calls.
 */
#include "zorvadb/assisted/expanded_search/verified.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "zorvadb/assisted/expanded_search/question.h"
#include "zorvadb/assisted/ingest.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {
namespace {

using util::JsonKind;
using util::JsonValue;

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Plain substring search, so the needles also match inside longer words, as "save" does in
// "saved". Question text must already be lowercase.
bool has_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (has(s, n)) return true;
  }
  return false;
}

bool has_money_word(std::string_view s) {
  return has_any(s, {"money", "spend", "spent", "cost", "paid", "save", "earn", "raised"});
}

// A member of an object value; the last of equal keys, as a map would keep.
const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (v.kind != JsonKind::kObject) return nullptr;
  const JsonValue* found = nullptr;
  for (const util::JsonMember& m : v.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A missing key and a value of another type both give null. The pointer refers into v and lasts
// only as long as v does.
const std::string* string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m != nullptr && m->kind == JsonKind::kString ? &m->s : nullptr;
}

// Only a JSON true counts; a missing key or the text "true" does not qualify the item.
bool qualifies(const JsonValue& v) {
  const JsonValue* q = member(v, "qualifies");
  return q != nullptr && q->kind == JsonKind::kBool && q->b;
}

std::optional<double> json_number(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::kInt: return static_cast<double>(v.i);
    case JsonKind::kUInt: return static_cast<double>(v.u);
    case JsonKind::kFloat: return v.d;
    default: return std::nullopt;
  }
}

// A signed 64-bit decimal: an optional sign, then at least one digit.
std::optional<int64_t> parse_i64(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  if (first != last && *first == '+') ++first;
  if (first == last || (*first == '-' && first + 1 == last)) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed, so "15th" is rejected rather than read as 15. Overflow is
  // rejected too.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// The characters 0-9, "." and "-" of an amount text, read as a number;
// too many digits for a double read as infinity (or 0 for a tiny fraction).
std::optional<double> amount_from_text(std::string_view text) {
  std::string kept;
  // Currency signs, commas and words drop out: "$1,200.50" becomes "1200.50".
  for (char ch : text) {
    if ((ch >= '0' && ch <= '9') || ch == '.' || ch == '-') kept.push_back(ch);
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), v);
  // A range such as "10-20" stops the parser at the second minus and gives no amount instead of a
  // wrong one.
  if (ptr != kept.data() + kept.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the value was too large or too small. A non-zero digit
    // before the point means too large; otherwise it was a tiny fraction. enumeration_answer later
    // refuses an infinite total.
    const std::string_view whole = std::string_view(kept).substr(0, kept.find('.'));
    const bool large = whole.find_first_of("123456789") != std::string_view::npos;
    return large ? (kept.starts_with('-') ? -HUGE_VAL : HUGE_VAL) : 0.0;
  }
  // Reached when no digits were kept at all, as with "unknown".
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Shortest round-trip decimal, never with an exponent (12.0 as "12").
std::string plain_number(double v) {
  // The largest double has 309 digits before the point and the smallest ones need fewer than 400
  // characters, so the fixed form fits.
  char buf[512];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, ptr);
}

std::string erase_all(std::string s, std::string_view what) {
  // The search resumes where the erase happened, so text joined at or after that point is checked
  // again, but a match starting earlier is not: erasing "ab" from "aabb" leaves "ab". what must
  // not be empty, or the loop would never end.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
  return s;
}

std::set<std::string_view> word_set(std::string_view s) {
  const std::vector<std::string_view> words = util::split_whitespace(s);
  return {words.begin(), words.end()};
}

bool near_duplicate(std::string_view a, std::string_view b) {
  // Either text inside the other is enough. An empty text is inside every other, so kept_items
  // drops empty names before calling this.
  if (has(a, b) || has(b, a)) return true;
  const std::set<std::string_view> wa = word_set(a);
  const std::set<std::string_view> wb = word_set(b);
  size_t shared = 0;
  for (std::string_view w : wa) shared += wb.count(w);
  // Distinct words in either text, shared ones counted once. "blue running shoes" and "red running
  // shoes" share 2 of 4, or 0.5, and stay apart; the same words in another order give 1 and match.
  // Exactly 0.6 is not enough.
  const size_t all = wa.size() + wb.size() - shared;
  return all > 0 && static_cast<double>(shared) / static_cast<double>(all) > 0.6;
}

// |a - b| when the difference fits in 64 bits.
std::optional<uint64_t> day_distance(int64_t a, int64_t b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) return std::nullopt;
  // Negation is done unsigned because the smallest int64_t has no positive counterpart.
  return diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
}

}  // namespace

// ---- extraction prompts -------------------------------------------------------

std::string date_extraction_prompt(std::string_view query, std::string_view evidence) {
  // Doubled braces are fmt's escape for literal ones; a single brace would be read as a
  // placeholder. read_events depends on the keys "events", "description" and "date" and on the
  // YYYY-MM-DD form.
  return fmt::format(
      "Question: {}\n\nEvidence:\n{}\n\n"
      "Extract the specific dates mentioned in the evidence that are relevant to this question.\n"
      "Return a JSON object with:\n"
      "- \"events\": array of {{\"description\": \"what happened\", \"date\": \"YYYY-MM-DD\", "
      "\"evidence_idx\": N}}\n"
      "- \"reference_date\": the date to calculate from (if question says 'ago', use the latest "
      "conversation date; otherwise null)\n\n"
      "RULES:\n"
      "- Only use dates EXPLICITLY stated in the evidence (e.g. 'on March 15, 2023' -> "
      "'2023-03-15')\n"
      "- If the evidence names a weekday together with a session date, resolve it to the exact "
      "date\n"
      "- If a session from May 10 mentions 'last Tuesday', compute the actual date\n"
      "- Return ONLY valid JSON",
      query, evidence);
}

std::string ordering_extraction_prompt(std::string_view query, std::string_view evidence) {
  // Asks for the same "events" shape as the date prompt, so that read_events serves both.
  return fmt::format(
      "Question: {}\n\nEvidence:\n{}\n\n"
      "Extract ALL events/items mentioned in the evidence that are relevant to this ordering "
      "question.\n"
      "Return a JSON object with:\n"
      "- \"events\": array of {{\"description\": \"short description of the event or item\", "
      "\"date\": \"YYYY-MM-DD\"}}\n\n"
      "RULES:\n"
      "- Include EVERY relevant event or item\n"
      "- Use the session date or an explicitly stated date for each event\n"
      "- If the exact date is unknown, use the session context to determine it\n"
      "- Return ONLY valid JSON",
      query, evidence);
}

std::string enumeration_prompt(std::string_view query, std::string_view evidence) {
  // kept_items, enumerated_total and enumeration_answer read "name", "qualifies", "reason" and
  // "amount" by these exact keys, so a renamed key must change there too.
  return fmt::format(
      "Question: {}\n\n"
      "Evidence from memory:\n{}\n\n"
      "List EVERY item/occurrence relevant to this question as a JSON array.\n"
      "IMPORTANT RULES:\n"
      "- Only include items EXPLICITLY mentioned in the evidence, never inferred ones\n"
      "- Quote amounts and numbers EXACTLY as they appear\n"
      "- If the question asks about a time period, only include items from that period\n"
      "- For frequency questions, list each occurrence separately\n"
      "- Planning or looking to acquire X is NOT having X, unless the question asks about plans\n"
      "- DEDUPLICATE: if the same event/item appears in multiple evidence entries, count it ONLY "
      "ONCE\n"
      "- The same item mentioned in several sessions is ONE item\n"
      "- Read ALL the evidence, later entries included\n"
      "For each item, include:\n"
      "- \"name\": specific name of the item\n"
      "- \"qualifies\": true if it should be counted, false if not\n"
      "- \"reason\": the evidence entry [N] that supports it\n"
      "- \"session\": the session or date, if identifiable\n"
      "- \"amount\": the exact amount (for money questions)\n\n"
      "Return ONLY valid JSON. Example:\n"
      "[{{\"name\": \"yoga class\", \"qualifies\": true, \"reason\": \"[3] user attends yoga "
      "weekly\", \"session\": \"2023-05-10\"}}]",
      query, evidence);
}

// ---- which computation a question asks for -----------------------------------

bool asks_date_difference(std::string_view lowered) {
  // The second test catches a word between the two parts, as in "how many full weeks ago".
  return has_any(lowered, {"how many days", "how many weeks", "how many months", "how long"}) ||
         (has(lowered, "how many") && (has(lowered, "weeks ago") || has(lowered, "months ago")));
}

bool asks_total(std::string_view lowered) {
  if (has(lowered, "how much") && has_money_word(lowered)) return true;
  if (has(lowered, "total") &&
      has_any(lowered, {"money", "spend", "spent", "cost", "hours", "days", "miles", "raised"})) {
    return true;
  }
  // Covers "how many hours did i spend", which has neither "how much" nor "total". A "how many
  // days did i spend" question also passes asks_date_difference, which verify_answer tries first.
  return has(lowered, "how many") && has_any(lowered, {"spend", "spent"}) &&
         has_any(lowered, {"hours", "days", "miles"});
}

// ---- events -----------------------------------------------------------------

std::string_view clean_json_reply(std::string_view reply) {
  // The first trim brings code fences to the very ends, where the loops look for them; the last
  // one removes the line breaks left inside. The result is a view into reply.
  std::string_view s = trim(reply);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.ends_with("```")) s.remove_suffix(3);
  return trim(s);
}

// A reply that does not parse or has no "events" array gives an empty list, and a malformed entry
// is skipped on its own. The reply's order is kept, which date_difference_answer relies on for its
// choice of events.
std::vector<DatedEvent> read_events(std::string_view reply) {
  std::vector<DatedEvent> events;
  auto tree = util::parse_json(clean_json_reply(reply));
  if (!tree.has_value()) return events;
  const JsonValue* list = member(*tree, "events");
  if (list == nullptr || list->kind != JsonKind::kArray) return events;
  for (const JsonValue& e : list->items) {
    const std::string* description = string_member(e, "description");
    const std::string* date = string_member(e, "date");
    if (description == nullptr || date == nullptr) continue;
    const std::string_view d = *date;
    // Exactly two hyphens are required. "2023-03-15" has them at 4 and 7 and splits into 2023, 03
    // and 15; "March 15, 2023" has none and is skipped, as is a year with a leading minus.
    const size_t a = d.find('-');
    const size_t b = a == std::string_view::npos ? a : d.find('-', a + 1);
    if (b == std::string_view::npos || d.find('-', b + 1) != std::string_view::npos) continue;
    const auto year = parse_i64(d.substr(0, a));
    const auto month = parse_i64(d.substr(a + 1, b - a - 1));
    const auto day = parse_i64(d.substr(b + 1));
    if (!year || !month || !day) continue;
    const auto n = day_number(*year, *month, *day);
    if (!n) continue;  // a date past the 64-bit day count: not an event
    events.push_back({*description, *n});
  }
  return events;
}

// Gives no value when the events do not support an answer, so the caller can try something else.
// reference_day matters only for a single event and must be on the same day scale as
// DatedEvent::day.
std::optional<std::string> date_difference_answer(std::string_view lowered,
                                                  const std::vector<DatedEvent>& events,
                                                  int64_t reference_day, bool debug) {
  if (events.size() == 1) {
    // One date can only be measured against the reference day, so the question has to say "ago".
    if (!has(lowered, "ago")) return std::nullopt;
    const DatedEvent& e = events[0];
    const auto distance = day_distance(reference_day, e.day);
    if (!distance) return std::nullopt;
    // Integer division drops the remainder and takes a month as 30 days: 45 days give 6 weeks and
    // 1 month.
    const uint64_t days = *distance, weeks = days / 7, months = days / 30;
    std::string answer;
    // The unit named in the question picks the wording; "how long ago" names none and gets days
    // with the other units beside them.
    if (has(lowered, "how many weeks")) {
      answer = fmt::format(
          "[VERIFIED COMPUTATION]\nEvent: {}\nDate arithmetic: {} days = {} weeks ago from "
          "reference date.\nANSWER: {} weeks ago.",
          e.description, days, weeks, weeks);
    } else if (has(lowered, "how many months")) {
      answer = fmt::format(
          "[VERIFIED COMPUTATION]\nEvent: {}\nDate arithmetic: {} days = approximately {} months "
          "ago from reference date.\nANSWER: {} months ago.",
          e.description, days, months, months);
    } else if (has(lowered, "how many days")) {
      answer = fmt::format(
          "[VERIFIED COMPUTATION]\nEvent: {}\nDate arithmetic: {} days ago from reference "
          "date.\nANSWER: {} days ago.",
          e.description, days, days);
    } else {
      answer = fmt::format(
          "[VERIFIED COMPUTATION]\nEvent: {}\nDate arithmetic: {} days (~{} months, ~{} weeks) "
          "ago from reference date.\nANSWER: {} days ago.",
          e.description, days, months, weeks, days);
    }
    if (debug) fmt::print(stderr, "[temporal-compute] Event '{}' was {} days ago\n", e.description, days);
    return answer;
  }
  if (events.size() < 2) return std::nullopt;
  const DatedEvent& first = events[0];
  // With more than two events, the first two in the reply's order are used. The distance has no
  // sign, so either may be the earlier.
  const DatedEvent& second = events[1];
  const auto distance = day_distance(second.day, first.day);
  if (!distance) return std::nullopt;
  const uint64_t days = *distance, weeks = days / 7, months = days / 30;
  std::string answer;
  if (has(lowered, "how many days")) {
    answer = fmt::format(
        "[VERIFIED COMPUTATION]\nEvent 1: {}\nEvent 2: {}\nDate arithmetic: {} days between the "
        "two events.\nANSWER: {} days.",
        first.description, second.description, days, days);
  } else if (has(lowered, "how many weeks")) {
    answer = fmt::format(
        "[VERIFIED COMPUTATION]\nEvent 1: {}\nEvent 2: {}\nDate arithmetic: {} days = {} weeks "
        "between the two events.\nANSWER: {} weeks.",
        first.description, second.description, days, weeks, weeks);
  } else if (has(lowered, "how many months") || has(lowered, "how long")) {
    answer = fmt::format(
        "[VERIFIED COMPUTATION]\nEvent 1: {}\nEvent 2: {}\nDate arithmetic: {} days = "
        "approximately {} months between the two events.\nANSWER: {} months.",
        first.description, second.description, days, months, months);
  } else {
    // Reached by questions such as "how many full weeks ago", where no phrase tested above
    // appears.
    answer = fmt::format(
        "[VERIFIED COMPUTATION]\nEvent 1: {}\nEvent 2: {}\nDate arithmetic: {} days ({} weeks, "
        "~{} months) between the two events.\nANSWER: {} days.",
        first.description, second.description, days, weeks, months, days);
  }
  if (debug) {
    fmt::print(stderr, "[temporal-compute] Computed date difference: {} days between '{}' and '{}'\n",
               days, first.description, second.description);
  }
  return answer;
}

std::optional<std::string> ordering_answer(std::vector<DatedEvent> events, bool debug) {
  if (events.size() < 2) return std::nullopt;
  // Events on the same day keep the order in which the reply listed them.
  std::stable_sort(events.begin(), events.end(),
                   [](const DatedEvent& a, const DatedEvent& b) { return a.day < b.day; });
  std::string lines, joined;
  for (size_t i = 0; i < events.size(); ++i) {
    lines += fmt::format("{}. {}\n", i + 1, events[i].description);
    // Three events A, B and C read "A, then B, then C".
    if (i > 0) joined += ", then ";
    joined += events[i].description;
  }
  if (debug) fmt::print(stderr, "[temporal-ordering] Sorted {} events chronologically\n", events.size());
  return fmt::format(
      "[VERIFIED COMPUTATION]\nChronological ordering (earliest to latest):\n{}\nANSWER: The "
      "order from earliest to latest is: {}",
      lines, joined);
}

// ---- enumeration ------------------------------------------------------------

Result<std::vector<util::JsonValue>, std::string> parse_enumeration(std::string_view reply) {
  std::string_view text = trim(reply);
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  // Cuts from the first opening to the last closing bracket, which removes prose and code fences
  // around the array. Without such a pair the whole text goes to the decoder, whose error is
  // passed on.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    text = text.substr(open, close - open + 1);
  }
  auto items = util::decode_json<std::vector<JsonValue>>(
      text, [](const JsonValue& v) -> Result<std::vector<JsonValue>, util::JsonError> {
        // Valid JSON that is not an array, such as a lone object, is an error as well.
        if (v.kind != JsonKind::kArray) return Err(util::json::invalid_type(v, "a sequence"));
        return v.items;
      });
  if (!items.has_value()) return Err(items.error().to_string());
  return std::move(items).value();
}

std::string normalise_item_name(std::string_view name) {
  // "My Bike" and "the bike" both become "bike". The result is only a key for comparison; answers
  // show the name as the model gave it.
  std::string s = util::to_lower(name);
  for (std::string_view article : {"the ", "a ", "an ", "my "}) s = erase_all(std::move(s), article);
  return std::string(trim(s));
}

std::vector<size_t> kept_items(const std::vector<util::JsonValue>& items, bool debug) {
  // Holds indices into items, so the caller must not change that vector while using them. The
  // first of several similar names is the one kept.
  std::vector<size_t> kept;
  std::vector<std::string> kept_names;
  for (size_t i = 0; i < items.size(); ++i) {
    // Tested before the duplicate check, so an item that does not count cannot push out a later
    // one that does.
    if (!qualifies(items[i])) continue;
    const std::string* name = string_member(items[i], "name");
    const std::string_view raw = name != nullptr ? std::string_view(*name) : std::string_view();
    std::string normalised = normalise_item_name(raw);
    // A missing name, or one made up only of articles, ends here.
    if (normalised.empty()) continue;
    const bool duplicate = std::any_of(kept_names.begin(), kept_names.end(), [&](const std::string& k) {
      return near_duplicate(k, normalised);
    });
    if (duplicate) {
      if (debug) fmt::print(stderr, "[chain-enum-dedup] Removed duplicate: '{}'\n", util::to_lower(raw));
      continue;
    }
    kept.push_back(i);
    kept_names.push_back(std::move(normalised));
  }
  return kept;
}

std::optional<double> enumerated_total(const std::vector<util::JsonValue>& items,
                                       const std::vector<size_t>& kept) {
  double total = 0;
  // Tells "no amounts given", which yields no total, from amounts that add up to zero.
  bool has_amount = false;
  for (size_t i : kept) {
    const JsonValue* amount = member(items[i], "amount");
    if (amount == nullptr) continue;
    if (amount->kind == JsonKind::kString) {
      const auto v = amount_from_text(amount->s);
      // A text that reads as zero or less is left out, whereas JSON numbers are added as they are.
      // "$1,200" and the number 300 give 1500.
      if (v && *v > 0) {
        total += *v;
        has_amount = true;
      }
    } else if (const auto v = json_number(*amount)) {
      total += *v;
      has_amount = true;
    }
  }
  if (!has_amount) return std::nullopt;
  return total;
}

std::string total_text(std::string_view lowered, double total) {
  if (has_money_word(lowered)) {
    // Whole sums show no cents: 1500 gives "$1500", 12.5 gives "$12.50".
    if (total == std::trunc(total)) return "$" + plain_number(total);
    return fmt::format("${:.2f}", total);
  }
  if (has(lowered, "hours")) return plain_number(total) + " hours";
  if (has(lowered, "days")) return plain_number(total) + " days";
  if (has(lowered, "miles")) return plain_number(total) + " miles";
  return plain_number(total);
}

std::string abstention_answer(std::string_view lowered) {
  std::string topic(lowered);
  // The question minus these phrases serves as the topic. If nothing else was in it, a general
  // phrase takes its place.
  for (std::string_view w : {"how many", "how much", "do i", "did i", "have i", "?"}) {
    topic = erase_all(std::move(topic), w);
  }
  std::string_view t = trim(topic);
  if (t.empty()) t = "that topic";
  return fmt::format("I don't have information about {} in our conversations.", t);
}

std::optional<std::string> enumeration_answer(std::string_view lowered,
                                              std::vector<util::JsonValue> items,
                                              bool graph_prompt, size_t user_owned, bool debug) {
  // The cap also bounds kept_items, which compares each candidate name with the names already
  // kept.
  if (items.size() > kMaxEnumeratedItems) items.resize(kMaxEnumeratedItems);
  // An empty array replaces the model's answer with an abstention. Items without a single usable
  // amount instead give no value below, and the model's answer stays.
  if (items.empty()) {
    if (debug) fmt::print(stderr, "[chain-enum] Zero items found — abstaining instead of reporting 0\n");
    return abstention_answer(lowered);
  }
  const std::vector<size_t> kept = kept_items(items, debug);
  if (debug) {
    fmt::print(stderr, "[chain-enum] Enumerated {} items, {} qualifying:\n", items.size(), kept.size());
    for (const JsonValue& item : items) {
      const std::string* name = string_member(item, "name");
      const std::string* reason = string_member(item, "reason");
      fmt::print(stderr, "[chain-enum]   {} — qualifies={} ({})\n", name ? *name : "?",
                 qualifies(item), reason ? *reason : "");
    }
  }

  std::optional<std::string> answer;
  const std::optional<double> total = enumerated_total(items, kept);
  // An infinite or NaN sum is no total worth showing: the model's answer stays.
  if (total && std::isfinite(*total)) {
    std::string lines;
    // Numbering follows the kept list, so it has no gaps where items were dropped.
    for (size_t pos = 0; pos < kept.size(); ++pos) {
      const JsonValue& item = items[kept[pos]];
      const std::string* name = string_member(item, "name");
      const std::string* amount = string_member(item, "amount");
      const std::string* reason = string_member(item, "reason");
      if (pos > 0) lines += '\n';
      lines += fmt::format("{}. {} — {} ({})", pos + 1, name ? *name : "unknown",
                           amount ? *amount : "unknown amount", reason ? *reason : "");
    }
    const std::string shown = total_text(lowered, *total);
    if (debug) fmt::print(stderr, "[chain-enum] SUM query: {} items, total = {}\n", kept.size(), shown);
    answer = fmt::format(
        "[VERIFIED COMPUTATION]\nBased on the evidence, the total is {}.\n\n{}\n\nTotal: {}", shown,
        lines, shown);
  }
  // The comparison with the graph's count is only logged; it does not affect the answer.
  if (debug && graph_prompt) {
    fmt::print(stderr, "[dual-path] {}: graph={} enum={}\n",
               user_owned == kept.size() ? "AGREEMENT" : "DISAGREEMENT", user_owned, kept.size());
  }
  return answer;
}

// ---- entry point --------------------------------------------------------------

std::string verify_answer(const extraction::HttpExtractionProvider& synthesis,
                          const VerifyInput& in, std::string answer) {
  // The three checks are independent: a date question without a computed result can still be tried
  // as an ordering and then as a total, so one question may cost up to three extraction requests.
  if (asks_date_difference(in.lowered)) {
    auto reply = synthesis.call_text_with_retry(date_extraction_prompt(in.query, in.evidence),
                                                kDateExtractionSystemPrompt);
    if (reply.has_value()) {
      // Counts from the time the question was asked, or from now if none was given. Dividing
      // microseconds by a day's worth gives whole days, the unit of DatedEvent::day.
      const int64_t reference_day = static_cast<int64_t>(in.before.value_or(in.now) / kMicrosPerDay);
      if (auto computed = date_difference_answer(in.lowered, read_events(*reply), reference_day, in.debug)) {
        return std::move(*computed);
      }
    }
  }
  // Chosen by the caller's flag, not by the question's wording as the other two are.
  if (in.ordering) {
    auto reply = synthesis.call_text_with_retry(ordering_extraction_prompt(in.query, in.evidence),
                                                kOrderingExtractionSystemPrompt);
    if (reply.has_value()) {
      if (auto computed = ordering_answer(read_events(*reply), in.debug)) return std::move(*computed);
    }
  }
  if (asks_total(in.lowered)) {
    auto reply = synthesis.call_text_with_retry(enumeration_prompt(in.query, in.evidence),
                                                kEnumerationSystemPrompt);
    if (!reply.has_value()) {
      if (in.debug) fmt::print(stderr, "[chain-enum] LLM call failed: {}\n", reply.error().to_string());
      return answer;
    }
    auto items = parse_enumeration(*reply);
    // An unreadable reply differs from an empty array: here the model's answer is kept, while an
    // empty array leads to an abstention.
    if (!items.has_value()) {
      if (in.debug) fmt::print(stderr, "[chain-enum] Failed to parse JSON: {}\n", items.error());
      return answer;
    }
    if (auto computed = enumeration_answer(in.lowered, std::move(items).value(), in.graph_prompt,
                                           in.user_owned, in.debug)) {
      return std::move(*computed);
    }
  }
  return answer;
}

}  // namespace zorvadb::assisted
