// Calendar arithmetic and the text forms of dates (days since 1970-01-01) and local datetimes
// (milliseconds since 1970-01-01T00:00:00), proleptic Gregorian with a year 0, no time zone and
// no leap seconds. Nothing here reads a clock. Parsers accept exactly the documented forms and
// say nothing about why a text was refused; the caller words the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

struct CivilDate {
    int64_t year;
    uint32_t month;  // 1 to 12
    uint32_t day;    // 1 to 31
    bool operator==(const CivilDate&) const = default;
};

// Any int64 year is accepted; a day count beyond the int64 range saturates at its bound.
// requires: 1 <= month <= 12, 1 <= day <= 31
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
CivilDate civil_from_days(int64_t days);
bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day);

// YYYY-MM-DD (a piece may begin with "+": +024-+1-05); years 0 to 9999.
std::optional<int32_t> parse_date(std::string_view text);
// A date, "T", H:M, optionally :S and a fraction of 1 to 3 digits; time fields of any width.
std::optional<int64_t> parse_local_datetime(std::string_view text);

// Year zero-padded to four characters (sign included), month and day two digits: 1970-01-01.
std::string format_date(int32_t days);
void append_date(std::string& out, int64_t days);
// The date, "T", HH:MM:SS, then ".mmm" only when the milliseconds are not zero.
std::string format_local_datetime(int64_t millis);
void append_local_datetime(std::string& out, int64_t millis);

}  // namespace mirelo
