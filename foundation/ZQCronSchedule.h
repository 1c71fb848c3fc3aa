#pragma once

#include "foundation/ZQString.h"
#include "foundation/ZQTime.h"

#include <cstdint>
#include <optional>
#include <vector>

// A cron-style description of recurring local times: minute, hour, day of month, month (1 to 12) and
// weekday (0 = Sunday), each "*" or a list of values with ranges ("0,30", "1-5,10"). Day of month and
// weekday may not both be restricted.
class ZQCronSchedule {
public:
    enum FieldIndex { kMinute = 0, kHour = 1, kDayOfMonth = 2, kMonth = 3, kWeekday = 4 };

    explicit ZQCronSchedule(const ZQString& text);
    // Parses UTF-16 text of the given length.
    ZQCronSchedule(const char16_t* text, size_t length);
    virtual ~ZQCronSchedule() = default;

    bool isValid() const { return m_valid; }
    const ZQString& text() const { return m_text; }

    // The values of one field; null when the field is "*" (or was not given).
    const std::vector<int16_t>* values(int field) const;

    // True when every local field of the time is allowed.
    bool matches(const ZQTime& time) const;

    // Writes into out the next matching time after from (from itself when it matches is skipped).
    // Leaves out unchanged when the schedule is not valid, or when no match lies within eight years.
    bool nextTime(const ZQTime& from, ZQTime& out) const;

private:
    void parse(const char16_t* text, size_t length);
    bool restricted(int field) const;
    bool allows(int field, int value) const;

    std::vector<std::optional<std::vector<int16_t>>> m_fields;
    ZQString m_text;
    bool m_valid = false;
};
