/*
 * Writes and reads the two fixed date forms by hand: English name tables and gmtime_r on output,
 * fixed character positions and digit reads on input, so neither the locale nor the time zone has
 * any effect. Output goes time point, then whole UTC seconds, then calendar fields from gmtime_r,
 * then text. Input checks each separator at its position, reads fixed-width digits, and hands them
 * to makeDate. makeDate checks the ranges and turns the date into days through daysFromCivil.
 * Either writer returns "" when gmtime_r fails.
 */
#include "httpserver/HttpServerDates.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// Indexed by tm_wday (0 is Sunday) when writing; when reading, only searched to check that the
// name is one of these. The weekday is not compared with the date.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon (0 to 11) when writing; when reading, a name's position plus one is the month
// number.
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts January and February as the end of the previous year, so a leap day is the last day
    // of its year. Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Floor division, so negative years fall into the era before zero rather than rounding toward
    // it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; makeDate checks the month before it calls here.
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Whole seconds since the epoch, rounded down.
std::time_t secondsOf(HttpServerDate date) {
    // Flooring rather than truncating keeps times before the epoch right: -0.5 s becomes -1, not
    // 0.
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count());
}

bool brokenDownUTC(HttpServerDate date, std::tm& out) {
    const std::time_t seconds = secondsOf(date);
    // Fails, for example, when the year does not fit tm_year; both writers then return "".
    return ::gmtime_r(&seconds, &out) != nullptr;
}

// Reads exactly `count` decimal digits at text[pos].
bool readDigits(std::string_view text, size_t pos, size_t count, int& value) {
    // Only unsigned digits are accepted, so no value read here is negative. On failure, value may
    // hold a partial number, but every caller returns at once.
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::optional<HttpServerDate> makeDate(int year, int month, int day, int hour, int minute, int second) {
    // The month is range-checked first so that daysInMonth indexes its table only with 1 to 12; 29
    // Feb passes only in a leap year.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month))
        return std::nullopt;
    // Second 60 is allowed and is simply added, so "23:59:60" on a day becomes 00:00:00 of the
    // next day.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // A date's clock counts nanoseconds in 64 bits: roughly the years 1678 to 2261. A four-digit year
    // outside that cannot be held and is no date for us.
    using std::chrono::duration_cast;
    if (seconds < duration_cast<std::chrono::seconds>(HttpServerDate::duration::min()).count() ||
        seconds > duration_cast<std::chrono::seconds>(HttpServerDate::duration::max()).count()) {
        return std::nullopt;
    }
    return HttpServerDate(std::chrono::seconds(seconds));
}

}  // namespace

// The year is written with at least four digits; a year past 9999 gives a longer string that
// HttpServerDateFromRFC822String refuses.
std::string HttpServerRFC822StringFromDate(HttpServerDate date) {
    std::tm t{};
    if (!brokenDownUTC(date, t)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[t.tm_wday], t.tm_mday,
                  kMonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::optional<HttpServerDate> HttpServerDateFromRFC822String(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
    if (text.size() != 29) return std::nullopt;
    if (std::find(std::begin(kDayNames), std::end(kDayNames), text.substr(0, 3)) == std::end(kDayNames)) {
        return std::nullopt;
    }
    // Fixed positions in "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month name at 8, year at 12,
    // hour at 17, minute at 20, second at 23.
    if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::find(std::begin(kMonthNames), std::end(kMonthNames), text.substr(8, 3));
    if (month == std::end(kMonthNames)) return std::nullopt;
    int day, year, hour, minute, second;
    if (!readDigits(text, 5, 2, day) || !readDigits(text, 12, 4, year) || !readDigits(text, 17, 2, hour) ||
        !readDigits(text, 20, 2, minute) || !readDigits(text, 23, 2, second)) {
        return std::nullopt;
    }
    // A month's position in the table plus one, so "Nov" at index 10 becomes 11.
    return makeDate(year, static_cast<int>(month - std::begin(kMonthNames)) + 1, day, hour, minute, second);
}

std::string HttpServerISO8601StringFromDate(HttpServerDate date) {
    std::tm t{};
    if (!brokenDownUTC(date, t)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::optional<HttpServerDate> HttpServerDateFromISO8601String(std::string_view text) {
    // "1994-11-06T08:49:37+00:00": exactly 25 characters.
    if (text.size() != 25) return std::nullopt;
    // Only an upper-case "T" and the zero offset "+00:00" are accepted; "Z" or any other offset
    // gives nothing.
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.substr(19) != "+00:00") {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day) ||
        !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    return makeDate(year, month, day, hour, minute, second);
}
