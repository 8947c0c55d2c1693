/*
 * Reads a question's wording for hints about time and intent, and turns phrases such as "last
 * friday" or "3 weeks ago" into a time range to search. Times are unsigned microseconds since 1970
 * and the arithmetic on them saturates, so a huge count in a question ends at zero or the maximum
 * instead of wrapping. The text functions compare against lower-case words and expect lowered
 * input. resolve_temporal_target finds one offset back from the question's time, and the calendar
 * functions turn the resulting moment into dates that can be printed or searched for.
 */
#include "zorvadb/assisted/expanded_search/question.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {
namespace {

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

template <size_t N>
bool has_any(std::string_view s, const std::string_view (&needles)[N]) {
  for (std::string_view n : needles) {
    if (has(s, n)) return true;
  }
  return false;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// count days as microseconds, saturated.
uint64_t days_micros(uint64_t count, uint64_t days_per_unit) {
  return saturating_mul(saturating_mul(count, days_per_unit), kMicrosPerDay);
}

// Rounds toward minus infinity; divisor > 0, so it cannot overflow.
int64_t floor_div(int64_t a, int64_t divisor) {
  int64_t q = a / divisor;
  // C++ division truncates toward zero, so -1 / 146097 is 0; the remainder shows that one more
  // step down is needed, giving -1.
  if (a % divisor != 0 && a < 0) --q;
  return q;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};

struct NamedWeekday {
  std::string_view name;
  // Monday is 0 and Sunday 6, the same numbering weekday() returns.
  int day;
};
// Searched in this order: the first name found anywhere wins.
constexpr NamedWeekday kWeekdays[] = {{"saturday", 5}, {"sunday", 6},   {"monday", 0},
                                      {"tuesday", 1},  {"wednesday", 2}, {"thursday", 3},
                                      {"friday", 4}};

struct Phrase {
  std::string_view text;
  uint64_t days;
};
// Tried in order and found anywhere in the question, so with both "two weeks ago" and "last month"
// the earlier entry gives 14 days. Months count as 30 days and years as 365.
constexpr Phrase kPhrases[] = {
    {"a week ago", 7},       {"one week ago", 7},      {"two weeks ago", 14},
    {"three weeks ago", 21}, {"four weeks ago", 28},   {"a month ago", 30},
    {"one month ago", 30},   {"two months ago", 60},   {"three months ago", 90},
    {"four months ago", 120}, {"six months ago", 180}, {"a year ago", 365},
    {"last week", 7},        {"last month", 30},
};

constexpr std::string_view kNumberWords[] = {"one", "two",   "three", "four", "five",
                                             "six", "seven", "eight", "nine", "ten"};

std::optional<uint64_t> number_word(std::string_view w) {
  for (size_t i = 0; i < std::size(kNumberWords); ++i) {
    if (w == kNumberWords[i]) return i + 1;
  }
  return std::nullopt;
}

std::string_view strip_trailing_questions(std::string_view w) {
  while (!w.empty() && w.back() == '?') w.remove_suffix(1);
  return w;
}

// Days per unit of an "N unit ago" unit word, 0 when it is none.
uint64_t ago_unit_days(std::string_view w) {
  // Units are matched by their beginning, which covers plurals: "months" gives 30 and "years" 365.
  if (w.size() >= 4 && w.starts_with("week")) return 7;
  if (w.size() >= 5 && w.starts_with("month")) return 30;
  if (w.starts_with("day")) return 1;
  if (w.starts_with("year")) return 365;
  return 0;
}

}  // namespace

// ---- question flags ---------------------------------------------------------

QuestionFlags classify_question(std::string_view lowered) {
  // The phrases are searched as substrings and not as whole words, so "now" is also found in
  // "know". Adding a short entry can switch a flag on for many unrelated questions.
  static constexpr std::string_view kTemporal[] = {
      "when",        "how long",    "before",        "after",        "first",
      "most recent", "days",        "weeks",         "months ago",   "order",
      "ago",         "last saturday", "last sunday", "last monday",  "last tuesday",
      "last wednesday", "last thursday", "last friday"};
  static constexpr std::string_view kOrdering[] = {"order", "earliest", "latest", "first",
                                                   "most recent"};
  static constexpr std::string_view kRecommendation[] = {
      "suggest",     "recommend",    "any tips", "any advice",
      "what should", "do you think", "can you help me find"};
  static constexpr std::string_view kKnowledgeUpdate[] = {
      "current", "latest",     "now",      "updated",   "changed",           "still",
      "most recent", "switch", "previously", "how often", "how many followers", "new"};

  QuestionFlags f;
  f.temporal = has_any(lowered, kTemporal) ||
               (has(lowered, "last") && (has(lowered, "week") || has(lowered, "month")));
  // Ordering depends on the temporal flag: "earliest" alone sets neither, while "first" is in both
  // lists and sets both.
  f.ordering = f.temporal && has_any(lowered, kOrdering);
  f.recommendation = has_any(lowered, kRecommendation);
  f.ku = has_any(lowered, kKnowledgeUpdate);
  return f;
}

// ---- calendar ---------------------------------------------------------------

CivilDate civil_from_days(int64_t days) {
  // Days counted from 0000-03-01 in 400-year eras, so that the leap day is
  // the last day of each year.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Flooring keeps the day within the era between 0 and
  // 146096 even for dates before year 0.
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that dividing by 365 gives the year of the era, 0 to
  // 399. For day 0, 1970-01-01, doe is 135080 and the year of the era 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. Day 0 has doy 306, which gives mp 10, so January, and day
  // 1; January and February belong to the next calendar year, hence the 1 added to 1969 below.
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

CivilDate civil_date(uint64_t t) { return civil_from_days(static_cast<int64_t>(t / kMicrosPerDay)); }

// Day 0 was a Thursday, so adding 3 makes Monday 0.
int weekday(uint64_t t) { return static_cast<int>((t / kMicrosPerDay + 3) % 7); }

std::optional<int64_t> day_number(int64_t year, int64_t month, int64_t day) {
  // Every term of 64-bit inputs fits in 128 bits, and so does their sum:
  // only the day number itself has to fit in 64.
  using Wide = __int128;
  const auto wide_floor_div = [](Wide a, Wide divisor) {
    Wide q = a / divisor;
    if (a % divisor != 0 && a < 0) --q;
    return q;
  };
  const Wide y = year;
  // The month term in the sum treats February as 30 days long, so from March on 2 days are taken
  // back, or 1 in a leap year.
  const Wide c = month <= 2 ? 0 : (is_leap(year) ? -1 : -2);
  // For 1970-01-01 this is 719050 + 1 - 719051, which is 0. The day is not checked against the
  // month: April 31 gives the same number as May 1.
  const Wide n = y * 365 + wide_floor_div(y - 1969, 4) + wide_floor_div(y - 1601, 400) -
                 wide_floor_div(y - 1901, 100) + Wide(day) + wide_floor_div(Wide(367) * month - 362, 12) +
                 c - 719051;
  if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(n);
}

std::string_view month_name(int64_t month) {
  if (month < 1 || month > 12) return {};
  return kMonthNames[month - 1];
}

std::string long_date(uint64_t t) {
  const CivilDate c = civil_date(t);
  return fmt::format("{} {}, {}", month_name(c.month), c.day, c.year);
}

std::string iso_date(uint64_t t) {
  const CivilDate c = civil_date(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// ---- temporal target --------------------------------------------------------

std::optional<uint64_t> parse_decimal_word(std::string_view word) {
  // One leading plus is accepted, but a lone "+", a word such as "3rd" and a number too large for
  // 64 bits all give nullopt.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : word) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<TemporalTarget> resolve_temporal_target(std::string_view lowered, uint64_t before,
                                                      bool debug) {
  if (before == 0) return std::nullopt;
  const std::vector<std::string_view> words = util::split_whitespace(lowered);
  std::optional<uint64_t> offset;

  // 1. A number and a unit; the last pair in the question wins.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // No "ago" is needed, and later pairs overwrite earlier ones: "2 weeks or 10 days" gives 10
    // days. Years are not handled in this step, so "2 years ago" falls through to step 4 and gives
    // 730 days.
    const auto n = parse_decimal_word(words[i]);
    if (!n) continue;
    const std::string_view unit = strip_trailing_questions(words[i + 1]);
    if (unit.starts_with("day")) {
      offset = days_micros(*n, 1);
    } else if (unit.starts_with("week")) {
      offset = days_micros(*n, 7);
    } else if (unit.starts_with("month")) {
      offset = days_micros(*n, 30);
    }
  }

  // 2. "last {weekday}".
  if (!offset && has(lowered, "last")) {
    for (const NamedWeekday& wd : kWeekdays) {
      if (!has(lowered, wd.name)) continue;
      const int question_weekday = weekday(before);
      // The second modulo lifts a negative remainder: from a Monday (0) back to Friday (4), -4
      // becomes 3 days. A question asked on the named weekday itself gives 0, which the next line
      // turns into a full week.
      int days_back = ((question_weekday - wd.day) % 7 + 7) % 7;
      if (days_back == 0) days_back = 7;
      if (debug) {
        fmt::print(stderr, "[temporal] 'last {}': question_weekday={}, target={}, days_back={}\n",
                   wd.name, question_weekday, wd.day, days_back);
      }
      offset = days_micros(static_cast<uint64_t>(days_back), 1);
      break;
    }
  }

  // 3. Fixed phrases.
  if (!offset) {
    for (const Phrase& p : kPhrases) {
      if (has(lowered, p.text)) {
        offset = days_micros(p.days, 1);
        break;
      }
    }
  }

  // 4. "N unit ago".
  if (!offset) {
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i + 2] != "ago") continue;
      auto n = parse_decimal_word(words[i]);
      // Spelled-out numbers count only here, so "five months ago" gives 150 days.
      if (!n) n = number_word(words[i]);
      if (!n) continue;
      const uint64_t unit_days = ago_unit_days(words[i + 1]);
      if (unit_days == 0) continue;
      offset = days_micros(*n, unit_days);
      if (debug) {
        fmt::print(stderr, "[temporal] Parsed '{} {} ago' = {} days\n", *n, words[i + 1],
                   *offset / kMicrosPerDay);
      }
      break;
    }
  }

  if (!offset) return std::nullopt;
  TemporalTarget t;
  t.offset = *offset;
  t.target = saturating_sub(before, *offset);
  // Offsets of up to 7 days get 2 days either side, longer ones 5. For 14 days the range runs from
  // 19 to 9 days before the question.
  t.exact = *offset <= days_micros(7, 1);
  t.window_days = t.exact ? 2 : 5;
  const uint64_t window = days_micros(t.window_days, 1);
  // The end never passes the question's own time: for 1 day ago, the target plus 2 days would lie
  // in the future and is cut to before.
  t.range = {saturating_sub(t.target, window), std::min(saturating_add(t.target, window), before)};
  if (debug) {
    fmt::print(stderr, "[temporal_window] target={}, window=±{} days (exact={})\n", t.target,
               t.window_days, t.exact);
  }
  return t;
}

std::optional<uint64_t> ordering_wide_months(std::string_view lowered) {
  static constexpr std::pair<std::string_view, uint64_t> kCountWords[] = {
      {"two", 2}, {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}};
  const std::vector<std::string_view> words = util::split_whitespace(lowered);
  std::optional<uint64_t> months;
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] != "past" && words[i] != "last") continue;
    // A count is required, so "last month" gives nothing while "last two months" gives 2. If
    // several such phrases occur, the last one wins.
    std::optional<uint64_t> n = parse_decimal_word(words[i + 1]);
    for (const auto& [w, v] : kCountWords) {
      if (words[i + 1] == w) n = v;
    }
    if (!n) continue;
    const std::string_view unit = words[i + 2];
    if (unit.size() > 4 && unit.starts_with("month")) months = n;
  }
  return months;
}

std::pair<uint64_t, uint64_t> ordering_wide_range(uint64_t before, uint64_t months) {
  // Three months reach back 90 days from before; a span longer than before itself starts at 0.
  return {saturating_sub(before, days_micros(months, 30)), before};
}

std::array<std::string, 3> date_injection_texts(uint64_t target) {
  const CivilDate c = civil_date(target);
  const std::string_view name = month_name(c.month);
  // The same day in three spellings, for example "March 5, 2024", "March 5" and "2024/03/05", to
  // match the different ways a memory may write it.
  return {fmt::format("{} {}, {}", name, c.day, c.year), fmt::format("{} {}", name, c.day),
          fmt::format("{}/{:02}/{:02}", c.year, c.month, c.day)};
}

}  // namespace zorvadb::assisted
