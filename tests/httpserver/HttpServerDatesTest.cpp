/*
 * Tests conversion between HttpServerDate and the RFC 822 and ISO 8601 text forms. Output and
 * parsing run under a non-UTC time zone and a set locale, which must change neither. The parser
 * must accept only its exact RFC 822 form and only dates that the clock can hold.
 */
#include "httpserver/HttpServerDates.h"

#include <clocale>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono;

TEST(HttpServerDatesTest, RFC822DatesIgnoreLocaleAndTimeZone) {
    ScopedEnvironmentVariable timeZone("TZ", "Asia/Tokyo");
    std::setlocale(LC_ALL, "C.UTF-8");
    // A value-initialised date is the epoch.
    const HttpServerDate epoch{};
    EXPECT_EQ(HttpServerRFC822StringFromDate(epoch), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpServerDateFromRFC822String("Thu, 01 Jan 1970 00:00:00 GMT"), epoch);
    // The 900 ms fraction is dropped in both text forms, and parsing gives back whole seconds.
    const HttpServerDate date = HttpServerDate(seconds(784111777)) + milliseconds(900);
    EXPECT_EQ(HttpServerRFC822StringFromDate(date), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpServerISO8601StringFromDate(date), "1994-11-06T08:49:37+00:00");
    EXPECT_EQ(HttpServerDateFromISO8601String("1994-11-06T08:49:37+00:00"), HttpServerDate(seconds(784111777)));
}

TEST(HttpServerDatesTest, RFC822ParsingAcceptsOnlyItsOwnForm) {
    // Refused forms: the RFC 850 and asctime variants, a numeric zone, a one-digit day, February
    // 31, an unknown month, hour 24, empty text and a trailing space.
    for (const char* text :
         {"Thursday, 01-Jan-70 00:00:00 GMT", "Thu Jan  1 00:00:00 1970", "Thu, 01 Jan 1970 00:00:00 +0000",
          "Thu, 1 Jan 1970 00:00:00 GMT", "Thu, 31 Feb 1970 00:00:00 GMT", "Thu, 01 Foo 1970 00:00:00 GMT",
          "Thu, 01 Jan 1970 24:00:00 GMT", "", "Thu, 01 Jan 1970 00:00:00 GMT "}) {
        EXPECT_FALSE(HttpServerDateFromRFC822String(text).has_value()) << text;
    }
    // The leap day in 2000 is accepted.
    EXPECT_EQ(HttpServerDateFromRFC822String("Tue, 29 Feb 2000 23:59:59 GMT"), HttpServerDate(seconds(951868799)));
}

TEST(HttpServerDatesTest, DatesBeyondTheClockRangeAreNoDates) {
    // The clock holds 2262-04-11T23:47:16.854775807 at most and 1677-09-21T00:12:43.145224192 at least.
    EXPECT_EQ(HttpServerDateFromRFC822String("Fri, 11 Apr 2262 23:47:16 GMT"), HttpServerDate(seconds(9223372036)));
    EXPECT_EQ(HttpServerDateFromISO8601String("1677-09-21T00:12:44+00:00"), HttpServerDate(seconds(-9223372036)));
    for (const char* text :
         {"Fri, 11 Apr 2262 23:47:17 GMT", "Sun, 06 Nov 3988 08:49:37 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
          "Tue, 21 Sep 1677 00:12:43 GMT", "Mon, 01 Jan 0000 00:00:00 GMT"}) {
        EXPECT_FALSE(HttpServerDateFromRFC822String(text).has_value()) << text;
    }
    EXPECT_FALSE(HttpServerDateFromISO8601String("9999-12-31T23:59:59+00:00").has_value());
    EXPECT_FALSE(HttpServerDateFromISO8601String("0001-01-01T00:00:00+00:00").has_value());
}

}  // namespace
