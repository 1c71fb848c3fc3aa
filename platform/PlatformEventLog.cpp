#include "platform/PlatformEventLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

std::mutex g_identMutex;
// Guarded by g_identMutex; openlog keeps the pointer, so the ident lives for the whole process.
std::string* g_ident = nullptr;
bool g_syslogOpen = false;

std::string programName() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int syslogPriority(uint16_t eventType) {
    switch (eventType) {
    case 1:
        return LOG_ERR;
    case 2:
        return LOG_WARNING;
    case 8:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

void writeSyslog(uint16_t eventType, uint16_t category, uint32_t messageId, const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(g_identMutex);
        if (!g_ident) {
            g_ident = new std::string(programName().rfind("QuillaroAdmin", 0) == 0 ? "QuillaroAdmin" : "Quillaro");
        }
        if (!g_syslogOpen) {
            openlog(g_ident->c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
            g_syslogOpen = true;
        }
    }
    syslog(syslogPriority(eventType), "%u 0x%08x %s", static_cast<unsigned>(category), static_cast<unsigned>(messageId),
           text.c_str());
}

} // namespace

void platformSetEventLogIdent(const char* ident) {
    std::lock_guard<std::mutex> guard(g_identMutex);
    if (!g_ident) {
        g_ident = new std::string(ident ? ident : "");
    } else if (!g_syslogOpen) {
        *g_ident = ident ? ident : "";
    }
}

std::string platformEscapeEventText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool platformAppendToFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    bool ok = n == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

bool platformReportEvent(uint16_t eventType, uint16_t category, uint32_t messageId, const std::string& text) {
    std::string escaped = platformEscapeEventText(text);
    const char* file = std::getenv("ZQ_EVENT_LOG");
    if (!file || !*file) {
        writeSyslog(eventType, category, messageId, escaped);
        return true;
    }
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    char head[96];
    std::snprintf(head, sizeof(head), "%s %u %u 0x%08x ", stamp, static_cast<unsigned>(eventType),
                  static_cast<unsigned>(category), static_cast<unsigned>(messageId));
    return platformAppendToFile(file, head + escaped + "\n");
}

std::string platformErrorText(int error) {
    char buf[256];
    buf[0] = 0;
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(error, buf, sizeof(buf));
    std::string number = std::to_string(error);
    if (!text || !*text) {
        return number;
    }
    return std::string(text) + " " + number;
}
