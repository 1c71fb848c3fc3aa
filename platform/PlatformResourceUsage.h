#pragma once

#include <cstdint>
#include <string>

// Memory figures of the system, in kilobytes as /proc/meminfo gives them.
struct PlatformMemoryInfo {
    uint64_t totalKb = 0;
    uint64_t availableKb = 0;
    uint64_t swapTotalKb = 0;
    uint64_t swapFreeKb = 0;
    uint64_t committedKb = 0; // Committed_AS: what the processes have been promised
};

// Reads the fields of a /proc/meminfo text; false when MemTotal or MemAvailable is missing.
bool platformParseMemoryInfo(const std::string& text, PlatformMemoryInfo* out);
bool platformReadMemoryInfo(PlatformMemoryInfo* out, const char* path = "/proc/meminfo");

// User plus system time of a /proc/<pid>/stat text, in 100-ns units; false when it cannot be read.
bool platformParseProcessStat(const std::string& text, uint64_t clockTicksPerSecond, uint64_t* time100ns);

// User plus system time of this process in 100-ns units (0 when no clock can tell).
uint64_t platformProcessCpuTime100ns();
