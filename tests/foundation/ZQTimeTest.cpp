#include "foundation/ZQTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "tests/foundation/TestSupport.h"

namespace {

class ZQTimeTest : public foundationtest::FixedTimeZoneTest {};

uint64_t g_fakeMs = 0;
uint64_t fakeSource() {
    return g_fakeMs;
}

TEST_F(ZQTimeTest, TickKeepsTopBitClearAndWraps) {
    EXPECT_EQ(currentTickMs() & 0x80000000u, 0u);

    setTickSourceForTest(fakeSource);
    g_fakeMs = 2147483647u;
    EXPECT_EQ(currentTickMs(), 2147483647u);
    g_fakeMs = 2147483648u;
    EXPECT_EQ(currentTickMs(), 0u);
    g_fakeMs = 2147483648u + 25;
    EXPECT_EQ(currentTickMs(), 25u);
    setTickSourceForTest(nullptr);
    EXPECT_EQ(currentTickMs() & 0x80000000u, 0u);
}

TEST_F(ZQTimeTest, TickDifferenceAcrossTheWrap) {
    struct Case {
        uint32_t later, earlier;
        int32_t expected;
    } cases[] = {
        {1000, 400, 600},
        {400, 1000, -600},
        {10, 2147483640u, 18},  // the later tick wrapped past 0
        {2147483640u, 10, -18}, // and the other way round
        {0, 0, 0},
        {0x3FFFFFFFu, 0, 0x3FFFFFFF},
        {0x40000000u, 0, -0x40000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tickDifference(c.later, c.earlier), c.expected) << c.later << " - " << c.earlier;
    }
}

TEST_F(ZQTimeTest, NowHasWholeMilliseconds) {
    double now = ZQTime::now().seconds();
    double ms = now * 1000.0;
    EXPECT_NEAR(ms, std::round(ms), 1e-3);
    EXPECT_NEAR(now, static_cast<double>(::time(nullptr)), 2.0);
}

TEST_F(ZQTimeTest, LocalSplitMovesFarTimesIntoRange) {
    struct tm t, ref;
    ASSERT_TRUE(ZQTime::toLocalTm(2500000000.0, &t));
    time_t moved = 2121308800;
    localtime_r(&moved, &ref);
    EXPECT_EQ(t.tm_year, ref.tm_year + 12);
    EXPECT_EQ(t.tm_mon, ref.tm_mon);
    EXPECT_EQ(t.tm_mday, ref.tm_mday);

    ASSERT_TRUE(ZQTime::toLocalTm(-1.0, &t));
    moved = 126230399;
    localtime_r(&moved, &ref);
    EXPECT_EQ(t.tm_year, ref.tm_year - 4);
    EXPECT_EQ(t.tm_hour, ref.tm_hour);

    EXPECT_FALSE(ZQTime::toLocalTm(std::numeric_limits<double>::infinity(), &t));
    EXPECT_FALSE(ZQTime::toLocalTm(-std::numeric_limits<double>::infinity(), &t));
    EXPECT_FALSE(ZQTime::toLocalTm(std::nan(""), &t));
    EXPECT_FALSE(ZQTime::toLocalTm(1e300, &t));

    ZQTime bad(std::nan(""));
    EXPECT_EQ(bad.getMinute(), -1);
    EXPECT_EQ(bad.getYear(), 1899);
}

TEST_F(ZQTimeTest, CalendarFields) {
    ZQTime t(local(2003, 5, 10, 14, 25, 7)); // a Saturday
    EXPECT_EQ(t.getYear(), 2003);
    EXPECT_EQ(t.getMonth(), 4);
    EXPECT_EQ(t.getDay(), 10);
    EXPECT_EQ(t.getHour(), 14);
    EXPECT_EQ(t.getMinute(), 25);
    EXPECT_EQ(t.getWeekday(), 6);
}

TEST_F(ZQTimeTest, AddUnits) {
    ZQTime t(1000.0);
    t.add(ZQTime::kDays, 1);
    EXPECT_EQ(t.seconds(), 1000.0 + 86400);
    t.add(ZQTime::kHours, -2);
    EXPECT_EQ(t.seconds(), 1000.0 + 86400 - 7200);
    t.add(ZQTime::kMinutes, 3);
    t.add(ZQTime::kSeconds, 4);
    EXPECT_EQ(t.seconds(), 1000.0 + 86400 - 7200 + 180 + 4);
    double before = t.seconds();
    t.add(7, 100);
    EXPECT_EQ(t.seconds(), before);

    // The product is a signed 32-bit value: 30000 days wrap.
    ZQTime w(0.0);
    w.add(ZQTime::kDays, 30000);
    EXPECT_EQ(w.seconds(), static_cast<double>(static_cast<int32_t>(2592000000u)));
}

TEST_F(ZQTimeTest, SetFieldRebuildsWithWholeSeconds) {
    ZQTime t(local(2003, 5, 10, 10, 45, 30) + 0.25);
    EXPECT_NE(t.setField(ZQTime::kMinute, 0), 0);
    EXPECT_EQ(t.seconds(), local(2003, 5, 10, 10, 0, 30));

    ZQTime april(local(2003, 4, 10, 8, 0, 0));
    april.setField(ZQTime::kDayOfMonth, 31);
    EXPECT_EQ(april.seconds(), local(2003, 5, 1, 8, 0, 0));

    ZQTime h(local(2003, 4, 10, 8, 0, 0));
    h.setField(ZQTime::kHour, 23);
    h.setField(ZQTime::kSecond, 59);
    EXPECT_EQ(h.seconds(), local(2003, 4, 10, 23, 0, 59));

    ZQTime bad(std::nan(""));
    EXPECT_EQ(bad.setField(ZQTime::kMinute, 0), 0);
}

TEST_F(ZQTimeTest, ParsesHttpAndCookieDates) {
    const int64_t nov1994 = 784111777; // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"Sun, 06-Nov-1994 08:49:37 GMT", nov1994},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", nov1994},
        {"1994-11-06T08:49:37.000Z", nov1994},
        {"Sun Nov  6 08:49:37 1994", nov1994},
        {"1994-11-06T08:49:37", 0},    // fewer than 21 characters
        {"Sun, 6-Nov-94 08:49:37", 0}, // fewer than 18 characters after the comma
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 32 Nov 1994 08:00:00 GMT", 0},
        {"Sun, 06 Nov 1969 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:60:37 GMT", 0},
        {"Sun Nov  6 08:49:37", 0},
        // Present-day cookies stay valid; past the 32-bit range they clamp to its end.
        {"Sat, 06 Nov 2021 08:49:37 GMT", 1636188577},
        {"Wed, 01 Jan 2031 00:00:00 GMT", 1924992000},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 0x7FFFFFFF},
        {"3600", 3600},
        {"", 0},
        {"garbage", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZQTime::parseHttpDate(c.text, false), c.expected) << c.text;
    }
    EXPECT_EQ(ZQTime::parseHttpDate(nullptr, false), 0);
    int64_t now = ::time(nullptr);
    int64_t rel = ZQTime::parseHttpDate("3600", true);
    EXPECT_GE(rel, now + 3600);
    EXPECT_LE(rel, now + 3600 + 5);
    EXPECT_GT(ZQTime::parseHttpDate("99999999999999999999999", true), now); // no overflow
}

TEST_F(ZQTimeTest, ParsesMonthNames) {
    const char* text = "1-Nov";
    const char* cursor = nullptr;
    EXPECT_EQ(ZQTime::parseMonthName(text, &cursor), 10);
    EXPECT_EQ(cursor, text + 5);
    EXPECT_EQ(ZQTime::parseMonthName("Foo", &cursor), 0);
    EXPECT_EQ(ZQTime::parseMonthName(" Dec 1", &cursor), 11);
    const char* digits = "123";
    cursor = digits;
    EXPECT_EQ(ZQTime::parseMonthName(digits, &cursor), 0);
    EXPECT_EQ(cursor, digits);
    EXPECT_EQ(ZQTime::parseMonthName("jan", &cursor), 0); // names compare with case
    EXPECT_EQ(ZQTime::parseMonthName("Fe", &cursor), 0);
}

} // namespace
