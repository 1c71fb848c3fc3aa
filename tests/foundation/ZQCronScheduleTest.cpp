#include "foundation/ZQCronSchedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/foundation/TestSupport.h"

namespace {

// Local-time results are checked in a fixed zone.
class ZQCronScheduleTest : public foundationtest::FixedTimeZoneTest {};

ZQCronSchedule schedule(const char16_t* text) {
    return ZQCronSchedule(ZQString(text));
}

TEST_F(ZQCronScheduleTest, ParsesValueLists) {
    struct Case {
        const char16_t* text;
        int field;
        std::vector<int16_t> values;
    } cases[] = {
        {u"1-5,10 * * * *", 0, {1, 2, 3, 4, 5, 10}},
        {u"5-1 * * * *", 0, {5, 1}},
        {u"*/5 * * * *", 0, {0, 5}},
        {u"75 * * * *", 0, {59}},
        {u"0 0,0,12 * * *", 1, {0, 0, 12}}, // duplicates kept, in order
        {u"0 0 0 * *", 2, {1}},             // clamped up to the first day
        {u"0 0 * 13 *", 3, {12}},
        {u"0 0 * * 9", 4, {6}},
        {u"0 0 * * 1-3", 4, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        ZQCronSchedule s = schedule(c.text);
        ASSERT_TRUE(s.isValid());
        ASSERT_NE(s.values(c.field), nullptr);
        EXPECT_EQ(*s.values(c.field), c.values);
    }
    EXPECT_EQ(schedule(u"* * * * *").values(0), nullptr);
}

TEST_F(ZQCronScheduleTest, Validity) {
    EXPECT_TRUE(schedule(u"* * * * *").isValid());
    EXPECT_TRUE(schedule(u"  0\t0  1 *   * extra ignored").isValid());
    EXPECT_FALSE(schedule(u"").isValid());
    EXPECT_FALSE(schedule(u"0 0 1 *").isValid());
    EXPECT_FALSE(schedule(u"0 0 1 * 1").isValid()); // day and weekday both restricted
}

TEST_F(ZQCronScheduleTest, NextTime) {
    struct Case {
        const char16_t* text;
        double from;
        double expected;
    } cases[] = {
        {u"30 2 * * *", local(2003, 5, 10, 10, 0, 0), local(2003, 5, 11, 2, 30, 0)},
        {u"* * * * *", local(2003, 5, 10, 10, 45, 30) + 0.25, local(2003, 5, 10, 10, 46, 30) + 0.25},
        {u"0,30 * * * *", local(2003, 5, 10, 10, 0, 0), local(2003, 5, 10, 10, 30, 0)},
        {u"0,30 * * * *", local(2003, 5, 10, 10, 30, 0), local(2003, 5, 10, 11, 0, 0)},
        {u"0,30 2 * * *", local(2003, 5, 10, 10, 0, 0), local(2003, 5, 11, 2, 0, 0)},
        {u"0,30 2 * * *", local(2003, 5, 10, 2, 0, 0), local(2003, 5, 11, 2, 0, 0)},
        {u"0 0 31 * *", local(2003, 4, 15, 0, 0, 0), local(2003, 5, 31, 0, 0, 0)},
        {u"15 8 * 12 *", local(2003, 5, 10, 10, 0, 0), local(2003, 12, 1, 8, 15, 0)},
        {u"0 12 * * 0", local(2003, 5, 10, 13, 0, 0), local(2003, 5, 11, 12, 0, 0)}, // next Sunday
        {u"* 7 * * *", local(2003, 5, 10, 6, 59, 10), local(2003, 5, 10, 7, 0, 0)},
    };
    for (const Case& c : cases) {
        ZQCronSchedule s = schedule(c.text);
        ZQTime out(0.0);
        s.nextTime(ZQTime(c.from), out);
        EXPECT_EQ(out.seconds(), c.expected)
            << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_TRUE(s.matches(out));
    }
}

TEST_F(ZQCronScheduleTest, InvalidOrUnreachableLeavesOutUnchanged) {
    const double from = local(2003, 5, 10, 10, 0, 0);
    for (const char16_t* text : {u"", u"0 0 1 *", u"0 0 1 * 1", u"0 0 31 2 *"}) {
        ZQTime out(42.0);
        schedule(text).nextTime(ZQTime(from), out);
        EXPECT_EQ(out.seconds(), 42.0);
    }
}

TEST_F(ZQCronScheduleTest, Matches) {
    ZQCronSchedule s = schedule(u"30 2 * 5 *");
    EXPECT_TRUE(s.matches(ZQTime(local(2003, 5, 10, 2, 30, 59))));
    EXPECT_FALSE(s.matches(ZQTime(local(2003, 6, 10, 2, 30, 0))));
    EXPECT_FALSE(s.matches(ZQTime(local(2003, 5, 10, 3, 30, 0))));
}

} // namespace
