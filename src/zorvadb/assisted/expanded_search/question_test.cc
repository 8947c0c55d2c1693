#include "zorvadb/assisted/expanded_search/question.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zorvadb::assisted {
namespace {

constexpr uint64_t kDay = kMicrosPerDay;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Noon UTC of a civil date, in microseconds.
uint64_t noon(int64_t y, int64_t m, int64_t d) {
  return static_cast<uint64_t>(*day_number(y, m, d)) * kDay + kDay / 2;
}

// ---- question flags -----------------------------------------------------------

TEST(ClassifyQuestion, EveryWordOfEveryList) {
  struct Flags {
    bool t, o, r, k;
  };
  struct Case {
    std::string_view lowered;
    Flags want;
  } cases[] = {
      // temporal
      {"when", {1, 0, 0, 0}},
      {"how long", {1, 0, 0, 0}},
      {"before", {1, 0, 0, 0}},
      {"after", {1, 0, 0, 0}},
      {"first", {1, 1, 0, 0}},
      {"most recent", {1, 1, 0, 1}},
      {"days", {1, 0, 0, 0}},
      {"weeks", {1, 0, 0, 0}},
      {"months ago", {1, 0, 0, 0}},
      {"order", {1, 1, 0, 0}},
      {"ago", {1, 0, 0, 0}},
      {"agony", {1, 0, 0, 0}},
      {"last saturday", {1, 0, 0, 0}},
      {"last sunday", {1, 0, 0, 0}},
      {"last monday", {1, 0, 0, 0}},
      {"last tuesday", {1, 0, 0, 0}},
      {"last wednesday", {1, 0, 0, 0}},
      {"last thursday", {1, 0, 0, 0}},
      {"last friday", {1, 0, 0, 0}},
      {"last week", {1, 0, 0, 0}},
      {"last month", {1, 0, 0, 0}},
      {"at last, a monthly bill", {1, 0, 0, 0}},  // "last" and "month" anywhere
      {"last year", {0, 0, 0, 0}},
      {"a week", {0, 0, 0, 0}},  // "week" without "last"
      // ordering only with temporal
      {"earliest", {0, 0, 0, 0}},
      {"when was the earliest", {1, 1, 0, 0}},
      {"what came after the latest", {1, 1, 0, 1}},
      // recommendation
      {"suggest", {0, 0, 1, 0}},
      {"recommend", {0, 0, 1, 0}},
      {"any tips", {0, 0, 1, 0}},
      {"any advice", {0, 0, 1, 0}},
      {"what should", {0, 0, 1, 0}},
      {"do you think", {0, 0, 1, 0}},
      {"can you help me find", {0, 0, 1, 0}},
      // knowledge update
      {"current", {0, 0, 0, 1}},
      {"latest", {0, 0, 0, 1}},
      {"now", {0, 0, 0, 1}},
      {"know", {0, 0, 0, 1}},
      {"updated", {0, 0, 0, 1}},
      {"changed", {0, 0, 0, 1}},
      {"still", {0, 0, 0, 1}},
      {"switch", {0, 0, 0, 1}},
      {"previously", {0, 0, 0, 1}},
      {"how often", {0, 0, 0, 1}},
      {"how many followers", {0, 0, 0, 1}},
      {"new", {0, 0, 0, 1}},
      // none, and the lists are case-sensitive: the caller lower-cases
      {"", {0, 0, 0, 0}},
      {"what colour is my bike", {0, 0, 0, 0}},
      {"WHEN", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const QuestionFlags f = classify_question(c.lowered);
    EXPECT_EQ(f, (QuestionFlags{c.want.t, c.want.o, c.want.r, c.want.k})) << c.lowered;
  }
}

// ---- calendar -----------------------------------------------------------------

TEST(Calendar, EveryDayFrom1900To2400AgreesBothWays) {
  // An independent walk through the calendar, one day at a time.
  const auto month_days = [](int64_t y, int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  const std::optional<int64_t> first = day_number(1900, 1, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, -25567);
  int64_t n = *first;
  for (int64_t y = 1900; y <= 2400; ++y) {
    for (int64_t m = 1; m <= 12; ++m) {
      for (int64_t d = 1; d <= month_days(y, m); ++d, ++n) {
        ASSERT_EQ(day_number(y, m, d), n) << y << "-" << m << "-" << d;
        ASSERT_EQ(civil_from_days(n), (CivilDate{y, m, d})) << n;
      }
    }
  }
  EXPECT_EQ(n, *day_number(2401, 1, 1));
}

TEST(Calendar, KnownDaysWeekdaysAndNames) {
  EXPECT_EQ(day_number(2000, 3, 1), 11017);
  EXPECT_EQ(day_number(1970, 1, 1), 0);
  EXPECT_EQ(day_number(1969, 12, 31), -1);
  EXPECT_EQ(day_number(1968, 1, 1), -731);
  EXPECT_EQ(day_number(1968, 3, 1), -671);
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  EXPECT_EQ(civil_from_days(-719469), (CivilDate{0, 2, 29}));  // year 0 is a leap year

  // Out-of-range months and days are counted on, not refused.
  EXPECT_EQ(day_number(2024, 0, 1), day_number(2023, 12, 1));
  EXPECT_EQ(day_number(2023, 13, 1), day_number(2024, 1, 1));
  EXPECT_EQ(day_number(2024, 1, 32), day_number(2024, 2, 1));
  EXPECT_EQ(day_number(2024, 3, 0), day_number(2024, 2, 29));

  EXPECT_EQ(weekday(0), 3);                     // Thursday
  EXPECT_EQ(weekday(noon(2000, 1, 1)), 5);      // Saturday
  EXPECT_EQ(weekday(noon(2024, 3, 4)), 0);      // Monday
  EXPECT_EQ(weekday(noon(2024, 3, 10)), 6);     // Sunday
  EXPECT_EQ(weekday(kMax), static_cast<int>((kMax / kDay + 3) % 7));

  const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(month_name(m), names[m - 1]);
  EXPECT_EQ(month_name(0), "");
  EXPECT_EQ(month_name(13), "");

  EXPECT_EQ(long_date(noon(2024, 3, 5)), "March 5, 2024");
  EXPECT_EQ(iso_date(noon(2024, 3, 5)), "2024-03-05");
  EXPECT_EQ(iso_date(0), "1970-01-01");
  EXPECT_EQ(civil_date(noon(2024, 2, 29) - kDay / 2), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(civil_date(noon(2024, 2, 29) - kDay / 2 - 1), (CivilDate{2024, 2, 28}));
  EXPECT_EQ(civil_date(kMax), civil_from_days(static_cast<int64_t>(kMax / kDay)));
}

TEST(Calendar, DayNumbersThatDoNotFitAreAbsent) {
  constexpr int64_t kHi = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLo = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(day_number(kHi, 1, 1), std::nullopt);
  EXPECT_EQ(day_number(kLo, 1, 1), std::nullopt);
  EXPECT_EQ(day_number(2024, kHi, 1), std::nullopt);
  EXPECT_EQ(day_number(2024, kLo, 1), std::nullopt);
  EXPECT_EQ(day_number(2024, 1, kHi), std::nullopt);
  EXPECT_EQ(day_number(kHi, kHi, kHi), std::nullopt);
  // The sum is taken whole: a huge day of 1970 fits (1970-01-01 is day 0),
  // one more year does not.
  EXPECT_EQ(day_number(1970, 1, kHi), kHi - 1);
  EXPECT_EQ(day_number(1971, 1, kHi), std::nullopt);
  EXPECT_EQ(day_number(1969, 12, kHi), kHi - 32);  // 1969-12-01 is day -31
  EXPECT_EQ(day_number(1970, 1, kLo + 1), kLo);
  EXPECT_EQ(day_number(1970, 1, kLo), std::nullopt);
  // Years far out still fit as long as the count does.
  EXPECT_EQ(day_number(25'000'000'000'000'000, 1, 1).has_value(), true);
  EXPECT_EQ(day_number(26'000'000'000'000'000, 1, 1), std::nullopt);
}

// ---- number words ---------------------------------------------------------------

TEST(ParseDecimalWord, Table) {
  struct Case {
    std::string_view word;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // past 64 bits: not a number
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"3?", std::nullopt},
      {"3.5", std::nullopt},
      {"three", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic three is no ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_word(c.word), c.want) << c.word;
}

// ---- temporal target ------------------------------------------------------------

TemporalTarget expected(uint64_t before, uint64_t offset) {
  TemporalTarget t;
  t.offset = offset;
  t.target = before > offset ? before - offset : 0;
  t.exact = offset <= 7 * kDay;
  t.window_days = t.exact ? 2 : 5;
  const uint64_t w = t.window_days * kDay;
  t.range = {t.target > w ? t.target - w : 0, std::min(t.target + w, before)};
  return t;
}

TEST(ResolveTemporalTarget, EdgeCases) {
  const uint64_t before = noon(2024, 3, 9);  // a Saturday
  struct Case {
    std::string_view lowered;
    std::optional<uint64_t> offset_days;
  } cases[] = {
      // "days" makes it temporal, but no number precedes a unit and "many" is
      // not a number
      {"how many days ago did i buy it?", std::nullopt},
      {"what did i do 2 weeks ago?", 14},
      {"where was i a year ago?", 365},
      {"what happened three days ago", 3},
      {"what happened three days ago?", std::nullopt},  // "ago?" is not "ago"
      {"which did i do first in the last two months?", std::nullopt},
      {"which did i do first in the past 3 months?", 90},  // the unit's "?" removed
      {"what did i do 5 days??", 5},
      {"what did i do +5 days ago", 5},
      {"what did i do -5 days ago", std::nullopt},
      {"4 months", 120},
      {"1 dayz later", 1},
      {"3 days after 2 weeks", 14},           // a later number and unit wins
      {"2 weeks ago with 3 friends", 14},     // a number without a unit changes nothing
      {"3 years ago", 3 * 365},               // years only in "N unit ago"
      {"3 year ago", 3 * 365},
      {"two mont ago", std::nullopt},         // no unit
      {"two month ago", 60},
      {"two wee ago", std::nullopt},
      {"a while ago", std::nullopt},
      {"since last year", std::nullopt},      // "last" without a weekday, no phrase
      {"last summer, ten days ago", 10},      // no weekday: on to the later steps
      {"at least twice a week ago", 7},       // plain substrings
  };
  for (const Case& c : cases) {
    const auto got = resolve_temporal_target(c.lowered, before, false);
    if (!c.offset_days) {
      EXPECT_EQ(got, std::nullopt) << c.lowered;
    } else {
      EXPECT_EQ(got, expected(before, *c.offset_days * kDay)) << c.lowered;
    }
  }

  // Two weeks back: not exact, a ±5-day window inside the past.
  const auto two_weeks = resolve_temporal_target("what did i do 2 weeks ago?", before, false);
  ASSERT_TRUE(two_weeks.has_value());
  EXPECT_FALSE(two_weeks->exact);
  EXPECT_EQ(two_weeks->window_days, 5u);
  EXPECT_EQ(two_weeks->range, std::make_pair(before - 19 * kDay, before - 9 * kDay));
  // One day back: exact, ±2 days, the upper end cut at before.
  const auto one_day = resolve_temporal_target("what happened 1 day ago", before, false);
  ASSERT_TRUE(one_day.has_value());
  EXPECT_TRUE(one_day->exact);
  EXPECT_EQ(one_day->range, std::make_pair(before - 3 * kDay, before));
  // A year back: ±5 days.
  const auto year = resolve_temporal_target("where was i a year ago?", before, false);
  ASSERT_TRUE(year.has_value());
  EXPECT_EQ(year->range, std::make_pair(before - 370 * kDay, before - 360 * kDay));

  // Nothing without a moment to count back from.
  EXPECT_EQ(resolve_temporal_target("what did i do 2 weeks ago?", 0, false), std::nullopt);
}

TEST(ResolveTemporalTarget, EveryPhraseAndNumberWord) {
  const uint64_t before = noon(2024, 3, 9);
  const std::pair<std::string_view, uint64_t> phrases[] = {
      {"a week ago", 7},         {"one week ago", 7},      {"two weeks ago", 14},
      {"three weeks ago", 21},   {"four weeks ago", 28},   {"a month ago", 30},
      {"one month ago", 30},     {"two months ago", 60},   {"three months ago", 90},
      {"four months ago", 120},  {"six months ago", 180},  {"a year ago", 365},
      {"last week", 7},          {"last month", 30},
  };
  for (const auto& [phrase, days] : phrases) {
    const std::string q = "what did i do " + std::string(phrase) + " with you";
    EXPECT_EQ(resolve_temporal_target(q, before, false), expected(before, days * kDay)) << q;
  }
  // The first phrase of the list that the question holds wins, wherever it is.
  EXPECT_EQ(resolve_temporal_target("last month, or a week ago", before, false),
            expected(before, 7 * kDay));

  const std::string_view words[] = {"one", "two", "three", "four", "five",
                                    "six", "seven", "eight", "nine", "ten"};
  for (size_t i = 0; i < std::size(words); ++i) {
    const std::string q = "what happened " + std::string(words[i]) + " days ago";
    EXPECT_EQ(resolve_temporal_target(q, before, false), expected(before, (i + 1) * kDay)) << q;
  }
  EXPECT_EQ(resolve_temporal_target("what happened eleven days ago", before, false), std::nullopt);
}

TEST(ResolveTemporalTarget, LastWeekdayOnEveryWeekday) {
  const std::string_view names[] = {"monday", "tuesday",  "wednesday", "thursday",
                                    "friday", "saturday", "sunday"};
  const uint64_t monday = noon(2024, 3, 4);
  for (int asked_on = 0; asked_on < 7; ++asked_on) {
    const uint64_t before = monday + static_cast<uint64_t>(asked_on) * kDay;
    ASSERT_EQ(weekday(before), asked_on);
    for (int wanted = 0; wanted < 7; ++wanted) {
      // Walk back to the latest earlier day with that weekday.
      uint64_t back = 1;
      while (weekday(before - back * kDay) != wanted) ++back;
      const std::string q = "what did i eat last " + std::string(names[wanted]) + "?";
      EXPECT_EQ(resolve_temporal_target(q, before, false), expected(before, back * kDay))
          << q << " asked on " << names[asked_on];
    }
  }
  // Asked on a Saturday: 7 days back; asked on a Monday: 2.
  EXPECT_EQ(resolve_temporal_target("what did i eat last saturday?", noon(2024, 3, 9), false)->offset,
            7 * kDay);
  EXPECT_EQ(resolve_temporal_target("what did i eat last saturday?", monday, false)->offset, 2 * kDay);
  // The first name in the fixed order, not in the question, decides; numbers
  // come first.
  EXPECT_EQ(resolve_temporal_target("last friday or saturday", monday, false)->offset, 2 * kDay);
  EXPECT_EQ(resolve_temporal_target("last monday, 3 days", monday, false)->offset, 3 * kDay);
}

TEST(ResolveTemporalTarget, ArithmeticSaturates) {
  const uint64_t before = noon(2024, 3, 9);
  // Offsets past the clock saturate: the target is 0, never a wrapped date.
  const auto far = resolve_temporal_target("99999999999999999 days ago", before, false);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->offset, kMax);
  EXPECT_EQ(far->target, 0u);
  EXPECT_FALSE(far->exact);
  EXPECT_EQ(far->range, std::make_pair(uint64_t{0}, 5 * kDay));
  for (std::string_view q : {"18446744073709551615 months", "99999999999999999 weeks ago",
                             "what happened 99999999999999999 years ago"}) {
    const auto t = resolve_temporal_target(q, before, false);
    ASSERT_TRUE(t.has_value()) << q;
    EXPECT_EQ(t->offset, kMax) << q;
    EXPECT_EQ(t->target, 0u) << q;
  }
  // A number past 64 bits is no number at all.
  EXPECT_EQ(resolve_temporal_target("18446744073709551616 days ago", before, false), std::nullopt);
  // Near the top of the clock the window's upper end saturates, then is cut at before.
  const auto top = resolve_temporal_target("what happened 1 day ago", kMax, false);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->target, kMax - kDay);
  EXPECT_EQ(top->range, std::make_pair(kMax - 3 * kDay, kMax));
  // Close to the epoch the lower end stops at 0.
  const auto early = resolve_temporal_target("last saturday", kDay / 2, false);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->target, 0u);
  EXPECT_EQ(early->range.first, 0u);
}

TEST(ResolveTemporalTarget, DebugLines) {
  const uint64_t monday = noon(2024, 3, 4);
  ::testing::internal::CaptureStderr();
  (void)resolve_temporal_target("what did i eat last saturday?", monday, true);
  (void)resolve_temporal_target("what happened three days ago", monday, true);
  (void)resolve_temporal_target("nothing here", monday, true);
  (void)resolve_temporal_target("what happened three days ago", monday, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const uint64_t sat = monday - 2 * kDay, three = monday - 3 * kDay;
  EXPECT_EQ(err, "[temporal] 'last saturday': question_weekday=0, target=5, days_back=2\n"
                 "[temporal_window] target=" + std::to_string(sat) +
                     ", window=±2 days (exact=true)\n"
                     "[temporal] Parsed '3 days ago' = 3 days\n"
                     "[temporal_window] target=" + std::to_string(three) +
                     ", window=±2 days (exact=true)\n");
}

// ---- ordering wide search ------------------------------------------------------

TEST(OrderingWideSearch, MonthsAndRange) {
  struct Case {
    std::string_view lowered;
    std::optional<uint64_t> months;
  } cases[] = {
      {"which did i do first in the last two months?", 2},
      {"which did i do first in the past 3 months?", 3},
      {"past six months", 6},
      {"past 3 month ago", 3},      // "month" is 5 bytes, longer than 4
      {"past 12 months", 12},
      {"past one month", std::nullopt},  // "one" is no count here
      {"past seven months", std::nullopt},
      {"past 3 mont", std::nullopt},
      {"past 3 weeks", std::nullopt},
      {"in the past 3", std::nullopt},   // fewer than two words follow
      {"last 2 months then the past 4 months", 4},  // a later match wins
      {"past 18446744073709551616 months", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ordering_wide_months(c.lowered), c.months) << c.lowered;

  const uint64_t before = noon(2024, 3, 9);
  EXPECT_EQ(ordering_wide_range(before, 2), std::make_pair(before - 60 * kDay, before));
  EXPECT_EQ(ordering_wide_range(before, kMax), std::make_pair(uint64_t{0}, before));
  EXPECT_EQ(ordering_wide_range(10 * kDay, 1), std::make_pair(uint64_t{0}, 10 * kDay));
}

// ---- date injection -------------------------------------------------------------

TEST(DateInjection, ThreeTexts) {
  EXPECT_EQ(date_injection_texts(noon(2024, 3, 5)),
            (std::array<std::string, 3>{"March 5, 2024", "March 5", "2024/03/05"}));
  EXPECT_EQ(date_injection_texts(0),
            (std::array<std::string, 3>{"January 1, 1970", "January 1", "1970/01/01"}));
  EXPECT_EQ(date_injection_texts(noon(2023, 12, 31)),
            (std::array<std::string, 3>{"December 31, 2023", "December 31", "2023/12/31"}));
}

}  // namespace
}  // namespace zorvadb::assisted
