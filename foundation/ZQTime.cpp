#include "foundation/ZQTime.h"

#include "platform/PlatformClock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kTickMask = 0x7FFFFFFFu;
constexpr double kTimeTMax = 2147483647.0;
constexpr double kFourYears = 126230400.0;
// Far beyond any date the system handles; keeps the step count small and the casts defined.
constexpr double kFarLimit = 1e11;

std::atomic<ZQTickSource> g_tickSource{nullptr};

// The tick counts from the first use in the process, so it wraps only after 24.8 days of uptime.
uint64_t tickOrigin() {
    static const uint64_t origin = platformMonotonicMs();
    return origin;
}

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

long readNumber(const char*& p) {
    long value = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 10) {
        value = value * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return value;
}

void skipOne(const char*& p) {
    if (*p) {
        ++p;
    }
}

void skipBlanks(const char*& p) {
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
}

struct DateFields {
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// 'hh:mm:ss', whatever the separators are.
void readClock(const char*& p, DateFields& f) {
    f.hour = readNumber(p);
    skipOne(p);
    f.minute = readNumber(p);
    skipOne(p);
    f.second = readNumber(p);
}

// Cookie expiry dates are UTC; later dates than time_t's 32-bit range clamp to its end rather than
// being refused, since a refused date would erase the cookie instead of keeping it.
int64_t buildUtc(const DateFields& f) {
    if (f.second < 0 || f.second > 59 || f.minute < 0 || f.minute > 59 || f.hour < 0 || f.hour > 23 || f.day < 1 ||
        f.day > 31 || f.month < 0 || f.month > 11 || f.year < 1970 || f.year > 9999) {
        return 0;
    }
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = static_cast<int>(f.year - 1900);
    t.tm_mon = static_cast<int>(f.month);
    t.tm_mday = static_cast<int>(f.day);
    t.tm_hour = static_cast<int>(f.hour);
    t.tm_min = static_cast<int>(f.minute);
    t.tm_sec = static_cast<int>(f.second);
    int64_t result = static_cast<int64_t>(timegm(&t));
    if (result > 0x7FFFFFFF) {
        result = 0x7FFFFFFF;
    }
    return result < 0 ? 0 : result;
}

} // namespace

uint32_t currentTickMs() {
    ZQTickSource source = g_tickSource.load(std::memory_order_acquire);
    if (source) {
        return static_cast<uint32_t>(source()) & kTickMask;
    }
    return static_cast<uint32_t>(platformMonotonicMs() - tickOrigin()) & kTickMask;
}

int32_t tickDifference(uint32_t later, uint32_t earlier) {
    uint32_t d = (later - earlier) & kTickMask;
    // Bit 30 set means the 31-bit difference is negative.
    if (d & 0x40000000u) {
        return static_cast<int32_t>(static_cast<int64_t>(d) - 0x80000000LL);
    }
    return static_cast<int32_t>(d);
}

void setTickSourceForTest(ZQTickSource source) {
    tickOrigin();
    g_tickSource.store(source, std::memory_order_release);
}

ZQTime ZQTime::now() {
    int64_t seconds;
    int ms;
    platformWallClock(&seconds, &ms);
    return ZQTime(static_cast<double>(seconds) + ms * 0.001);
}

bool ZQTime::toLocalTm(double seconds, struct tm* out) {
    if (!std::isfinite(seconds) || seconds > kFarLimit || seconds < -kFarLimit) {
        return false;
    }
    double t = seconds;
    long steps = 0;
    if (t > kTimeTMax) {
        steps = static_cast<long>(std::ceil((t - kTimeTMax) / kFourYears));
        t -= steps * kFourYears;
    } else if (t < 0) {
        long up = static_cast<long>(std::ceil(-t / kFourYears));
        t += up * kFourYears;
        steps = -up;
    }
    time_t whole = static_cast<time_t>(t);
    struct tm fields;
    if (!localtime_r(&whole, &fields)) {
        return false;
    }
    *out = fields;
    out->tm_year += static_cast<int>(4 * steps);
    return true;
}

namespace {

// One field of the local calendar time, or -1 where the seconds have no local form.
int localField(double seconds, int tm::*field) {
    struct tm t;
    return ZQTime::toLocalTm(seconds, &t) ? t.*field : -1;
}

} // namespace

int ZQTime::getMinute() const {
    return localField(m_seconds, &tm::tm_min);
}

int ZQTime::getHour() const {
    return localField(m_seconds, &tm::tm_hour);
}

int ZQTime::getDay() const {
    return localField(m_seconds, &tm::tm_mday);
}

int ZQTime::getMonth() const {
    return localField(m_seconds, &tm::tm_mon);
}

int ZQTime::getWeekday() const {
    return localField(m_seconds, &tm::tm_wday);
}

// A failed conversion reads as year 1899, one before the earliest the fields can hold.
int ZQTime::getYear() const {
    return localField(m_seconds, &tm::tm_year) + 1900;
}

void ZQTime::add(int unit, int count) {
    int64_t factor;
    switch (unit) {
    case kDays:
        factor = 86400;
        break;
    case kHours:
        factor = 3600;
        break;
    case kMinutes:
        factor = 60;
        break;
    case kSeconds:
        factor = 1;
        break;
    default:
        return;
    }
    m_seconds += static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(count) * factor));
}

time_t ZQTime::setField(int field, int value) {
    struct tm t;
    if (!toLocalTm(m_seconds, &t)) {
        return 0;
    }
    switch (field) {
    case kDayOfMonth:
        t.tm_mday = value;
        break;
    case kMinute:
        t.tm_min = value;
        break;
    case kSecond:
        t.tm_sec = value;
        break;
    case kHour:
        t.tm_hour = value;
        break;
    default:
        break;
    }
    t.tm_isdst = -1;
    time_t result = mktime(&t);
    m_seconds = static_cast<double>(result);
    return result;
}

int ZQTime::parseMonthName(const char* text, const char** cursor) {
    const char* p = text;
    while (*p && !std::isalpha(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (!*p) {
        return 0;
    }
    int len = 0;
    while (len < 3 && p[len]) {
        ++len;
    }
    if (cursor) {
        *cursor = p + len;
    }
    if (len < 3) {
        return 0;
    }
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(p, kMonthNames[i], 3) == 0) {
            return i;
        }
    }
    return 0;
}

int64_t ZQTime::parseHttpDate(const char* text, bool relative) {
    if (!text) {
        return 0;
    }
    DateFields f;
    const char* comma = std::strchr(text, ',');
    if (comma) {
        const char* p = comma + 1;
        skipBlanks(p);
        bool hyphens = std::strchr(p, '-') != nullptr;
        if (std::strlen(p) < (hyphens ? 18u : 20u)) {
            return 0;
        }
        f.day = readNumber(p);
        f.month = parseMonthName(p, &p);
        if (hyphens) {
            skipOne(p);
        } else {
            skipBlanks(p);
        }
        f.year = readNumber(p);
        skipOne(p);
        readClock(p, f);
        return buildUtc(f);
    }
    const char* p = text;
    if (std::isdigit(static_cast<unsigned char>(*p)) && !std::strchr(p, 'T')) {
        // Numbers come from the network: keep them far from the 64-bit edge before adding the clock.
        int64_t value = std::min<int64_t>(std::strtoll(p, nullptr, 10), int64_t(1) << 40);
        if (relative) {
            value += static_cast<int64_t>(::time(nullptr));
        }
        return value;
    }
    skipBlanks(p);
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        if (std::strlen(p) < 21) {
            return 0;
        }
        f.year = readNumber(p);
        skipOne(p);
        f.month = readNumber(p) - 1;
        skipOne(p);
        f.day = readNumber(p);
        skipOne(p);
        readClock(p, f);
        return buildUtc(f);
    }
    // asctime form: 'Sun Nov  6 08:49:37 1994'.
    if (std::strlen(p) < 24) {
        return 0;
    }
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    f.month = parseMonthName(p, &p);
    skipBlanks(p);
    f.day = readNumber(p);
    skipBlanks(p);
    readClock(p, f);
    skipBlanks(p);
    f.year = readNumber(p);
    return buildUtc(f);
}
