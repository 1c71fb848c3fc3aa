#pragma once

#include <cstdint>
#include <ctime>

// The 31-bit millisecond tick: every time-out, idle time and bandwidth interval is measured with it.
// Its top bit is always 0 and it wraps to 0 after 2147483647 ms. The origin is the process start, so
// the first wrap comes only after about 24.8 days of uptime.
uint32_t currentTickMs();

// later - earlier for two ticks, modulo 2^31, read as a signed 31-bit value: correct across the wrap
// as long as the two ticks are less than about 12.4 days apart.
int32_t tickDifference(uint32_t later, uint32_t earlier);

// Replaces the millisecond source behind currentTickMs (null restores the monotonic clock), so that
// code handling the wrap can be tested. The source's value is masked to 31 bits like the clock's.
using ZQTickSource = uint64_t (*)();
void setTickSourceForTest(ZQTickSource source);

// Wall-clock time: seconds since 1970-01-01 00:00:00 UTC with millisecond resolution.
class ZQTime {
public:
    enum Unit { kDays = 0, kHours = 1, kMinutes = 2, kSeconds = 3 };
    enum Field { kDayOfMonth = 0, kMinute = 2, kSecond = 3, kHour = 4 };

    ZQTime() : m_seconds(0) {}
    ZQTime(double seconds) : m_seconds(seconds) {}

    static ZQTime now();

    double seconds() const { return m_seconds; }
    explicit operator double() const { return m_seconds; }

    // Splits a time into local calendar fields. Times outside the 32-bit time_t range are moved into it
    // in steps of four years, and the year is corrected by the steps taken (weekday and day of year are
    // not). False when the conversion fails or the time is not finite or absurdly far away.
    static bool toLocalTm(double seconds, struct tm* out);

    int getMinute() const;
    int getHour() const;
    int getDay() const;
    int getMonth() const;
    int getWeekday() const;
    int getYear() const;

    // Adds count days, hours, minutes or seconds; the product wraps as a signed 32-bit value. Any other
    // unit does nothing.
    void add(int unit, int count);

    // Replaces one local field (day of month, minute, second or hour) and rebuilds the time with mktime,
    // which normalises out-of-range values; the result has whole seconds. Returns the mktime result, or
    // 0 when the time cannot be split (then nothing changes).
    time_t setField(int field, int value);

    bool operator==(const ZQTime& o) const { return m_seconds == o.m_seconds; }
    bool operator!=(const ZQTime& o) const { return m_seconds != o.m_seconds; }
    bool operator<(const ZQTime& o) const { return m_seconds < o.m_seconds; }
    bool operator>(const ZQTime& o) const { return m_seconds > o.m_seconds; }
    bool operator<=(const ZQTime& o) const { return m_seconds <= o.m_seconds; }
    bool operator>=(const ZQTime& o) const { return m_seconds >= o.m_seconds; }

    // Seconds since 1970 of a cookie or HTTP date (the weekday forms with hyphens or blanks, the numeric
    // ISO form, a plain number of seconds, optionally relative to now, and the asctime form). The fields
    // are read as UTC. 0 when the text is null or cannot be read; dates past 2038 give 2147483647.
    static int64_t parseHttpDate(const char* text, bool relative);

    // Index 0 to 11 of the three-letter month name at the first letter of text; the cursor is set
    // behind the name. 0 (and the cursor unchanged) when the text has no letter; 0 for an unknown name.
    static int parseMonthName(const char* text, const char** cursor);

private:
    double m_seconds;
};
