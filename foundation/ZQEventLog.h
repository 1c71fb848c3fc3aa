#pragma once

#include "foundation/ZQLogger.h"

#include <cstdint>
#include <ctime>
#include <string>

// The process's logger: writes each report to the system event log (syslog, or the file that
// ZQ_EVENT_LOG names), then hands its text to the listeners; fatal texts also go to the standard error
// stream and to the fatal-error file "./Quillaro Media Server.log".
class ZQEventLog : public ZQLogger {
public:
    ZQEventLog();
    ~ZQEventLog() override = default;

    void report(const ZQEventMessage& message, const char16_t* logName = nullptr) override;
    ZQString messageFilePath() override;
    ZQString lastErrorText() override;
    virtual void fatal(const char16_t* text);

    // Severity to event type: 0 -> 8, 1 -> 4, 2 -> 2, 3 -> 1, anything else -> 0.
    static uint16_t toEventType(uint32_t severity);
    // The text of a system error number, a blank and the number.
    static ZQString errorText(int error);
    // One line of the fatal-error file: "%08d YYYY-MM-DD HH:MM:SS > text\n" in local time.
    static std::string fatalLine(int pid, time_t when, const ZQString& text);
    // Appends one fatal line to the fatal-error file; a file that cannot be opened is skipped.
    static void writeFatalLog(const ZQString& text);
};

// The name of the event source and of the fatal-error file.
inline constexpr char kZQEventSourceName[] = "Quillaro Media Server";
