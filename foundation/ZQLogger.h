#pragma once

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"

#include <cstdint>
#include <map>
#include <vector>

// A receiver of log records: the log name (empty for records that go to every listener), the text and a
// level (a ZQSeverity).
class ZQLogListener : public ZQRefObject {
public:
    virtual void onLog(const ZQString& logName, const char16_t* text, uint16_t level) = 0;
};

using ZQLogListenerPtr = ZQRefPtr<ZQLogListener>;

// The process-wide logger. Reports go to the event log and then, as text, either to every listener (no
// log name) or to the listener registered under the log name ("logs/application/?" when the name has
// none). Listeners always run with the logger lock released, so they may report or register themselves.
class ZQLogger {
public:
    virtual ~ZQLogger();

    // Writes the message to the event log and hands its text on; logName null broadcasts.
    virtual void report(const ZQEventMessage& message, const char16_t* logName = nullptr) = 0;
    // The file that holds the message texts (zqSrvMsg.so in the program's folder).
    virtual ZQString messageFilePath() = 0;
    // The text of the calling thread's last system error (errno) followed by its number.
    virtual ZQString lastErrorText() = 0;

    // Made on first use and never destroyed.
    static ZQLogger* instance();
    // Console mode: every text handed to listeners is also printed to the standard error stream.
    static void setConsoleEcho(uint8_t flag);
    // Drops every listener of the process-wide logger, when it exists.
    static void clearAll();
    // Whether the calling thread holds the logger lock (listeners never run under it).
    static bool lockHeldByCurrentThread();

    // Registers listener under name (an empty reference removes the name); returns the one it replaced.
    ZQLogListenerPtr setLogStream(const ZQString& name, const ZQLogListenerPtr& listener);
    // Appends a listener for records without log name; returns its index, which stays valid.
    int32_t addListener(const ZQLogListenerPtr& listener);
    // Empties the slot at index; other indexes keep their listeners.
    void removeListener(int32_t index);
    void clear();

    // Hands text to the listener registered under logName, else to the one under "logs/application/?".
    void write(const ZQString& logName, const ZQString& text, uint32_t level);
    // Hands text to every listener added with addListener.
    void broadcast(const ZQString& text, uint32_t level);

protected:
    ZQLogger() = default;

private:
    // Guarded by the process-wide logger lock.
    std::map<ZQString, ZQLogListenerPtr> m_logStreams;
    std::vector<ZQLogListenerPtr> m_listeners;
};
