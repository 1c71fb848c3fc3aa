#include "foundation/ZQLogger.h"

#include "foundation/ZQCharset.h"
#include "foundation/ZQEventLog.h"
#include "foundation/ZQLock.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

// The logger lock: guards the creation of the singleton, the map of named log streams and the listener vector. It is
// taken before nothing else and never held while a listener runs.
ZQLock& loggerLock() {
    static ZQLock* lock = new ZQLock;
    return *lock;
}

std::atomic<ZQLogger*> g_logger{nullptr};
std::atomic<uint8_t> g_consoleEcho{0};

const char16_t kApplicationFallback[] = u"logs/application/?";

// Echo as UTF-8 with its line end in one write, so lines of concurrent reports do not mix. The line is
// converted straight into its own buffer: a pooled string would intern every short line, each one new.
void echo(const ZQString& text) {
    std::string line = utf16ToUtf8(text.c_str());
    line += '\n';
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

} // namespace

ZQLogger::~ZQLogger() = default;

ZQLogger* ZQLogger::instance() {
    ZQLogger* logger = g_logger.load(std::memory_order_acquire);
    if (logger) {
        return logger;
    }
    ZQLockGuard guard(loggerLock());
    logger = g_logger.load(std::memory_order_relaxed);
    if (!logger) {
        logger = new ZQEventLog;
        g_logger.store(logger, std::memory_order_release);
    }
    return logger;
}

bool ZQLogger::lockHeldByCurrentThread() {
    return loggerLock().heldByCurrentThread();
}

void ZQLogger::setConsoleEcho(uint8_t flag) {
    g_consoleEcho.store(flag);
}

void ZQLogger::clearAll() {
    ZQLogger* logger = g_logger.load(std::memory_order_acquire);
    if (logger) {
        logger->clear();
    }
}

ZQLogListenerPtr ZQLogger::setLogStream(const ZQString& name, const ZQLogListenerPtr& listener) {
    ZQLogListenerPtr previous;
    {
        ZQLockGuard guard(loggerLock());
        auto it = m_logStreams.find(name);
        if (it != m_logStreams.end()) {
            previous = it->second;
            if (!listener) {
                m_logStreams.erase(it);
            } else {
                it->second = listener;
            }
        } else if (listener) {
            m_logStreams.emplace(name, listener);
        }
    }
    return previous;
}

int32_t ZQLogger::addListener(const ZQLogListenerPtr& listener) {
    ZQLockGuard guard(loggerLock());
    m_listeners.push_back(listener);
    return static_cast<int32_t>(m_listeners.size()) - 1;
}

void ZQLogger::removeListener(int32_t index) {
    ZQLogListenerPtr dropped;
    ZQLockGuard guard(loggerLock());
    if (index >= 0 && static_cast<size_t>(index) < m_listeners.size()) {
        dropped = std::move(m_listeners[static_cast<size_t>(index)]);
        m_listeners[static_cast<size_t>(index)] = ZQLogListenerPtr();
    }
}

void ZQLogger::clear() {
    std::map<ZQString, ZQLogListenerPtr> streams;
    std::vector<ZQLogListenerPtr> listeners;
    {
        ZQLockGuard guard(loggerLock());
        streams.swap(m_logStreams);
        listeners.swap(m_listeners);
    }
    // The listeners are released here, outside the lock, in case a destructor reports.
}

void ZQLogger::write(const ZQString& logName, const ZQString& text, uint32_t level) {
    ZQLogListenerPtr listener;
    {
        ZQLockGuard guard(loggerLock());
        auto it = m_logStreams.find(logName);
        if (it == m_logStreams.end()) {
            it = m_logStreams.find(ZQString(kApplicationFallback));
        }
        if (it != m_logStreams.end()) {
            listener = it->second;
        }
    }
    if (listener) {
        listener->onLog(logName, text.c_str(), static_cast<uint16_t>(level));
    }
    if (g_consoleEcho.load()) {
        echo(text);
    }
}

void ZQLogger::broadcast(const ZQString& text, uint32_t level) {
    std::vector<ZQLogListenerPtr> listeners;
    {
        ZQLockGuard guard(loggerLock());
        listeners = m_listeners;
    }
    ZQString noName;
    for (const ZQLogListenerPtr& listener : listeners) {
        if (listener) {
            listener->onLog(noName, text.c_str(), static_cast<uint16_t>(level));
        }
    }
    if (g_consoleEcho.load() && !text.isEmpty()) {
        echo(text);
    }
}
