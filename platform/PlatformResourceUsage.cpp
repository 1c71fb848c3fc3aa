#include "platform/PlatformResourceUsage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

bool readText(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

} // namespace

bool platformParseMemoryInfo(const std::string& text, PlatformMemoryInfo* out) {
    PlatformMemoryInfo info;
    bool haveTotal = false;
    bool haveAvailable = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        uint64_t value = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
        if (key == "MemTotal") {
            info.totalKb = value;
            haveTotal = true;
        } else if (key == "MemAvailable") {
            info.availableKb = value;
            haveAvailable = true;
        } else if (key == "SwapTotal") {
            info.swapTotalKb = value;
        } else if (key == "SwapFree") {
            info.swapFreeKb = value;
        } else if (key == "Committed_AS") {
            info.committedKb = value;
        }
    }
    if (!haveTotal || !haveAvailable || info.totalKb == 0)
        return false;
    *out = info;
    return true;
}

bool platformReadMemoryInfo(PlatformMemoryInfo* out, const char* path) {
    std::string text;
    return readText(path, &text) && platformParseMemoryInfo(text, out);
}

bool platformParseProcessStat(const std::string& text, uint64_t clockTicksPerSecond, uint64_t* time100ns) {
    // The command name in parentheses may itself hold blanks and parentheses: fields start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || clockTicksPerSecond == 0)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // After the name: state (3), ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
    // cmajflt, utime (14), stime (15).
    for (int index = 3; index <= 15; ++index) {
        if (!(fields >> field))
            return false;
        if (index == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        else if (index == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    *time100ns = (utime + stime) * 10000000ull / clockTicksPerSecond;
    return true;
}

uint64_t platformProcessCpuTime100ns() {
    struct timespec now;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) == 0)
        return uint64_t(now.tv_sec) * 10000000ull + uint64_t(now.tv_nsec) / 100;
    std::string text;
    uint64_t time = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    if (readText("/proc/self/stat", &text) && ticks > 0 && platformParseProcessStat(text, uint64_t(ticks), &time))
        return time;
    return 0;
}
