#include "foundation/ZQEventLog.h"
#include "foundation/ZQEventMessage.h"

#include "ZQMessageIds.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/foundation/TestSupport.h"

namespace {

std::string u8(const ZQString& s) {
    ZQMBString mb = s.toUtf8();
    return std::string(mb.c_str(), static_cast<size_t>(mb.length()));
}

using foundationtest::readAll;

struct Record {
    std::string name;
    std::string text;
    uint16_t level;
};

class RecordingListener : public ZQLogListener {
public:
    void onLog(const ZQString& logName, const char16_t* text, uint16_t level) override {
        records.push_back({u8(logName), u8(ZQString(text)), level});
    }
    std::vector<Record> records;
};

// Captures what the logger writes to the standard error stream.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = dup(2);
        dup2(fileno(m_file), 2);
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        std::string out;
        std::rewind(m_file);
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), m_file)) > 0) {
            out.append(buf, n);
        }
        std::fclose(m_file);
        return out;
    }

private:
    FILE* m_file;
    int m_saved;
};

// True when text starts with a time stamp in the given shape, where '9' stands for any digit.
bool hasStamp(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

class ZQLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ZQLogger::clearAll(); }
    void TearDown() override {
        ZQLogger::clearAll();
        ZQLogger::setConsoleEcho(0);
    }
    ZQLogger* logger = ZQLogger::instance();
};

} // namespace

TEST_F(ZQLoggerTest, SeverityMapsToEventType) {
    const std::pair<uint32_t, uint16_t> table[] = {{0, 8}, {1, 4}, {2, 2}, {3, 1}, {7, 0}};
    for (auto [severity, type] : table) {
        EXPECT_EQ(ZQEventLog::toEventType(severity), type) << severity;
    }
    EXPECT_EQ(ZQErrorMessage(ZQ_CAT_SERVER, 0xc0000455u).severity(), 3u);
    EXPECT_EQ(ZQWarningMessage(ZQ_CAT_SERVER, 0x8000040du).severity(), 2u);
    EXPECT_EQ(ZQInfoMessage(ZQ_CAT_SERVER, 0x400003f3u).severity(), 1u);
    ZQEventMessage four(3, 263, 0xc00003f5u, ZQString("a"), ZQString("b"), ZQString("c"), ZQString("d"));
    EXPECT_EQ(four.inserts().size(), 4u);
    EXPECT_EQ(u8(four.getText()), "Failed to create listener for adaptor a, IP b, port c: d.");
}

TEST_F(ZQLoggerTest, NamedLogsFallBackAndListenersKeepTheirIndexes) {
    ZQRefPtr<RecordingListener> named(new RecordingListener), fallback(new RecordingListener);
    ZQRefPtr<RecordingListener> first(new RecordingListener), second(new RecordingListener);

    logger->write(ZQString("rtmp://a/app/_definst_"), ZQString("lost"), 1);
    EXPECT_TRUE(named->records.empty());

    EXPECT_FALSE(logger->setLogStream(ZQString("rtmp://a/app/_definst_"), named));
    EXPECT_FALSE(logger->setLogStream(ZQString("logs/application/?"), fallback));
    logger->write(ZQString("rtmp://a/app/_definst_"), ZQString("mine"), 2);
    logger->write(ZQString("rtmp://a/other/_definst_"), ZQString("other"), 3);
    ASSERT_EQ(named->records.size(), 1u);
    EXPECT_EQ(named->records[0].text, "mine");
    EXPECT_EQ(named->records[0].level, 2);
    ASSERT_EQ(fallback->records.size(), 1u);
    EXPECT_EQ(fallback->records[0].name,
              "rtmp://a/other/_definst_"); // the name asked for, not the fallback
    EXPECT_EQ(fallback->records[0].level, 3);

    ZQLogListenerPtr removed = logger->setLogStream(ZQString("rtmp://a/app/_definst_"), ZQLogListenerPtr());
    EXPECT_EQ(removed.get(), named.get());
    logger->write(ZQString("rtmp://a/app/_definst_"), ZQString("again"), 1);
    EXPECT_EQ(named->records.size(), 1u);
    EXPECT_EQ(fallback->records.size(), 2u);

    EXPECT_EQ(logger->addListener(first), 0);
    EXPECT_EQ(logger->addListener(second), 1);
    logger->removeListener(0);
    logger->removeListener(7);
    logger->broadcast(ZQString("all"), 1);
    EXPECT_TRUE(first->records.empty());
    ASSERT_EQ(second->records.size(), 1u);
    EXPECT_EQ(second->records[0].name, "");
    EXPECT_EQ(logger->addListener(first), 2);
}

TEST_F(ZQLoggerTest, ListenersRunWithoutTheLoggerLock) {
    // A listener that reports, and one that registers from another thread while it runs.
    class Reentrant : public ZQLogListener {
    public:
        void onLog(const ZQString&, const char16_t* text, uint16_t) override {
            underLock = underLock || ZQLogger::lockHeldByCurrentThread();
            if (u8(ZQString(text)) == "outer") {
                ZQLogger::instance()->broadcast(ZQString("inner"), 1);
                auto other = std::async(std::launch::async, [] {
                    return ZQLogger::instance()->setLogStream(ZQString("x"), ZQLogListenerPtr());
                });
                finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            }
            ++calls;
        }
        int calls = 0;
        bool finished = false;
        bool underLock = false;
    };
    ZQRefPtr<Reentrant> listener(new Reentrant);
    logger->addListener(listener);
    logger->broadcast(ZQString("outer"), 1);
    EXPECT_EQ(listener->calls, 2);
    EXPECT_TRUE(listener->finished);
    EXPECT_FALSE(listener->underLock);

    ZQRefPtr<Reentrant> named(new Reentrant);
    logger->setLogStream(ZQString("named"), named);
    logger->write(ZQString("named"), ZQString("outer"), 1);
    EXPECT_TRUE(named->finished);
    EXPECT_FALSE(named->underLock);
}

TEST_F(ZQLoggerTest, ConsoleEcho) {
    ZQLogger::setConsoleEcho(1);
    StderrCapture capture;
    logger->broadcast(ZQString(), 1);
    logger->write(ZQString("none"), ZQString(), 1);
    logger->broadcast(ZQString("100% done"), 1);
    std::string out = capture.finish();
    EXPECT_EQ(out, "\n100% done\n");
}

TEST_F(ZQLoggerTest, ReportsGoToTheEventLogFileAsOneLineEach) {
    char templ[] = "/tmp/ql-eventlog-XXXXXX";
    int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ZQ_EVENT_LOG", templ, 1);
    ZQRefPtr<RecordingListener> listener(new RecordingListener);
    logger->addListener(listener);

    logger->report(ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_ADMIN_LOGIN_FAILED, ZQString("eve\r\nforged")));
    logger->report(ZQInfoMessage(ZQ_CAT_SERVER, ZQ_MSG_SERVER_STARTING));
    logger->report(ZQWarningMessage(ZQ_CAT_ADAPTOR, 0x8000040du), u"rtmp://nobody");
    unsetenv("ZQ_EVENT_LOG");
    std::string log = readAll(templ);
    unlink(templ);

    std::vector<std::string> lines;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) {
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 3u) << log;
    const char* shape = "9999-99-99T99:99:99Z ";
    const char* rest[] = {
        "1 267 0xc0000418 Administrator login failed for user eve\\r\\nforged.",
        "4 258 0x400003f3 Server starting...",
        "2 263 0x8000040d No adaptors defined.",
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(hasStamp(lines[i], shape)) << lines[i];
        EXPECT_EQ(lines[i].substr(21), rest[i]);
    }
    EXPECT_EQ(log.back(), '\n');

    // Listeners get the severity and the raw text; a named report reaches no broadcast listener.
    ASSERT_EQ(listener->records.size(), 2u);
    EXPECT_EQ(listener->records[0].text, "Administrator login failed for user eve\r\nforged.");
    EXPECT_EQ(listener->records[0].level, 3);
    EXPECT_EQ(listener->records[1].level, 1);
}

TEST_F(ZQLoggerTest, FatalTextsAndErrors) {
    std::string line = ZQEventLog::fatalLine(1234, time(nullptr), ZQString("it broke"));
    EXPECT_TRUE(hasStamp(line, "00001234 9999-99-99 99:99:99 > ")) << line;
    EXPECT_EQ(line.substr(31), "it broke\n");

    char templ[] = "/tmp/ql-fatal-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(templ), 0);
    ZQRefPtr<RecordingListener> listener(new RecordingListener);
    logger->addListener(listener);
    StderrCapture capture;
    static_cast<ZQEventLog*>(logger)->fatal(u"first");
    static_cast<ZQEventLog*>(logger)->fatal(u"second");
    std::string err = capture.finish();
    std::string file = readAll("Quillaro Media Server.log");
    unlink("Quillaro Media Server.log");
    EXPECT_EQ(chdir(cwd), 0);
    rmdir(templ);

    EXPECT_EQ(err, "firstsecond");
    ASSERT_EQ(file.size(), 31u + 6 + 31 + 7) << file;
    EXPECT_TRUE(hasStamp(file, "99999999 9999-99-99 99:99:99 > first\n")) << file;
    EXPECT_TRUE(hasStamp(file.substr(37), "99999999 9999-99-99 99:99:99 > second\n")) << file;
    ASSERT_EQ(listener->records.size(), 2u);
    EXPECT_EQ(listener->records[1].level, 3);

    int fd = open("/nonexistent/file", O_RDONLY);
    ZQString error = logger->lastErrorText();
    ASSERT_LT(fd, 0);
    EXPECT_EQ(u8(error), "No such file or directory 2");
}

TEST_F(ZQLoggerTest, OneLoggerForAllThreads) {
    std::vector<std::future<ZQLogger*>> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(std::async(std::launch::async, [] { return ZQLogger::instance(); }));
    }
    for (auto& f : seen) {
        EXPECT_EQ(f.get(), logger);
    }
    char* folder = realpath(QL_BIN_DIR, nullptr);
    ASSERT_TRUE(folder);
    EXPECT_EQ(u8(logger->messageFilePath()), std::string(folder) + "/zqSrvMsg.so");
    free(folder);
}
