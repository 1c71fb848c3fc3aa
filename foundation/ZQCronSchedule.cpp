#include "foundation/ZQCronSchedule.h"

#include "foundation/ZQWideChar.h"

#include <algorithm>

namespace {

constexpr size_t kMaxTokens = 6;
// A schedule that matches nothing reachable (day 31 in February only) would be searched for ever.
constexpr double kSearchLimitSeconds = 8 * 366 * 86400.0;

struct Bounds {
    int16_t low, high;
};
constexpr Bounds kBounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

bool isBlank(char16_t c) {
    return zqIswspace(c);
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// The value of a number item; an item that is not a run of digits reads as 0.
long itemValue(const std::u16string& item) {
    if (item.empty() || !isDigit(item[0])) {
        return 0;
    }
    long v = 0;
    for (char16_t c : item) {
        v = std::min(v * 10 + (c - u'0'), 100000L);
    }
    return v;
}

std::vector<int16_t> parseList(const std::u16string& token) {
    std::vector<std::u16string> items;
    for (size_t i = 0; i < token.size();) {
        if (isDigit(token[i])) {
            size_t j = i;
            while (j < token.size() && isDigit(token[j])) {
                ++j;
            }
            items.push_back(token.substr(i, j - i));
            i = j;
        } else {
            items.push_back(token.substr(i, 1));
            ++i;
        }
    }
    std::vector<int16_t> values;
    bool range = false;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k % 2 == 0) {
            long number = itemValue(items[k]);
            if (range && !values.empty()) {
                for (long v = values.back() + 1L; v < number; ++v) {
                    values.push_back(static_cast<int16_t>(v));
                }
            }
            values.push_back(static_cast<int16_t>(std::min(number, 32767L)));
            range = false;
        } else {
            range = items[k] == u"-";
        }
    }
    return values;
}

struct Fields {
    int minute, hour, day, month, year, weekday;
};

Fields fieldsOf(const ZQTime& t) {
    struct tm tm;
    if (!ZQTime::toLocalTm(t.seconds(), &tm)) {
        return Fields{-1, -1, -1, -1, -1, -1};
    }
    return Fields{tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_wday};
}

void clearClock(ZQTime& t) {
    t.setField(ZQTime::kHour, 0);
    t.setField(ZQTime::kMinute, 0);
    t.setField(ZQTime::kSecond, 0);
}

} // namespace

ZQCronSchedule::ZQCronSchedule(const ZQString& text) : m_text(text) {
    parse(text.c_str(), static_cast<size_t>(text.length()));
}

ZQCronSchedule::ZQCronSchedule(const char16_t* text, size_t length) : m_text(ZQString(text, static_cast<int>(length))) {
    parse(text, length);
}

void ZQCronSchedule::parse(const char16_t* text, size_t length) {
    std::vector<std::u16string> tokens;
    size_t i = 0;
    while (i < length && tokens.size() < kMaxTokens) {
        while (i < length && isBlank(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < length && text[i] && !isBlank(text[i])) {
            ++i;
        }
        if (i > start) {
            tokens.emplace_back(text + start, i - start);
        }
        if (i < length && !text[i]) {
            break;
        }
    }
    for (const std::u16string& token : tokens) {
        if (token == u"*") {
            m_fields.emplace_back(std::nullopt);
        } else {
            m_fields.emplace_back(parseList(token));
        }
    }
    if (m_fields.size() < 5) {
        m_valid = false;
        return;
    }
    for (int f = 0; f < 5; ++f) {
        if (m_fields[f]) {
            for (int16_t& v : *m_fields[f]) {
                v = std::clamp(v, kBounds[f].low, kBounds[f].high);
            }
        }
    }
    m_valid = !(restricted(kDayOfMonth) && restricted(kWeekday));
}

const std::vector<int16_t>* ZQCronSchedule::values(int field) const {
    if (field < 0 || static_cast<size_t>(field) >= m_fields.size() || !m_fields[field]) {
        return nullptr;
    }
    return &*m_fields[field];
}

bool ZQCronSchedule::restricted(int field) const {
    return values(field) != nullptr;
}

bool ZQCronSchedule::allows(int field, int value) const {
    const std::vector<int16_t>* list = values(field);
    if (!list || list->empty()) {
        return true;
    }
    return std::find(list->begin(), list->end(), value) != list->end();
}

bool ZQCronSchedule::matches(const ZQTime& time) const {
    Fields f = fieldsOf(time);
    if (f.minute < 0) {
        return false;
    }
    return allows(kMinute, f.minute) && allows(kHour, f.hour) && allows(kDayOfMonth, f.day) &&
           allows(kMonth, f.month) && allows(kWeekday, f.weekday);
}

bool ZQCronSchedule::nextTime(const ZQTime& from, ZQTime& out) const {
    if (!m_valid) {
        return false;
    }
    ZQTime t = from;
    const Fields start = fieldsOf(from);
    if (start.minute < 0) {
        return false;
    }
    for (;;) {
        while (!matches(t)) {
            if (t.seconds() - from.seconds() > kSearchLimitSeconds) {
                return false;
            }
            bool moved = false;
            if (restricted(kMonth)) {
                while (!allows(kMonth, fieldsOf(t).month)) {
                    moved = true;
                    t.add(ZQTime::kDays, 1);
                }
            }
            if (restricted(kWeekday)) {
                while (!allows(kWeekday, fieldsOf(t).weekday)) {
                    moved = true;
                    t.add(ZQTime::kDays, 1);
                }
            }
            if (restricted(kDayOfMonth) && !allows(kDayOfMonth, fieldsOf(t).day)) {
                while (!allows(kDayOfMonth, fieldsOf(t).day)) {
                    t.add(ZQTime::kDays, 1);
                }
                clearClock(t);
            } else if (moved) {
                clearClock(t);
            }
            if (restricted(kHour)) {
                if (!allows(kHour, fieldsOf(t).hour)) {
                    while (!allows(kHour, fieldsOf(t).hour)) {
                        t.add(ZQTime::kHours, 1);
                    }
                    t.setField(ZQTime::kMinute, 0);
                    t.setField(ZQTime::kSecond, 0);
                }
            } else {
                Fields f = fieldsOf(t);
                if (f.day != start.day || f.month != start.month || f.year != start.year) {
                    t.setField(ZQTime::kHour, 0);
                }
            }
            if (restricted(kMinute)) {
                while (!allows(kMinute, fieldsOf(t).minute)) {
                    t.add(ZQTime::kMinutes, 1);
                }
                Fields f = fieldsOf(t);
                if (!(f.minute == start.minute && f.hour == start.hour && f.day == start.day &&
                      f.month == start.month && f.year == start.year)) {
                    t.setField(ZQTime::kSecond, 0);
                }
            } else {
                Fields f = fieldsOf(t);
                if (!(f.hour == start.hour && f.day == start.day && f.month == start.month && f.year == start.year)) {
                    t.setField(ZQTime::kMinute, 0);
                    t.setField(ZQTime::kSecond, 0);
                }
            }
        }
        if (t != from) {
            out = t;
            return true;
        }
        if (!restricted(kMinute)) {
            t.add(ZQTime::kMinutes, 1);
        } else if (restricted(kHour)) {
            t.add(ZQTime::kDays, 1);
            clearClock(t);
        } else {
            int minute = fieldsOf(t).minute;
            const std::vector<int16_t>& list = *values(kMinute);
            if (std::any_of(list.begin(), list.end(), [minute](int16_t v) { return v > minute; })) {
                t.add(ZQTime::kMinutes, 1);
                t.setField(ZQTime::kSecond, 0);
            }
            if (t == from) {
                t.add(ZQTime::kHours, 1);
                t.setField(ZQTime::kMinute, 0);
                t.setField(ZQTime::kSecond, 0);
            }
        }
    }
}
