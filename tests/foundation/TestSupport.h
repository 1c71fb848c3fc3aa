#pragma once

// Helpers shared by the foundation tests: waiting on another thread with a bound, reading a file whole,
// and a fixed time zone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace foundationtest {

// Polls done every millisecond for up to 30 seconds, generous so that a loaded machine does not fail a test.
inline bool waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs each test in a fixed time zone (UTC+3, no daylight saving), so local-time results are predictable
// and differ from UTC; the zone the process had is restored afterwards.
class FixedTimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) {
            m_oldTz = tz;
        }
        setenv("TZ", "XYZ-3", 1);
        tzset();
    }
    void TearDown() override {
        if (m_hadTz) {
            setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Seconds since the epoch of a local date and time (month 1 to 12).
    static double local(int year, int month, int day, int hour, int minute, int second) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        return static_cast<double>(mktime(&t));
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

} // namespace foundationtest
