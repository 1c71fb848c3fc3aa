#pragma once

// Helpers of the client tests: a manual clock, a manual scheduler, a client whose socket writes are
// captured, and readers of what it wrote.

#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQConnection.h"
#include "server/ZQClient.h"
#include "tests/support/RtmpTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace clienttest {

using qltest::RtmpChunkReader;
using qltest::RtmpMessage;

inline std::atomic<uint64_t> g_tick{1000000};
inline uint64_t manualTick() {
    return g_tick.load();
}

// Holds the 31-bit tick still while it lives; advance moves it.
struct ManualClock {
    ManualClock() { setTickSourceForTest(&manualTick); }
    ~ManualClock() { setTickSourceForTest(nullptr); }
    void advance(uint64_t ms) { g_tick += ms; }
};

// Records every scheduled call; the test decides when they run.
class ManualScheduler : public ZQClientScheduler {
public:
    struct Call {
        ZQJobFunction function;
        uintptr_t a1, a2;
        int32_t delay;
    };
    ManualScheduler() { ZQClient::setScheduler(this); }
    ~ManualScheduler() override {
        runAll();
        ZQClient::setScheduler(nullptr);
    }
    int64_t schedule(ZQJobFunction f, uintptr_t a1, uintptr_t a2, int32_t delay) override {
        if (refuse)
            return -1;
        if (delay == 0) {
            posted.push_back({f, a1, a2, 0});
            return -2;
        }
        timed[nextId] = {f, a1, a2, delay};
        return nextId++;
    }
    bool cancelJob(int64_t id) override {
        ++cancels;
        return timed.erase(id) != 0;
    }
    // Runs the calls posted for at once, and those they post, in order.
    void runPosted(int limit = 1000) {
        for (int i = 0; i < limit && !posted.empty(); ++i) {
            Call c = posted.front();
            posted.erase(posted.begin());
            c.function(c.a1, c.a2);
        }
    }
    // Fires the timed calls (as if their time had come), then the posted ones.
    void runAll(int rounds = 100) {
        for (int i = 0; i < rounds && (!posted.empty() || !timed.empty()); ++i) {
            runPosted();
            if (!timed.empty()) {
                Call c = timed.begin()->second;
                timed.erase(timed.begin());
                c.function(c.a1, c.a2);
            }
        }
    }
    std::optional<int32_t> timedDelay() const {
        if (timed.empty())
            return std::nullopt;
        return timed.begin()->second.delay;
    }
    std::vector<Call> posted;
    std::map<int64_t, Call> timed;
    int64_t nextId = 1;
    int cancels = 0;
    bool refuse = false;
};

// A client over a connection without socket whose writes land in a vector.
class TestClient : public ZQClient {
public:
    TestClient() : ZQClient(new ZQConnection) {}
    explicit TestClient(std::nullptr_t) : ZQClient(nullptr) {}
    std::vector<std::vector<uint8_t>> writesPosted;
    bool failWrites = false;

protected:
    bool postWrite(const uint8_t* bytes, uint32_t n) override {
        if (failWrites)
            return false;
        writesPosted.emplace_back(bytes, bytes + n);
        return true;
    }
    bool postRead(uint8_t*, uint32_t n) override {
        lastReadSize = n;
        return true;
    }

public:
    uint32_t lastReadSize = 0;
};

using TestClientPtr = ZQRefPtr<TestClient>;

// Drives the writer through the server side of the handshake and drops its bytes, so later writes are
// chunks.
inline void completeHandshake(TestClient& client, ManualScheduler& scheduler) {
    uint8_t block[1536] = {};
    client.chunkStream().setHandshakeVersion(3);
    client.chunkStream().storePeerBlock(block, 0);
    client.setState(ZQClient::kAccepted);
    size_t handshake = 0;
    for (int i = 0; i < 10 && handshake < 3073; ++i) {
        client.scheduleFlush(0);
        scheduler.runPosted();
        for (auto& w : client.writesPosted)
            handshake += w.size();
        client.writesPosted.clear();
        client.onWriteDone();
        scheduler.runPosted();
    }
    ASSERT_EQ(handshake, 3073u);
    ASSERT_TRUE(client.chunkStream().handshakeDone());
}

// The messages in the bytes the client wrote since the last call.
class OutputReader {
public:
    std::vector<RtmpMessage> take(TestClient& client) {
        for (auto& w : client.writesPosted)
            reader.feed(w.data(), w.size());
        client.writesPosted.clear();
        std::vector<RtmpMessage> out;
        RtmpMessage m;
        while (reader.next(m) == RtmpChunkReader::Status::Message)
            out.push_back(m);
        return out;
    }
    RtmpChunkReader reader;
};

// The messages without the "stream begin" events a play queue sends as it starts: tests of what the client
// writes for other reasons look past them.
inline std::vector<RtmpMessage> withoutStreamBegin(std::vector<RtmpMessage> messages) {
    std::erase_if(messages, [](const RtmpMessage& m) {
        return m.type == ZQMsgUserControl && m.body.size() == 6 && m.body[0] == 0 && m.body[1] == 0;
    });
    return messages;
}

inline ZQMsgPtr makeMessage(uint8_t type, uint32_t streamId, const std::vector<uint8_t>& body) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(type);
    m->setStreamId(streamId);
    m->setTimestamp(0);
    m->resize(0);
    m->append(body.data(), uint32_t(body.size()));
    m->setLength(uint32_t(body.size()));
    return m;
}

inline void useBuiltMessages() {
    setMessageLibraryFolder(ZQString(QL_BIN_DIR));
}

// A test client made on the test's clock and scheduler, let go when the test ends.
class QueueingClientTest : public ::testing::Test {
protected:
    void makeClient() { client = new TestClient; }
    void TearDown() override {
        client->disconnect();
        scheduler.runAll();
        client = nullptr;
    }
    ManualClock clock;
    ManualScheduler scheduler;
    TestClientPtr client;
};

} // namespace clienttest

namespace clienttest {

// Sends the event-log reports of the test to a file of its own and reads them back.
class EventLogCapture {
public:
    EventLogCapture() {
        char pattern[] = "/tmp/ql-events-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        path_ = pattern;
        setenv("ZQ_EVENT_LOG", path_.c_str(), 1);
    }
    ~EventLogCapture() {
        unsetenv("ZQ_EVENT_LOG");
        unlink(path_.c_str());
    }
    std::string text() const {
        std::string out;
        if (FILE* f = fopen(path_.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
            fclose(f);
        }
        return out;
    }
    // How many lines name the message id (in hex, either case).
    int count(uint32_t id) const {
        char lower[16], upper[16];
        snprintf(lower, sizeof lower, "%08x", id);
        snprintf(upper, sizeof upper, "%08X", id);
        std::string all = text();
        int n = 0;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(start, end - start);
            if (line.find(lower) != std::string::npos || line.find(upper) != std::string::npos)
                ++n;
            start = end + 1;
        }
        return n;
    }

private:
    std::string path_;
};

} // namespace clienttest
