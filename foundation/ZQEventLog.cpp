#include "foundation/ZQEventLog.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQStdText.h"
#include "platform/PlatformEventLog.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using zqtext::utf8Of;

// Registration of an event source has no counterpart here: the sink needs none. The constructor must not report, or the
// first ZQLogger::instance would re-enter itself.
ZQEventLog::ZQEventLog() = default;

uint16_t ZQEventLog::toEventType(uint32_t severity) {
    switch (severity) {
    case 0:
        return 8;
    case 1:
        return 4;
    case 2:
        return 2;
    case 3:
        return 1;
    default:
        return 0;
    }
}

void ZQEventLog::report(const ZQEventMessage& message, const char16_t* logName) {
    ZQString text = message.getText();
    std::string entry = utf8Of(text);
    if (entry.empty()) {
        // Without the message library the entry would say nothing; its inserts still tell what happened.
        for (const ZQString& insert : message.inserts()) {
            if (!entry.empty()) {
                entry += "; ";
            }
            entry += utf8Of(insert);
        }
    }
    platformReportEvent(toEventType(message.severity()), static_cast<uint16_t>(message.category()), message.messageId(),
                        entry);
    if (logName) {
        write(ZQString(logName), text, message.severity());
    } else {
        broadcast(text, message.severity());
    }
}

ZQString ZQEventLog::messageFilePath() {
    return getMessageLibraryPath();
}

ZQString ZQEventLog::errorText(int error) {
    return ZQString(platformErrorText(error).c_str());
}

ZQString ZQEventLog::lastErrorText() {
    return errorText(errno);
}

std::string ZQEventLog::fatalLine(int pid, time_t when, const ZQString& text) {
    struct tm local;
    localtime_r(&when, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S >", &local);
    char head[96];
    std::snprintf(head, sizeof(head), "%8.8d %s ", pid, stamp);
    return head + utf8Of(text) + "\n";
}

void ZQEventLog::writeFatalLog(const ZQString& text) {
    platformAppendToFile(std::string("./") + kZQEventSourceName + ".log",
                         fatalLine(static_cast<int>(getpid()), time(nullptr), text));
}

void ZQEventLog::fatal(const char16_t* text) {
    ZQString t(text);
    std::string bytes = utf8Of(t);
    if (!bytes.empty()) {
        ssize_t ignored = ::write(2, bytes.data(), bytes.size());
        (void)ignored;
    }
    writeFatalLog(t);
    broadcast(t, ZQSeverityError);
}
