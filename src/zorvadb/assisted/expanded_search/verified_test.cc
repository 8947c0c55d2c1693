/*
 * Checks the trigger rules, parsers, arithmetic and answer texts by calling them directly with
 * literal replies, then runs the whole step through verify_answer. For the latter, a Service
 * starts a fake chat server that picks its reply by the system prompt found in the request, and a
 * provider client is pointed at it. Recorded requests show which extractions ran and in which
 * order; captured standard error shows the debug lines. Expected texts are compared mostly in
 * full, so a changed word, space or line break in an answer fails here. Each test that needs a
 * Service builds its own, so scripted replies do not leak between tests.
 */
#include "zorvadb/assisted/expanded_search/verified.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvadb/assisted/expanded_search/question.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/extraction/test_util.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::assisted {
namespace {

using extraction::HttpExtractionProvider;
using extraction::LlmProvider;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using util::JsonValue;

// Timestamps in VerifyInput are in microseconds, so a day number times kDay is midnight of that
// day.
constexpr uint64_t kDay = kMicrosPerDay;

// Dereferences the result without a check, so pass only dates whose day number fits. Going through
// day_number keeps the expected values tied to the calendar rather than to hand-counted days.
int64_t day_of(int64_t y, int64_t m, int64_t d) { return *day_number(y, m, d); }

// A text that does not parse is reported as a failure but the test goes on with an empty vector,
// which enumeration_answer would treat as "nothing found". The parser's message is read only when
// the check fails, since a successful result has no error.
std::vector<JsonValue> items_of(std::string_view json) {
  auto items = parse_enumeration(json);
  EXPECT_TRUE(items.has_value()) << items.error();
  return items.has_value() ? std::move(items).value() : std::vector<JsonValue>{};
}

// Runs f with standard error captured; returns what it wrote.
template <class F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  // The capture is process-wide and cannot be nested, so f must not call stderr_of itself.
  // Anything f prints counts, including lines from helpers it calls.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// ---- which computation --------------------------------------------------------

TEST(VerifiedTriggers, Table) {
  // Every row states the outcome of both predicates, so a wording that starts one computation is
  // also shown not to start the other by accident. "how many times, weeks ago" counts as a date
  // question through its two separate parts, while "weeks ago, how far" lacks "how many" and asks
  // for neither.
  struct Case {
    std::string_view lowered;
    bool date, total;
  } cases[] = {
      {"how many days between my trip and the concert?", true, false},
      {"how many weeks ago did i start yoga?", true, false},
      {"how many months have passed", true, false},
      {"how long did the project take?", true, false},
      {"how many times, weeks ago", true, false},
      {"how many visits months ago", true, false},
      {"weeks ago, how far", false, false},
      {"how much did i spend on gifts?", false, true},
      {"how much money", false, true},
      {"how much did it cost", false, true},
      {"how much was paid", false, true},
      {"how much did i save", false, true},
      {"how much did i earn", false, true},
      {"how much was raised", false, true},
      {"how much do i like it", false, false},
      {"total money", false, true},
      {"total spent", false, true},
      {"total hours", false, true},
      {"total days", false, true},  // "days" alone is no date difference
      {"total miles", false, true},
      {"total raised", false, true},
      {"total paid", false, false},  // "paid" only counts with "how much"
      {"how many hours did i spend on the course in total", false, true},
      {"how many miles have i spent running", false, true},
      {"how many hours did i sleep", false, false},
      {"what is the total", false, false},
  };
  // The question is printed with a failure, because the table gives its rows no other label.
  for (const Case& c : cases) {
    EXPECT_EQ(asks_date_difference(c.lowered), c.date) << c.lowered;
    EXPECT_EQ(asks_total(c.lowered), c.total) << c.lowered;
  }
}

// ---- reply cleaning and events ------------------------------------------------

TEST(CleanJsonReply, FencesAndWhiteSpace) {
  // After the outer trim the fences go, leaving a newline on each side of the object; the second
  // trim removes those.
  EXPECT_EQ(clean_json_reply("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
  // Fences are removed repeatedly, not once: two opening ones and the six backticks at the end,
  // which are two closing ones.
  EXPECT_EQ(clean_json_reply("```json```json {} ``````"), "{}");
  // The closing fence is still removed although the opening one stays, so what is left is not
  // valid JSON and would give no events.
  EXPECT_EQ(clean_json_reply("```\n{}\n```"), "```\n{}");  // only "```json" opens a fence
  EXPECT_EQ(clean_json_reply(" \n "), "");
}

// Covers what makes a date acceptable. Parts are not range-checked: month 13 of 2023 rolls over to
// January 2024, and February 30 of 2024 is March 1 because that February has 29 days.
// "-2024-03-01" splits into four parts, the first one empty, and "2024--01" has an empty month.
// The year 9223372036854775808 is one past the signed 64-bit maximum; one less parses, but its day
// count overflows.
TEST(ReadEvents, Table) {
  struct Case {
    std::string_view reply;
    std::vector<DatedEvent> want;
  } cases[] = {
      {R"({"events":[{"description":"trip","date":"2024-03-01","evidence_idx":2},
                     {"description":"concert","date":"2024-02-20"}],"reference_date":null})",
       {{"trip", day_of(2024, 3, 1)}, {"concert", day_of(2024, 2, 20)}}},
      {"```json\n{\"events\":[{\"description\":\"a\",\"date\":\"+2024-+03-+01\"}]}\n```",
       {{"a", day_of(2024, 3, 1)}}},
      // impossible months and days are computed as they stand
      {R"({"events":[{"description":"a","date":"2023-13-01"},{"description":"b","date":"2024-02-30"}]})",
       {{"a", day_of(2024, 1, 1)}, {"b", day_of(2024, 3, 1)}}},
      // elements that fail are skipped, the rest kept in order
      {R"({"events":[{"description":"no date"},
                     {"date":"2024-01-01"},
                     {"description":1,"date":"2024-01-01"},
                     {"description":"number date","date":20240101},
                     {"description":"two parts","date":"2024-03"},
                     {"description":"four parts","date":"2024-03-01-02"},
                     {"description":"negative year","date":"-2024-03-01"},
                     {"description":"slashes","date":"2024/03/01"},
                     {"description":"words","date":"2024-march-01"},
                     {"description":"blank part","date":"2024--01"},
                     {"description":"past 64 bits","date":"9223372036854775808-01-01"},
                     {"description":"day count too large","date":"9223372036854775807-01-01"},
                     "text",
                     {"description":"kept","date":"2024-01-05"}]})",
       {{"kept", day_of(2024, 1, 5)}}},
      {R"({"events":{"description":"a","date":"2024-01-01"}})", {}},
      {R"({"dates":[]})", {}},
      {R"([{"description":"a","date":"2024-01-01"}])", {}},
      {"not json", {}},
      {"", {}},
  };
  // Compares description, day and order together, so an element wrongly skipped, kept or moved
  // fails the row.
  for (const Case& c : cases) EXPECT_EQ(read_events(c.reply), c.want) << c.reply;
}

// ---- date difference ------------------------------------------------------------

TEST(DateDifference, TwoEvents) {
  // February 20 to March 1 in a leap year is 9 days to the 29th plus 1, so 10. The later event
  // comes first on purpose: the distance is a magnitude, and the events are named in reply order,
  // not by date. The reference day is passed as 0 because two events do not use it.
  const std::vector<DatedEvent> ten = {{"trip", day_of(2024, 3, 1)}, {"concert", day_of(2024, 2, 20)}};
  EXPECT_EQ(date_difference_answer("how many days between my trip and the concert?", ten, 0, false),
            "[VERIFIED COMPUTATION]\nEvent 1: trip\nEvent 2: concert\nDate arithmetic: 10 days "
            "between the two events.\nANSWER: 10 days.");
  // January 1 to February 15 is 31 + 14 = 45 days. The third event lies decades away, so using it
  // in place of either of the first two would change the result visibly.
  const std::vector<DatedEvent> forty_five = {{"start", day_of(2024, 1, 1)},
                                              {"end", day_of(2024, 2, 15)},
                                              {"ignored", day_of(1990, 1, 1)}};
  // A "how long" question about these two events is answered in months: 45 / 30 = 1, with the
  // remainder dropped.
  EXPECT_EQ(date_difference_answer("how long did the project take?", forty_five, 0, false),
            "[VERIFIED COMPUTATION]\nEvent 1: start\nEvent 2: end\nDate arithmetic: 45 days = "
            "approximately 1 months between the two events.\nANSWER: 1 months.");
  // Whole weeks only: 45 / 7 = 6, and the 3 days left over are not mentioned.
  EXPECT_EQ(date_difference_answer("how many weeks between them", forty_five, 0, false),
            "[VERIFIED COMPUTATION]\nEvent 1: start\nEvent 2: end\nDate arithmetic: 45 days = 6 "
            "weeks between the two events.\nANSWER: 6 weeks.");
  EXPECT_EQ(date_difference_answer("how many months between them", forty_five, 0, false),
            "[VERIFIED COMPUTATION]\nEvent 1: start\nEvent 2: end\nDate arithmetic: 45 days = "
            "approximately 1 months between the two events.\nANSWER: 1 months.");
  // The question has "how many" and "weeks ago" apart, not "how many weeks", so no unit is picked:
  // the answer stays in days and the other units appear only in brackets.
  EXPECT_EQ(date_difference_answer("how many visits, weeks ago", forty_five, 0, false),
            "[VERIFIED COMPUTATION]\nEvent 1: start\nEvent 2: end\nDate arithmetic: 45 days (6 "
            "weeks, ~1 months) between the two events.\nANSWER: 45 days.");
  EXPECT_EQ(date_difference_answer("how long", {}, 0, false), std::nullopt);
}

// With a single event the other end of the interval is the reference day, and that is assumed only
// when the question says "ago". The same event asked about with "since" computes nothing.
TEST(DateDifference, OneEventNeedsAgo) {
  const int64_t today = day_of(2024, 6, 1);
  const std::vector<DatedEvent> yoga = {{"started yoga", today - 21}};
  EXPECT_EQ(date_difference_answer("how many weeks ago did i start yoga?", yoga, today, false),
            "[VERIFIED COMPUTATION]\nEvent: started yoga\nDate arithmetic: 21 days = 3 weeks ago "
            "from reference date.\nANSWER: 3 weeks ago.");
  EXPECT_EQ(date_difference_answer("how many weeks since i started yoga?", yoga, today, false),
            std::nullopt);
  // The name does not give the distance: the event is 95 days back, which gives 95 / 30 = 3 months
  // and 95 / 7 = 13 weeks, both rounded down.
  const std::vector<DatedEvent> ninety = {{"moved", today - 95}};
  EXPECT_EQ(date_difference_answer("how many months ago did i move?", ninety, today, false),
            "[VERIFIED COMPUTATION]\nEvent: moved\nDate arithmetic: 95 days = approximately 3 "
            "months ago from reference date.\nANSWER: 3 months ago.");
  EXPECT_EQ(date_difference_answer("how many days ago did i move?", ninety, today, false),
            "[VERIFIED COMPUTATION]\nEvent: moved\nDate arithmetic: 95 days ago from reference "
            "date.\nANSWER: 95 days ago.");
  // "how long ago" names no unit, so days are the answer and the rounded months and weeks are
  // shown beside them.
  EXPECT_EQ(date_difference_answer("how long ago did i move?", ninety, today, false),
            "[VERIFIED COMPUTATION]\nEvent: moved\nDate arithmetic: 95 days (~3 months, ~13 weeks) "
            "ago from reference date.\nANSWER: 95 days ago.");
  // A date after the reference day counts as a magnitude.
  const std::vector<DatedEvent> later = {{"future", today + 4}};
  EXPECT_NE(date_difference_answer("how many days ago", later, today, false)->find("ANSWER: 4 days ago."),
            std::string::npos);
}

// Separates a date that is merely far away from a difference that cannot be held. The year
// 25000000000000000 is about 9.13e18 days out, just under the signed 64-bit maximum of about
// 9.22e18, so both the day number and its distance to year 0 fit.
TEST(DateDifference, DifferencesPast64BitsComputeNothing) {
  // Dates far out still have day numbers, and a distance that fits computes.
  const std::vector<DatedEvent> far = read_events(
      R"({"events":[{"description":"a","date":"25000000000000000-01-01"},
                    {"description":"b","date":"+0-01-01"}]})");
  ASSERT_EQ(far.size(), 2u);
  EXPECT_NE(date_difference_answer("how many days between", far, 0, false), std::nullopt);
  // Distances past 64 bits compute nothing.
  const std::vector<DatedEvent> apart = {{"a", std::numeric_limits<int64_t>::max()},
                                         {"b", std::numeric_limits<int64_t>::min()}};
  EXPECT_EQ(date_difference_answer("how many days between", apart, 0, false), std::nullopt);
  // The minimum day number is 2^63 days before day 0, and the reference day adds 20000 more, so
  // the single-event path has to check its subtraction as well.
  const std::vector<DatedEvent> one = {{"a", std::numeric_limits<int64_t>::min()}};
  EXPECT_EQ(date_difference_answer("how many days ago", one, 20000, false), std::nullopt);
  // The full magnitude of a difference of exactly INT64_MIN is not negated.
  const std::vector<DatedEvent> edge = {{"a", 0}, {"b", std::numeric_limits<int64_t>::min()}};
  // The difference itself fits, but its magnitude, 2^63, is one more than a signed 64-bit value
  // can hold, so it has to be formed as an unsigned number. The event order matters: with the two
  // swapped the subtraction would be 0 minus the minimum, which does not fit and computes nothing.
  EXPECT_NE(date_difference_answer("how many days between", edge, 0, false)
                ->find("9223372036854775808 days between"),
            std::string::npos);
}

// ---- ordering -------------------------------------------------------------------

TEST(Ordering, SortedEarliestFirst) {
  EXPECT_EQ(ordering_answer({{"only", 5}}, false), std::nullopt);
  EXPECT_EQ(ordering_answer({}, false), std::nullopt);
  // b1 and b2 share day 20 and must keep their input order, which an unstable sort would not
  // promise. The negative day of a sorts first like any other number.
  const std::string want =
      "[VERIFIED COMPUTATION]\nChronological ordering (earliest to latest):\n1. a\n2. b1\n3. "
      "b2\n4. c\n\nANSWER: The order from earliest to latest is: a, then b1, then b2, then c";
  EXPECT_EQ(ordering_answer({{"c", 30}, {"b1", 20}, {"a", -10}, {"b2", 20}}, false), want);
}

// ---- enumeration ------------------------------------------------------------------

TEST(Enumeration, ParseSlicesTheArray) {
  // The cut runs to the last "]", not the first: stopping at the inner one would leave "[1, {"a":
  // [2]", which does not parse.
  EXPECT_EQ(items_of("Here you go: [1, {\"a\": [2]}] hope it helps").size(), 2u);
  EXPECT_EQ(items_of("  []  ").size(), 0u);
  // The last "]" before the first "[": parsed unsliced, and fails.
  EXPECT_FALSE(parse_enumeration("] nothing [").has_value());
  // Without brackets nothing is cut and the whole text is parsed, so valid JSON of the wrong type
  // is still an error. The message gives the position where the value ends: the object is 12
  // characters long.
  const auto object = parse_enumeration("{\"items\": 1}");
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error(), "invalid type: map, expected a sequence at line 1 column 12");
  // With no "]" the reply goes to the parser uncut. Only the presence of a message is checked
  // here, not its wording.
  const auto broken = parse_enumeration("[1, 2");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().empty());
}

TEST(Enumeration, NormalisedNames) {
  // Lower-casing has to come before the removal, since the removed words are matched in lower
  // case.
  EXPECT_EQ(normalise_item_name("The Red Bike"), "red bike");
  EXPECT_EQ(normalise_item_name("  My New Shoes "), "new shoes");
  EXPECT_EQ(normalise_item_name("An Apple"), "apple");
  // Plain substring removal: "a " also goes inside words ending in "a".
  EXPECT_EQ(normalise_item_name("Pizza place"), "pizzplace");
  // The article is removed before the final trim. Trimming first would cut the space that "the "
  // needs to match and leave "the" as a name.
  EXPECT_EQ(normalise_item_name("the "), "");
  // Lower-casing must handle letters outside ASCII too, or names that differ only in the case of
  // such a letter would not match.
  EXPECT_EQ(normalise_item_name("ÉCOLE"), "école");
}

// The first eight elements test duplicates, the rest what makes an element count at all. "running
// shoes" is dropped because the kept "new running shoes" contains it, so the shorter name loses
// when it comes later. Of the rest, the drum has the text "true" instead of the JSON value, "The "
// is empty once normalised, and the last element is not an object.
TEST(Enumeration, QualifyingNamedAndNotDuplicate) {
  const auto items = items_of(R"([
    {"name": "The Red Bike", "qualifies": true},
    {"name": "red bike", "qualifies": true},
    {"name": "new running shoes", "qualifies": true},
    {"name": "Running Shoes", "qualifies": true},
    {"name": "wool scarf red knitted", "qualifies": true},
    {"name": "red knitted wool scarf blue", "qualifies": true},
    {"name": "green hat felt wide", "qualifies": true},
    {"name": "felt hat green narrow brim", "qualifies": true},
    {"name": "guitar", "qualifies": false},
    {"name": "drum", "qualifies": "true"},
    {"name": "flute"},
    {"qualifies": true},
    {"name": "The ", "qualifies": true},
    {"name": 7, "qualifies": true},
    "piano"
  ])");
  std::vector<size_t> kept;
  const std::string err = stderr_of([&] { kept = kept_items(items, true); });
  // shared 4 of 5 words: a duplicate; shared 3 of 6: kept
  EXPECT_EQ(kept, (std::vector<size_t>{0, 2, 4, 6, 7}));
  // Only duplicates are logged, under their normalised names; elements that do not qualify or have
  // no usable name are dropped silently.
  EXPECT_EQ(err,
            "[chain-enum-dedup] Removed duplicate: 'red bike'\n"
            "[chain-enum-dedup] Removed duplicate: 'running shoes'\n"
            "[chain-enum-dedup] Removed duplicate: 'red knitted wool scarf blue'\n");
  EXPECT_EQ(stderr_of([&] { (void)kept_items(items, false); }), "");
}

// The total is 25 + 15.50 = 40.50. "ten dollars" has no digits to read, so the card adds nothing
// yet is still listed with its amount as written, and its missing reason shows as empty brackets.
// The lamp does not qualify and appears in neither place.
TEST(Enumeration, TotalsAndTheirTexts) {
  const auto gifts = items_of(R"([
    {"name": "scarf", "qualifies": true, "amount": "$25", "reason": "[1]"},
    {"name": "book", "qualifies": true, "amount": "$15.50", "reason": "[4]"},
    {"name": "card", "qualifies": true, "amount": "ten dollars"},
    {"name": "lamp", "qualifies": false, "amount": "$100"}
  ])");
  const std::string lowered = "how much did i spend on gifts?";
  const auto answer = enumeration_answer(lowered, gifts, false, 0, false);
  EXPECT_EQ(answer,
            "[VERIFIED COMPUTATION]\nBased on the evidence, the total is $40.50.\n\n"
            "1. scarf — $25 ([1])\n2. book — $15.50 ([4])\n3. card — ten dollars ()\n\n"
            "Total: $40.50");
  EXPECT_EQ(total_text(lowered, 40.0), "$40");
  EXPECT_EQ(total_text(lowered, 40.5), "$40.50");
  // This total is beyond the 64-bit integer range, so the whole-dollar form cannot be made by
  // converting the number to such an integer.
  EXPECT_EQ(total_text(lowered, 1e20), "$100000000000000000000");
  EXPECT_EQ(total_text("total hours of piano", 12.0), "12 hours");
  EXPECT_EQ(total_text("total hours of piano", 2.25), "2.25 hours");
  EXPECT_EQ(total_text("total days off", 3.0), "3 days");
  EXPECT_EQ(total_text("total miles run", 0.1), "0.1 miles");
  // No unit word and no money word gives the bare number, and a very small value must still be
  // written without an exponent.
  EXPECT_EQ(total_text("the total", 1e-7), "0.0000001");

  // "spend" makes an hours question a money question.
  const auto hours = items_of(R"([
    {"name": "lesson one", "qualifies": true, "amount": "3 hours"},
    {"name": "lesson two", "qualifies": true, "amount": "2.5"}
  ])");
  EXPECT_NE(enumeration_answer("how many hours did i spend on the course in total", hours, false,
                               0, false)
                ->find("the total is $5.50."),
            std::string::npos);

  // Only a, b, f and g contribute: 2 - 0.5 + 0.5 + 13 = 15. "-4" and "0" parse but are not above
  // 0, "1-2" does not parse as a number, and a boolean is neither number nor text. In "1e3" the
  // letter is stripped before parsing, which leaves "13".
  const auto mixed = items_of(R"([
    {"name": "a", "qualifies": true, "amount": 2},
    {"name": "b", "qualifies": true, "amount": -0.5},
    {"name": "c", "qualifies": true, "amount": "-4"},
    {"name": "d", "qualifies": true, "amount": "1-2"},
    {"name": "e", "qualifies": true, "amount": "0"},
    {"name": "f", "qualifies": true, "amount": ".5"},
    {"name": "g", "qualifies": true, "amount": "1e3"},
    {"name": "h", "qualifies": true, "amount": true}
  ])");
  // numbers count as they are (-0.5 too); texts only above 0; "1e3" reads 13
  EXPECT_EQ(enumerated_total(mixed, {0, 1, 2, 3, 4, 5, 6, 7}), 2 - 0.5 + 0.5 + 13);
  // Nothing contributed is reported as nullopt, not as 0, so that no answer claims a total of
  // zero.
  EXPECT_EQ(enumerated_total(mixed, {2, 3, 4, 7}), std::nullopt);
}

// Two amounts of 1e308 are finite alone, but their sum exceeds the largest double, about 1.8e308.
// enumerated_total passes the infinity on, and enumeration_answer is the one that refuses it.
TEST(Enumeration, NonFiniteTotalsComputeNothing) {
  const auto huge = items_of(R"([
    {"name": "yacht", "qualifies": true, "amount": 1e308},
    {"name": "island", "qualifies": true, "amount": 1e308}
  ])");
  EXPECT_EQ(enumerated_total(huge, {0, 1}), std::numeric_limits<double>::infinity());
  EXPECT_EQ(enumeration_answer("how much did i spend", huge, false, 0, false), std::nullopt);
  const std::string digits(400, '9');
  const auto long_text = items_of(
      fmt::format(R"([{{"name": "x", "qualifies": true, "amount": "${}"}}])", digits));
  EXPECT_EQ(enumeration_answer("how much did i spend", long_text, false, 0, false), std::nullopt);
  // The value is about 1e-401, far below the smallest positive double of about 4.9e-324.
  const auto tiny = items_of(
      fmt::format(R"([{{"name": "x", "qualifies": true, "amount": "0.{}1"}}])", std::string(400, '0')));
  EXPECT_EQ(enumerated_total(tiny, {0}), std::nullopt);  // reads as 0: not above 0
}

TEST(Enumeration, OnlyTheFirst200ElementsAreRead) {
  // The numbers are padded to a fixed width, so no name contains another and none is dropped as a
  // duplicate. With an amount of 1 each, the total equals the number of elements read.
  std::string json = "[";
  for (int i = 0; i < 250; ++i) {
    json += fmt::format(R"({}{{"name": "item{:03}x", "qualifies": true, "amount": 1}})",
                        i ? "," : "", i);
  }
  json += "]";
  std::optional<std::string> answer;
  const std::string err = stderr_of(
      [&] { answer = enumeration_answer("total cost", items_of(json), false, 0, true); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("the total is $200."), std::string::npos);
  // A numeric amount is added to the total, but the list shows only amounts given as text, hence
  // "unknown amount". Names count from 0, so item199x is the 200th element and the last one read.
  EXPECT_NE(answer->find("200. item199x — unknown amount ()"), std::string::npos);
  EXPECT_EQ(answer->find("item200x"), std::string::npos);
  EXPECT_NE(err.find("[chain-enum] Enumerated 200 items, 200 qualifying:\n"), std::string::npos);
  EXPECT_EQ(err.find("item200x"), std::string::npos);
}

TEST(Enumeration, AbstentionAndNoAmounts) {
  // Removing "how much", "did i" and "?" leaves "spend on plants" after the trim. An empty array
  // is the only enumeration result that leads to this statement.
  EXPECT_EQ(enumeration_answer("how much did i spend on plants?", {}, false, 0, false),
            "I don't have information about spend on plants in our conversations.");
  EXPECT_EQ(abstention_answer("how many?"), "I don't have information about that topic in our conversations.");
  EXPECT_EQ(abstention_answer("have i spent total hours"),
            "I don't have information about spent total hours in our conversations.");
  // Only non-qualifying items, or qualifying ones without amounts: nothing.
  EXPECT_EQ(enumeration_answer("how much did i spend",
                               items_of(R"([{"name": "a", "qualifies": false, "amount": 5}])"), false,
                               0, false),
            std::nullopt);
  EXPECT_EQ(enumeration_answer("how much did i spend",
                               items_of(R"([{"name": "a", "qualifies": true}])"), false, 0, false),
            std::nullopt);
}

TEST(Enumeration, DebugLinesAndDualPath) {
  // Three elements give one kept item: the second bike is a duplicate and the last element does
  // not qualify and has no name, which prints as "?".
  const auto items = items_of(R"([
    {"name": "Bike", "qualifies": true, "amount": "$10", "reason": "[0] bought"},
    {"name": "bike", "qualifies": true, "amount": "$10"},
    {"qualifies": false}
  ])");
  const std::string err =
      stderr_of([&] { (void)enumeration_answer("how much did i spend", items, true, 1, true); });
  // Duplicate lines come first because filtering runs before the listing. The listing covers every
  // element read and shows its own flag, so the dropped bike still says qualifies=true, while the
  // header, the sum line and the comparison count kept items only.
  EXPECT_EQ(err,
            "[chain-enum-dedup] Removed duplicate: 'bike'\n"
            "[chain-enum] Enumerated 3 items, 1 qualifying:\n"
            "[chain-enum]   Bike — qualifies=true ([0] bought)\n"
            "[chain-enum]   bike — qualifies=true ()\n"
            "[chain-enum]   ? — qualifies=false ()\n"
            "[chain-enum] SUM query: 1 items, total = $10\n"
            "[dual-path] AGREEMENT: graph=1 enum=1\n");
  const std::string disagree =
      stderr_of([&] { (void)enumeration_answer("how much did i spend", items, true, 3, true); });
  EXPECT_NE(disagree.find("[dual-path] DISAGREEMENT: graph=3 enum=1\n"), std::string::npos);
  // Without the graph prompt no comparison; without debug no line at all.
  EXPECT_EQ(stderr_of([&] { (void)enumeration_answer("how much did i spend", items, false, 1, true); })
                .find("[dual-path]"),
            std::string::npos);
  EXPECT_EQ(stderr_of([&] { (void)enumeration_answer("how much did i spend", items, true, 1, false); }),
            "");
  EXPECT_EQ(stderr_of([&] { (void)enumeration_answer("how much", {}, false, 0, true); }),
            "[chain-enum] Zero items found — abstaining instead of reporting 0\n");
}

// ---- the whole step over a chat service ---------------------------------------------

std::string openai_text(std::string_view text) {
  // The scripted reply is often JSON itself and has to travel as a string inside the outer JSON,
  // so it is escaped here. append_json_string also writes the surrounding quotes, which is why the
  // format below has none.
  std::string quoted;
  util::append_json_string(&quoted, text);
  return fmt::format(R"({{"choices":[{{"index":0,"message":{{"role":"assistant","content":{}}}}}]}})",
                     quoted);
}

// A chat service that answers each extraction by its system prompt.
struct Service {
  FakeHttpServer server;
  // An object without "events" makes the date and ordering steps compute nothing, so a test that
  // leaves these defaults falls through to the next step.
  std::string dates = "{}";
  std::string events = "{}";
  // Unlike the two defaults above, this one has an effect: an empty array makes a total question
  // answer with the abstention, so set it when the test expects something else.
  std::string items = "[]";
  std::optional<ScriptedReply> override_reply;  // answers every request when set

  Service() {
    // The handler holds a pointer to this object, so a Service must stay where it was built and
    // outlive its clients' calls. The reply fields are read at each request, which lets a test
    // change them between calls.
    server.set_handler([this](const RecordedRequest& req) {
      if (override_reply) return *override_reply;
      // The phrases are copied from the system prompts in the header. Rewording a prompt there
      // without changing them here, and in systems() below, sends its requests to the 404 at the
      // end.
      if (req.body.find("You extract dates from evidence") != std::string::npos) {
        return ScriptedReply(200, openai_text(dates));
      }
      if (req.body.find("for chronological ordering") != std::string::npos) {
        return ScriptedReply(200, openai_text(events));
      }
      if (req.body.find("You enumerate items") != std::string::npos) {
        return ScriptedReply(200, openai_text(items));
      }
      return ScriptedReply(404, "{}");
    });
  }

  HttpExtractionProvider client(LlmProvider p = LlmProvider::OpenAI) {
    auto r = HttpExtractionProvider::create(extraction::testutil::test_config(
        p, std::string("sk-test-0123456789"), server.url("/v1/chat/completions"), "synth-model"));
    EXPECT_TRUE(r.has_value());
    // Replaces the wait between retries with nothing, so a call that is retried does not slow the
    // test.
    r->set_sleep_for_testing([](std::chrono::milliseconds) {});
    return std::move(r).value();
  }

  // Names the requests in arrival order, one label each, so a test can compare the list to prove
  // which steps ran, that they ran in order and that none was sent twice.
  std::vector<std::string> systems() const {
    std::vector<std::string> out;
    for (const RecordedRequest& req : server.requests()) {
      if (req.body.find("You extract dates") != std::string::npos) out.push_back("dates");
      else if (req.body.find("chronological ordering") != std::string::npos) out.push_back("events");
      else if (req.body.find("You enumerate") != std::string::npos) out.push_back("items");
      else out.push_back("?");
    }
    return out;
  }
};

// One text serves as both the lowered and the original question, so pass it in lower case. The
// input holds views, not copies, so the texts must outlive it; the callers use literals.
VerifyInput input_for(std::string_view lowered, std::string_view evidence = "[0] evidence") {
  VerifyInput in;
  in.lowered = lowered;
  in.query = lowered;
  in.evidence = evidence;
  // June 1, 2024, a few microseconds after midnight, so the timestamp is not an exact multiple of
  // a day and has to be rounded down to get the day.
  in.now = static_cast<uint64_t>(day_of(2024, 6, 1)) * kDay + 5;
  return in;
}

TEST(VerifyAnswer, DateDifferenceFirstThenNothingElse) {
  Service s;
  s.dates = R"({"events":[{"description":"trip","date":"2024-03-01"},{"description":"concert","date":"2024-02-20"}]})";
  const auto client = s.client();
  // The wording asks for a date difference and a total, and the ordering flag is set below, so all
  // three steps could run. The single request recorded shows that the first computed answer stops
  // the rest.
  VerifyInput in = input_for("how many days did i spend in total between trip and concert?");
  in.ordering = true;
  const std::string out = verify_answer(client, in, "model says 12");
  EXPECT_NE(out.find("ANSWER: 10 days."), std::string::npos);
  EXPECT_EQ(s.systems(), (std::vector<std::string>{"dates"}));
  // The request carries the question, the evidence and the synthesis model.
  const std::string body = s.server.requests()[0].body;
  // The doubled backslashes match the newlines of the prompt as they appear escaped inside the
  // JSON request body.
  EXPECT_NE(body.find("\"model\":\"synth-model\""), std::string::npos);
  EXPECT_NE(body.find("Question: how many days did i spend in total between trip and concert?"
                      "\\n\\nEvidence:\\n[0] evidence\\n\\n"),
            std::string::npos);
  EXPECT_EQ(body.find("response_format"), std::string::npos);  // text mode
}

// May 11 to June 1 is 21 days, so 3 weeks by the current time. Once before is set to the end of
// May 25 it wins over now: 14 days, so 2 weeks.
TEST(VerifyAnswer, ReferenceDayIsBeforeElseNow) {
  Service s;
  s.dates = R"({"events":[{"description":"yoga","date":"2024-05-11"}]})";
  const auto client = s.client();
  VerifyInput in = input_for("how many weeks ago did i start yoga?");
  EXPECT_NE(verify_answer(client, in, "x").find("ANSWER: 3 weeks ago."), std::string::npos);
  in.before = static_cast<uint64_t>(day_of(2024, 5, 25)) * kDay + kDay - 1;
  EXPECT_NE(verify_answer(client, in, "x").find("ANSWER: 2 weeks ago."), std::string::npos);
}

TEST(VerifyAnswer, FallsThroughToOrderingThenTotal) {
  Service s;
  // One event and no "ago": no date answer; the ordering step then runs.
  s.dates = R"({"events":[{"description":"a","date":"2024-05-11"}]})";
  // The events arrive latest first, so the expected text also proves that they were sorted on the
  // way.
  s.events = R"({"events":[{"description":"second","date":"2024-05-11"},{"description":"first","date":"2024-01-02"}]})";
  const auto client = s.client();
  VerifyInput in = input_for("how long did i keep each, in order?");
  in.ordering = true;
  EXPECT_EQ(verify_answer(client, in, "x"),
            "[VERIFIED COMPUTATION]\nChronological ordering (earliest to latest):\n1. first\n2. "
            "second\n\nANSWER: The order from earliest to latest is: first, then second");
  EXPECT_EQ(s.systems(), (std::vector<std::string>{"dates", "events"}));

  // An ordering question whose extraction yields one event keeps the model's answer.
  Service t;
  t.events = R"({"events":[{"description":"only","date":"2024-05-11"}]})";
  t.items = R"([{"name":"tent","qualifies":true,"amount":"$80"}])";
  const auto client_t = t.client();
  VerifyInput ordering = input_for("which came first, and how much did i spend?");
  ordering.ordering = true;
  EXPECT_NE(verify_answer(client_t, ordering, "x").find("the total is $80."), std::string::npos);
  // No date request is expected, since this question has none of the date wordings; the ordering
  // step fails on its single event and the total step takes over.
  EXPECT_EQ(t.systems(), (std::vector<std::string>{"events", "items"}));
  VerifyInput only_ordering = input_for("which came first?");
  only_ordering.ordering = true;
  EXPECT_EQ(verify_answer(client_t, only_ordering, "model order"), "model order");
}

// Contrasts the outcomes of one question: an empty array is a finding and replaces the answer, an
// array wrapped in prose is cut out and summed, and a reply without an array is a failure that
// leaves the model's answer alone.
TEST(VerifyAnswer, EnumerationPaths) {
  Service s;
  const auto client = s.client();
  s.items = "[]";
  EXPECT_EQ(verify_answer(client, input_for("how much did i spend on plants?"), "x"),
            "I don't have information about spend on plants in our conversations.");
  s.items = "Sure! [{\"name\":\"fern\",\"qualifies\":true,\"amount\":\"$12\"}]";
  EXPECT_NE(verify_answer(client, input_for("how much did i spend on plants?"), "x")
                .find("the total is $12."),
            std::string::npos);
  s.items = "no list here";
  VerifyInput in = input_for("how much did i spend on plants?");
  in.debug = true;
  std::string out;
  const std::string err = stderr_of([&] { out = verify_answer(client, in, "model answer"); });
  EXPECT_EQ(out, "model answer");
  // Checks only that the output starts with this text; the parser's message after it is left open.
  EXPECT_EQ(err.rfind("[chain-enum] Failed to parse JSON: ", 0), 0u) << err;
  // A question that asks for nothing sends nothing.
  const size_t before = s.server.request_count();
  EXPECT_EQ(verify_answer(client, input_for("what colour is my bike?"), "red"), "red");
  EXPECT_EQ(s.server.request_count(), before);
}

TEST(VerifyAnswer, RepliesWithoutTextComputeNothing) {
  // An Anthropic reply whose text block is blank is a failed call: no
  // abstention, no total, and no date arithmetic comes of it.
  Service s;
  // The reply has status 200 and valid JSON, so only the check for usable text can turn it into a
  // failure. Were it taken as an empty enumeration, the user would be told that the topic was
  // never discussed.
  s.override_reply = ScriptedReply(200, R"({"content":[{"type":"text","text":"  "}]})");
  const auto anthropic = s.client(LlmProvider::Anthropic);
  VerifyInput in = input_for("how much did i spend on plants?");
  in.debug = true;
  std::string out;
  const std::string err = stderr_of([&] { out = verify_answer(anthropic, in, "model answer"); });
  EXPECT_EQ(out, "model answer");
  EXPECT_EQ(err, "[chain-enum] LLM call failed: parse error: Missing content in Anthropic response\n");

  // Both the date and the ordering call fail here, which shows that one failed step does not keep
  // the next from being tried and that the answer survives both.
  VerifyInput dates = input_for("how many days ago did i buy it?");
  dates.ordering = true;
  EXPECT_EQ(verify_answer(anthropic, dates, "model answer"), "model answer");

  // OpenAI without content, and with empty content: nothing either.
  s.override_reply = ScriptedReply(200, R"({"choices":[{"message":{"role":"assistant"}}]})");
  const auto openai = s.client();
  EXPECT_EQ(verify_answer(openai, input_for("how much did i spend on plants?"), "kept"), "kept");
  s.override_reply = ScriptedReply(200, openai_text(""));
  EXPECT_EQ(verify_answer(openai, input_for("how much did i spend on plants?"), "kept"), "kept");
  // A refused call (not retried) keeps the answer too.
  s.override_reply = ScriptedReply(400, R"({"error":"bad request"})");
  EXPECT_EQ(verify_answer(openai, dates, "kept"), "kept");
}

TEST(VerifyAnswer, SilentWithoutDebug) {
  Service s;
  s.dates = R"({"events":[{"description":"a","date":"2024-05-11"},{"description":"b","date":"2024-05-12"}]})";
  const auto client = s.client();
  VerifyInput in = input_for("how many days between a and b");
  EXPECT_EQ(stderr_of([&] { (void)verify_answer(client, in, "x"); }), "");
  in.debug = true;
  // The line is compared in full, so nothing else may be printed on this path. The unit is not
  // adjusted to the number, hence "1 days".
  EXPECT_EQ(stderr_of([&] { (void)verify_answer(client, in, "x"); }),
            "[temporal-compute] Computed date difference: 1 days between 'a' and 'b'\n");
}

}  // namespace
}  // namespace zorvadb::assisted
