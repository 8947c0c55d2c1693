// Question analysis for the expanded search: what kind of question it is
// (fixed word lists), which moment a relative time expression ("two weeks
// ago", "last Saturday") points at, the creation-time windows the temporal
// passes search, the texts the date injection searches for, and the
// proleptic Gregorian calendar (UTC) the answer stage shares.
//
// Every function works on `lowered`, the question already lower-cased, with
// plain substring and word tests. Time arithmetic saturates: an offset or a
// window end that would leave the 64-bit microsecond range stops at its
// edge, so an absurd "99999999999999999 days ago" lands on time 0 instead
// of wrapping round to some date in the future. Day numbers of civil dates
// are computed with overflow checks and are absent when they do not fit.
//
// Nothing here keeps state; all functions are safe to call from any thread.
// The debug lines go to standard error only when the caller's flag is set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvadb::assisted {

// ---- question flags ---------------------------------------------------------

struct QuestionFlags {
  bool temporal = false;
  bool ordering = false;  // only ever set together with temporal
  bool recommendation = false;
  bool ku = false;  // knowledge update
  bool operator==(const QuestionFlags&) const = default;
};

// Substring tests on lowered ("now" also matches "know", "ago" matches
// "agony"):
//   temporal        "when", "how long", "before", "after", "first",
//                   "most recent", "days", "weeks", "months ago", "order",
//                   "ago", "last {weekday}" for the seven weekdays, or
//                   "last" together with "week" or "month"
//   ordering        temporal and one of "order", "earliest", "latest",
//                   "first", "most recent"
//   recommendation  "suggest", "recommend", "any tips", "any advice",
//                   "what should", "do you think", "can you help me find"
//   ku              "current", "latest", "now", "updated", "changed",
//                   "still", "most recent", "switch", "previously",
//                   "how often", "how many followers", "new"
QuestionFlags classify_question(std::string_view lowered);

// ---- calendar ---------------------------------------------------------------

inline constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;

struct CivilDate {
  int64_t year = 1970;
  int64_t month = 1;  // 1..12
  int64_t day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// The date whose count of days from 1970-01-01 is `days` (negative before).
// Precondition: |days| < 2^60 (far beyond any date a time can hold).
CivilDate civil_from_days(int64_t days);
// The date of time t (microseconds since the epoch): its day is t / one day.
CivilDate civil_date(uint64_t t);

// Monday 0 .. Sunday 6 (1970-01-01 was a Thursday, 3).
int weekday(uint64_t t);

// Signed count of days from 1970-01-01 to (year, month, day):
//   year*365 + (year-1969)/4 + (year-1601)/400 - (year-1901)/100 + day
//   + (367*month - 362)/12 + c - 719051
// with c = 0 for months up to February, -1 for later months of a leap year
// and -2 otherwise. The divisions round toward minus infinity, which keeps
// the count right before 1969 as well (2000-03-01 is 11017, 1968-01-01 is
// -731). Month and day are not range-checked: month 0 is the December
// before, day 32 runs into the next month. nullopt when the day number
// does not fit in a signed 64-bit count (the sum is taken exactly).
std::optional<int64_t> day_number(int64_t year, int64_t month, int64_t day);

// "January" .. "December" for 1..12; empty for anything else.
std::string_view month_name(int64_t month);

// "March 5, 2024": month name, day, year of civil_date(t).
std::string long_date(uint64_t t);
// "2024-03-05" ("{:04}-{:02}-{:02}") of civil_date(t).
std::string iso_date(uint64_t t);

// ---- temporal target --------------------------------------------------------

// A word that is a decimal number: an optional leading "+", then only ASCII
// digits (at least one), within 64 bits. Anything else, a lone sign or an
// overflowing number included, is not a number.
std::optional<uint64_t> parse_decimal_word(std::string_view word);

struct TemporalTarget {
  uint64_t target = 0;       // before - offset, 0 when the offset is larger
  uint64_t offset = 0;       // microseconds, saturated at UINT64_MAX
  bool exact = false;        // offset <= 7 days
  uint64_t window_days = 5;  // 2 when exact, else 5
  // Inclusive creation-time range of the window pass:
  // [max(target - window, 0), min(target + window, before)], saturating.
  std::pair<uint64_t, uint64_t> range{0, 0};
  bool operator==(const TemporalTarget&) const = default;
};

// The moment the question points at, resolved against `before` (the moment
// it is asked). The caller calls it only for temporal questions with a
// `before` given; before == 0 resolves nothing. The words are lowered split
// at white space; the first step that yields an offset decides:
//   1. a number word (parse_decimal_word) followed by a word that, with its
//      trailing "?"s removed, begins "day", "week" or "month" (30 days);
//      a later such pair replaces an earlier one;
//   2. when lowered contains "last": the first of "saturday", "sunday",
//      "monday", "tuesday", "wednesday", "thursday", "friday" (in this
//      order) found anywhere; days back = (weekday(before) - that day) mod
//      7, and 7 instead of 0; no weekday name: go on with step 3;
//   3. the first contained phrase of "a week ago" 7, "one week ago" 7,
//      "two weeks ago" 14, "three weeks ago" 21, "four weeks ago" 28,
//      "a month ago" 30, "one month ago" 30, "two months ago" 60,
//      "three months ago" 90, "four months ago" 120, "six months ago" 180,
//      "a year ago" 365, "last week" 7, "last month" 30 (days);
//   4. the first "N unit ago" with "ago" exactly the word two after N
//      ("ago?" is not), N a number word or "one".."ten", and the unit a word
//      beginning "week" (7 days), "month" (5 bytes or more, 30), "day" (1)
//      or "year" (365);
//   5. nothing: nullopt.
// With debug, writes to standard error
//   "[temporal] 'last {}': question_weekday={}, target={}, days_back={}"
//   "[temporal] Parsed '{} {} ago' = {} days"
//   "[temporal_window] target={}, window=±{} days (exact={})"
// where the steps that print them run.
std::optional<TemporalTarget> resolve_temporal_target(std::string_view lowered, uint64_t before,
                                                      bool debug);

// The ordering wide search's month count: the last word "past" or "last"
// followed by at least two more words whose next word is a count (a number
// word, or "two" .. "six") and whose word after that is longer than 4 bytes
// and begins "month". nullopt when there is none.
std::optional<uint64_t> ordering_wide_months(std::string_view lowered);

// [max(before - months * 30 days, 0), before], saturating.
std::pair<uint64_t, uint64_t> ordering_wide_range(uint64_t before, uint64_t months);

// The three texts the date injection searches for the civil date of
// target, in order: "March 5, 2024", "March 5", "2024/03/05".
std::array<std::string, 3> date_injection_texts(uint64_t target);

}  // namespace zorvadb::assisted
