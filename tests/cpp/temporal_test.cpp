/*
 * Pins the conversions between calendar dates, counts of days or milliseconds from 1970-01-01, and
 * their text forms. Tables feed the parsers and formatters fixed values and expect exact results,
 * with nullopt for refused text. A day-by-day walk then checks the two civil conversions against
 * each other and against is_valid_civil_date, and sends years 0 to 9999 through text and back. The
 * last test takes the same conversions to the ends of int64_t.
 */
#include "model/temporal.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirelo {
namespace {

// A date has ten characters in a 4-2-2 shape, and a plus sign may take the first place of a field.
// "+024-01-05" is therefore 5 January of year 24, which lies 8770 days after 0000-01-01: -719528 +
// 8770 = -710758. Year 0 exists and is a leap year, so 0000-02-29 is accepted.
TEST(Temporal, ParseDateAccepts) {
    struct Case {
        const char* text;
        int32_t days;
    };
    const Case cases[] = {
        {"1970-01-01", 0},       {"1969-12-31", -1},      {"2024-02-29", 19782},
        {"2000-02-29", 11016},   {"0000-01-01", -719528}, {"0000-02-29", -719469},
        {"9999-12-31", 2932896}, {"+024-01-05", -710758}, {"2024-+1-05", 19727},
        {"2024-01-+5", 19727},   {"+000-+1-+1", -719528},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_date(c.text), c.days) << c.text;
}

// The shape is strict: no trimming, no short fields, no minus sign, at most one plus per field,
// and ASCII digits only. 1900-02-29 fails because a century year is leap only when 400 divides it,
// as it does 2000.
TEST(Temporal, ParseDateRefuses) {
    const char* cases[] = {
        "2023-02-29", "2024-13-01", "2024-00-10",  "2024-04-31", "1900-02-29",  "2024-01-00",
        "2024-1-05",  "24-01-05",   "2024-01-05-", "2024/01/05", " 2024-01-05", "2024-01-05 ",
        "",           "--",         "2024--01-05", "-024-01-05", "+-24-01-05",  "++24-01-05",
        "2024-++-05", "2024-0x-05", "20240105",    "2024-01-5x", "२०२४-01-05",
    };
    for (const char* t : cases)
        EXPECT_EQ(parse_date(t), std::nullopt) << t;
}

// Time fields, unlike date fields, have free width and may start with a plus. A fraction has one
// to three digits that count by place, so ".5" is 500 ms and ".05" is 50 ms. Hour 4294967296 must
// be refused although it would become 0 if cut to 32 bits.
TEST(Temporal, ParseLocalDatetime) {
    const int64_t day = 19727LL * 86'400'000;  // 2024-01-05
    struct Case {
        const char* text;
        std::optional<int64_t> millis;
    };
    const Case cases[] = {
        {"2024-01-05T10:30", day + 37'800'000},
        {"2024-01-05T10:30:00.5", day + 37'800'500},
        {"2024-01-05T10:30:00.05", day + 37'800'050},
        {"2024-01-05T10:30:00.123", day + 37'800'123},
        {"2024-01-05T7:5:3", day + 7 * 3'600'000 + 5 * 60'000 + 3000},
        {"2024-01-05T+7:+05:+3.9", day + 7 * 3'600'000 + 5 * 60'000 + 3900},
        {"2024-01-05T0000000023:059:59.999", day + 86'399'999},
        {"1969-12-31T23:59:59.999", -1},
        {"2024-01-05T10:30:00.1234", std::nullopt},
        {"2024-01-05T10:30:00.", std::nullopt},
        {"2024-01-05T10:30:00.1.2", std::nullopt},
        {"2024-01-05T10:30:.5", std::nullopt},
        {"2024-01-05T24:00", std::nullopt},
        {"2024-01-05T10:60", std::nullopt},
        {"2024-01-05T10:30:60", std::nullopt},
        {"2024-01-05T10:30:00Z", std::nullopt},
        {"2024-01-05 10:30", std::nullopt},
        {"2024-01-05t10:30", std::nullopt},
        {"2024-01-05T10", std::nullopt},
        {"2024-01-05T10:30:00:", std::nullopt},
        {"2024-01-05T10::30", std::nullopt},
        {"2024-01-05T:30", std::nullopt},
        {"2024-01-05T+:30", std::nullopt},
        {"2024-01-05T-1:30", std::nullopt},
        {"2024-01-05T4294967296:00", std::nullopt},
        {"2024-01-05T10:30:00.-5", std::nullopt},
        {"2024-13-05T10:30", std::nullopt},
        {"2024-01-05T10:30T", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_local_datetime(c.text), c.millis) << c.text;
}

// The sign counts towards the four places of the year, so the day before 0000-01-01 reads
// "-001-12-31", while years past 9999 just grow longer. Milliseconds appear only when they are not
// zero. Negative counts round down to the earlier day: -1 is the last millisecond of 1969-12-31.
TEST(Temporal, FormatForms) {
    struct DateCase {
        int32_t days;
        const char* text;
    };
    const DateCase dates[] = {
        {0, "1970-01-01"},
        {-1, "1969-12-31"},
        {19782, "2024-02-29"},
        {-719528, "0000-01-01"},
        {-719529, "-001-12-31"},
        {2932897, "10000-01-01"},
        {std::numeric_limits<int32_t>::max(), "5881580-07-11"},
        {std::numeric_limits<int32_t>::min(), "-5877641-06-23"},
    };
    for (const auto& c : dates)
        EXPECT_EQ(format_date(c.days), c.text) << c.days;

    struct DtCase {
        int64_t millis;
        const char* text;
    };
    const DtCase datetimes[] = {
        {0, "1970-01-01T00:00:00"},
        {-1, "1969-12-31T23:59:59.999"},
        {1500, "1970-01-01T00:00:01.500"},
        {7, "1970-01-01T00:00:00.007"},
        {19727LL * 86'400'000 + 7 * 3'600'000 + 5 * 60'000 + 3000, "2024-01-05T07:05:03"},
        {-86'400'000, "1969-12-31T00:00:00"},
        {std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807"},
        {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192"},
    };
    for (const auto& c : datetimes)
        EXPECT_EQ(format_local_datetime(c.millis), c.text) << c.millis;
}

// Walks the calendar day by day: each count's successor must be the next calendar day, and
// each writable date must parse back to its count.
TEST(Temporal, CalendarIsContinuousAndRoundTrips) {
    // The walk starts and ends outside the writable years, whose counts run from -719528 to
    // 2932896.
    CivilDate prev = civil_from_days(-800'000);
    for (int64_t d = -800'000 + 1; d <= 3'000'000; ++d) {
        CivilDate cur = civil_from_days(d);
        ASSERT_TRUE(is_valid_civil_date(cur.year, cur.month, cur.day)) << d;
        bool next_day = cur.year == prev.year && cur.month == prev.month && cur.day == prev.day + 1;
        // A month may end only where the next day number is invalid: 2023-02-28 may be followed by
        // 1 March, 2024-02-28 may not.
        bool next_month = cur.year == prev.year && cur.month == prev.month + 1 && cur.day == 1 &&
                          !is_valid_civil_date(prev.year, prev.month, prev.day + 1);
        bool next_year = cur.year == prev.year + 1 && cur.month == 1 && cur.day == 1 &&
                         prev.month == 12 && prev.day == 31;
        ASSERT_TRUE(next_day || next_month || next_year) << d;
        ASSERT_EQ(days_from_civil(cur.year, cur.month, cur.day), d);
        // Outside these years the text has a minus sign or a fifth year digit, which the parser's
        // four-digit form cannot hold.
        if (cur.year >= 0 && cur.year <= 9999) {
            std::string text = format_date(static_cast<int32_t>(d));
            ASSERT_EQ(parse_date(text), d) << text;
        }
        prev = cur;
    }
    // A constant shift shared by both conversions would pass the walk, so day 0 is tied to its
    // date here.
    EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
}

TEST(Temporal, ExtremeCountsStayDefined) {
    const int64_t kMax = std::numeric_limits<int64_t>::max(),
                  kMin = std::numeric_limits<int64_t>::min();
    // Dates whose count does not fit int64_t clamp to the nearest limit.
    EXPECT_EQ(days_from_civil(kMax, 12, 31), kMax);
    EXPECT_EQ(days_from_civil(kMin, 1, 1), kMin);
    EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
    // 0000-03-01 lies 719468 days before day 0, so kMax - 719'468 is the largest count to which
    // that offset can be added without overflow.
    for (int64_t d : {kMax, kMin, kMax - 719'468, kMin + 1}) {
        CivilDate c = civil_from_days(d);
        EXPECT_TRUE(is_valid_civil_date(c.year, c.month, c.day)) << d;
    }
    CivilDate last = civil_from_days(kMax);
    EXPECT_EQ(days_from_civil(last.year, last.month, last.day), kMax);
    EXPECT_TRUE(is_valid_civil_date(2024, 2, 29));
    EXPECT_FALSE(is_valid_civil_date(2023, 2, 29));
    EXPECT_FALSE(is_valid_civil_date(2024, 0, 1));
    EXPECT_FALSE(is_valid_civil_date(2024, 13, 1));
    // The leap rule holds for negative years too: 4 divides -4, while -100 is a century that 400
    // does not divide.
    EXPECT_TRUE(is_valid_civil_date(-4, 2, 29));
    EXPECT_FALSE(is_valid_civil_date(-100, 2, 29));
}

}  // namespace
}  // namespace mirelo
