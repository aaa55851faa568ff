/*
 * Converts between calendar text and counts from 1970-01-01: days for a date, milliseconds for a
 * local date-time. Parsing splits the text, checks the form and range of each field, and only then
 * computes the count; text that fails a check gives nullopt. Formatting goes the other way,
 * splitting the count into days and time of day. days_from_civil and civil_from_days are the two
 * directions of one calculation over 400-year eras that start on March 1, which puts a leap day
 * last in its year.
 */
#include "model/temporal.h"

#include <limits>
#include <vector>

#include "base/text.h"

namespace mirelo {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kDaysPer400Years = 146'097;
// 0000-03-01, the start of the era arithmetic, lies this many days before 1970-01-01.
constexpr int64_t kEpochShift = 719'468;

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// requires: month is 1 to 12, since it indexes kLen.
uint32_t month_length(int64_t year, uint32_t month) {
    static constexpr uint32_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kLen[month - 1];
}

// Empty text passes, so a caller that needs a digit checks the length itself.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A fixed-width date piece: `width` digits, or "+" and `width - 1` digits.
std::optional<uint32_t> date_piece(std::string_view s, size_t width) {
    if (s.size() != width)
        return std::nullopt;
    // The sign counts towards the width: "+5" is a valid month 5, while "5" alone is too short.
    if (s[0] == '+')
        s.remove_prefix(1);
    if (!all_digits(s))
        return std::nullopt;
    auto v = parse_decimal(s, 9999);
    if (!v)
        return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// A time field: optional "+", then one or more digits, at most 32 bits.
std::optional<uint32_t> time_number(std::string_view s) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    auto v = parse_decimal(s, std::numeric_limits<uint32_t>::max());
    if (!v)
        return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Empty parts are kept, so n separators give n + 1 parts. A date with a leading '-' thus has four
// parts and parse_date refuses it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

void append_two(std::string& out, uint32_t v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

}  // namespace

int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    // 128-bit intermediates: any int64 year is accepted and an out-of-range count saturates,
    // so callers can test the result against a narrower width.
    __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and yoe 399.
    __int128 era = (y >= 0 ? y : y - 399) / 400;
    __int128 yoe = y - era * 400;
    // Days since March 1; the 153 / 5 term adds up the month lengths from March on. January 1
    // gives (153 * 10 + 2) / 5 = 306.
    __int128 doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    __int128 r = era * kDaysPer400Years + doe - kEpochShift;
    if (r > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (r < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

CivilDate civil_from_days(int64_t z) {
    // z + kEpochShift could overflow, so split z into whole eras first.
    int64_t q = z / kDaysPer400Years;
    int64_t rem = z % kDaysPer400Years;
    // Makes the remainder non-negative. For z = -1, q becomes -1 and rem 146096; the steps below
    // then reach era 4, yoe 369 and doy 305, which is 1969-12-31.
    if (rem < 0) {
        rem += kDaysPer400Years;
        --q;
    }
    int64_t t = rem + kEpochShift;
    int64_t era = q + t / kDaysPer400Years;
    int64_t doe = t % kDaysPer400Years;
    // The leap days are taken out before dividing by 365. On the last day of an era, doe 146096,
    // this is 145999 / 365 = 399; without the final term it would be year 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year counted from March, so they belong to the next civil year.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day) {
    // The month is tested first because month_length must not see one out of range.
    return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

std::optional<int32_t> parse_date(std::string_view text) {
    auto parts = split(text, '-');
    if (parts.size() != 3)
        return std::nullopt;
    auto year = date_piece(parts[0], 4);
    auto month = date_piece(parts[1], 2);
    auto day = date_piece(parts[2], 2);
    if (!year || !month || !day)
        return std::nullopt;
    if (!is_valid_civil_date(*year, *month, *day))
        return std::nullopt;
    // The year has at most four digits, so the day count fits 32 bits.
    return static_cast<int32_t>(days_from_civil(*year, *month, *day));
}

std::optional<int64_t> parse_local_datetime(std::string_view text) {
    size_t t = text.find('T');
    if (t == std::string_view::npos)
        return std::nullopt;
    auto days = parse_date(text.substr(0, t));
    if (!days)
        return std::nullopt;
    auto parts = split(text.substr(t + 1), ':');
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    auto hours = time_number(parts[0]);
    auto minutes = time_number(parts[1]);
    if (!hours || !minutes)
        return std::nullopt;
    uint32_t seconds = 0;
    uint32_t millis = 0;
    if (parts.size() == 3) {
        std::string_view sec = parts[2];
        size_t point = sec.find('.');
        // Without a point, substr takes the whole field.
        auto whole = time_number(sec.substr(0, point));
        if (!whole)
            return std::nullopt;
        seconds = *whole;
        if (point != std::string_view::npos) {
            std::string_view frac = sec.substr(point + 1);
            if (frac.empty() || frac.size() > 3 || !all_digits(frac))
                return std::nullopt;
            millis = 0;
            // Missing digits count as zeros, so ".5" runs 5, 50, 500 and means 500 ms.
            for (size_t i = 0; i < 3; ++i)
                millis = millis * 10 + (i < frac.size() ? frac[i] - '0' : 0);
        }
    }
    if (*hours > 23 || *minutes > 59 || seconds > 59)
        return std::nullopt;
    // Time of day is added even when days is negative: 1969-12-31T23:59:59.999 is -86400000 +
    // 86399999 = -1.
    return int64_t{*days} * kMillisPerDay + int64_t{*hours} * 3'600'000 +
           int64_t{*minutes} * 60'000 + int64_t{seconds} * 1000 + millis;
}

void append_date(std::string& out, int64_t days) {
    CivilDate d = civil_from_days(days);
    append_int_padded(out, d.year, 4);
    out += '-';
    append_two(out, d.month);
    out += '-';
    append_two(out, d.day);
}

std::string format_date(int32_t days) {
    std::string s;
    append_date(s, days);
    return s;
}

void append_local_datetime(std::string& out, int64_t millis) {
    // Floor division without forming days * kMillisPerDay, which can leave the int64 range.
    int64_t days = millis / kMillisPerDay;
    int64_t tod = millis % kMillisPerDay;
    // For millis = -1, tod goes from -1 to 86399999 and days from 0 to -1, so the time counts
    // forward from midnight.
    if (tod < 0) {
        tod += kMillisPerDay;
        --days;
    }
    append_date(out, days);
    out += 'T';
    append_two(out, static_cast<uint32_t>(tod / 3'600'000));
    out += ':';
    append_two(out, static_cast<uint32_t>(tod % 3'600'000 / 60'000));
    out += ':';
    append_two(out, static_cast<uint32_t>(tod % 60'000 / 1000));
    // The fraction is left out when zero and otherwise has three digits: 50 ms is written ".050",
    // which parse_local_datetime reads back as 50.
    if (uint32_t ms = static_cast<uint32_t>(tod % 1000); ms != 0) {
        out += '.';
        out += static_cast<char>('0' + ms / 100);
        append_two(out, ms % 100);
    }
}

std::string format_local_datetime(int64_t millis) {
    std::string s;
    append_local_datetime(s, millis);
    return s;
}

}  // namespace mirelo
