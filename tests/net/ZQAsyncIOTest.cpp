#include "net/ZQAsyncIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/ZQConnection.h"
#include "tests/support/ZQEchoServer.h"
#include "tests/support/ZQSocketTestUtil.h"

using namespace zqtest;

namespace {

ZQXmlElementPtr maxThreadsConfig(const char* value) {
    std::string xml = "<Adaptor><ResourceLimits>";
    if (value)
        xml += std::string("<MaxThreads>") + value + "</MaxThreads>";
    xml += "</ResourceLimits></Adaptor>";
    return ZQXmlElement::parse(ZQString(xml.c_str()));
}

// A bare loopback listener with a deep backlog; the test accepts from it and registers the sockets.
struct Acceptor {
    PlatformSocketHandle listener = platformTcpSocket();
    uint16_t port = 0;
    Acceptor() {
        platformBindListen(listener, loopback(), 0, 4096);
        uint32_t addr;
        uint16_t net;
        platformLocalAddress(listener, addr, net);
        port = platformHtons(net);
    }
    ~Acceptor() { close(); }
    void close() {
        platformCloseSocket(listener);
        listener = kInvalidSocket;
    }
    ZQConnection* acceptOne() {
        uint32_t peer;
        uint16_t peerPort;
        int error;
        PlatformSocketHandle s = platformAccept(listener, -1, peer, peerPort, error);
        if (s == kInvalidSocket)
            return nullptr;
        auto* c = new ZQConnection;
        c->setSocket(s, peer, peerPort);
        return c;
    }
};

// Registers accepted connections with io on a thread of its own while the test connects.
struct RegisterLoop {
    std::thread thread;
    RegisterLoop(Acceptor& a, ZQEchoIO& io, int count, int sendBuffer = 0) {
        thread = std::thread([&a, &io, count, sendBuffer] {
            for (int i = 0; i < count; ++i) {
                ZQConnection* c = a.acceptOne();
                if (!c)
                    return;
                if (sendBuffer)
                    platformSetSendBuffer(c->socket(), sendBuffer);
                io.adoptConnection(c);
                io.registerClient(c);
            }
        });
    }
    ~RegisterLoop() { thread.join(); }
};

} // namespace

TEST(ZQAsyncIO, InitThreadCountsAndMaximum) {
    struct Case {
        int processors;
        const char* maxThreads;
        uint32_t start;
        int32_t max;
    } cases[] = {
        {2, "3", 8, 8},                       // the maximum never stays below the start count
        {2, "0", 8, 100},                     // no usable maximum: the default
        {2, nullptr, 8, 100}, {1, "6", 4, 6}, // at least 4 threads
        {1, "abc", 4, 100},                   // no leading number reads as 0
    };
    for (const Case& c : cases) {
        ZQEchoIO io;
        io.setProcessors(c.processors);
        io.config = maxThreadsConfig(c.maxThreads);
        io.init();
        EXPECT_EQ(io.startThreads(), c.start) << c.maxThreads;
        EXPECT_EQ(io.maxThreads(), c.max) << (c.maxThreads ? c.maxThreads : "absent");
        EXPECT_TRUE(waitFor([&] { return io.liveThreads() == int32_t(c.start); }));
        io.shutdown();
        EXPECT_EQ(io.liveThreads(), 0);
    }
}

namespace {
// An echo server whose input handler can be held, to keep completion threads busy.
class BlockingIO : public ZQEchoIO {
public:
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> blocked{0};

    void onInput(const ZQRefObjectPtr& c, uint32_t bytes) override {
        blocked.fetch_add(1);
        {
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return release; });
        }
        blocked.fetch_sub(1);
        ZQEchoIO::onInput(c, bytes);
    }
    void letGo() {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
    }
};
} // namespace

TEST(ZQAsyncIO, PoolGrowsWhenAllBusyUpToMaximumAndTrimsBack) {
    BlockingIO io;
    io.setProcessors(1);
    io.config = maxThreadsConfig("6");
    io.init();
    ASSERT_TRUE(waitFor([&] { return io.liveThreads() == 4; }));

    Acceptor acceptor;
    std::vector<PlatformSocketHandle> peers;
    {
        RegisterLoop loop(acceptor, io, 8);
        for (int i = 0; i < 8; ++i)
            peers.push_back(connectLoopback(acceptor.port));
    }
    // Each packet with data that finds every thread busy adds one thread, up to the maximum.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(platformSend(peers[i], "x", 1), 1);
        int expectBlocked = i + 1 < 6 ? i + 1 : 6;
        ASSERT_TRUE(waitFor([&] { return io.blocked.load() == expectBlocked; })) << i;
        int expectLive = i + 2 < 6 ? (i + 2 > 4 ? i + 2 : 4) : 6;
        ASSERT_TRUE(waitFor([&] { return io.liveThreads() == expectLive; })) << i << " live " << io.liveThreads();
    }
    EXPECT_EQ(io.liveThreads(), 6);
    io.letGo();
    ASSERT_TRUE(waitFor([&] { return io.stats.bytesEchoed.load() == 8; }));

    io.trimThreads();
    EXPECT_TRUE(waitFor([&] { return io.liveThreads() == 4; }));
    io.disconnectAll();
    for (auto s : peers)
        platformCloseSocket(s);
    io.shutdown();
    EXPECT_EQ(io.liveThreads(), 0);
    EXPECT_TRUE(waitFor([&] { return io.stats.liveClients.load() == 0; }));
}

TEST(ZQAsyncIO, ThousandsOfConnectionsEchoByteExact) {
    platformRaiseFileLimit();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of every connection live in this process.
    const int count = rl.rlim_cur >= 4400 ? 2000 : int(rl.rlim_cur / 2) - 200;
    ASSERT_GE(count, 500);
    const int fdsBefore = openFdCount();

    ZQEchoIO io;
    io.config = maxThreadsConfig("64");
    io.init();
    Acceptor acceptor;
    std::vector<PlatformSocketHandle> peers(count);
    {
        RegisterLoop loop(acceptor, io, count);
        for (int i = 0; i < count; ++i) {
            peers[i] = connectLoopback(acceptor.port);
            ASSERT_NE(peers[i], kInvalidSocket) << i;
        }
    }
    ASSERT_TRUE(waitFor([&] { return io.connections() == uint32_t(count); }));

    // Several rounds, each connection sending a different amount (some larger than one read page).
    const int drivers = 8;
    std::atomic<int> mismatches{0};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (int d = 0; d < drivers; ++d) {
        threads.emplace_back([&, d] {
            for (int round = 0; round < 2; ++round) {
                for (int i = d; i < count; i += drivers) {
                    auto data = pattern(size_t(100 + (i * 37 + round * 1013) % 20000), uint32_t(i * 7 + round));
                    if (!sendAll(peers[i], data)) {
                        mismatches.fetch_add(1);
                        continue;
                    }
                    sent.fetch_add(data.size());
                }
                for (int i = d; i < count; i += drivers) {
                    auto data = pattern(size_t(100 + (i * 37 + round * 1013) % 20000), uint32_t(i * 7 + round));
                    std::vector<char> got;
                    if (!recvAll(peers[i], got, data.size()) || got != data)
                        mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // A peer can read the echo before the write's completion has been counted.
    EXPECT_TRUE(waitFor([&] { return io.stats.bytesEchoed.load() == sent.load(); }));
    EXPECT_EQ(io.stats.bytesEchoed.load(), sent.load());
    EXPECT_EQ(io.bytesRead(), sent.load());
    EXPECT_TRUE(waitFor([&] { return io.bytesWritten() == sent.load(); }));
    EXPECT_EQ(io.bytesWritten(), sent.load());
    EXPECT_EQ(io.stats.maxReadsInFlight.load(), 1);
    EXPECT_EQ(io.stats.shortWrites.load(), 0);

    // Peers leave: every zero-byte read disconnects its client, and everything is freed.
    for (auto s : peers)
        platformCloseSocket(s);
    EXPECT_TRUE(waitFor([&] { return io.stats.liveClients.load() == 0; }));
    EXPECT_EQ(io.disconnects(), uint32_t(count));
    io.shutdown();
    acceptor.close();
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ZQAsyncIO, CloseWithOperationsPendingAbortsAndFreesEverything) {
    const int fdsBefore = openFdCount();
    ZQEchoIO io;
    io.setProcessors(1);
    io.init();
    Acceptor acceptor;
    const int count = 50;
    std::vector<PlatformSocketHandle> peers;
    {
        RegisterLoop loop(acceptor, io, count, 4096);
        for (int i = 0; i < count; ++i)
            peers.push_back(connectLoopback(acceptor.port));
    }
    ASSERT_TRUE(waitFor([&] { return io.connections() == uint32_t(count); }));
    // Half the clients also get a write that cannot finish: their peers send a lot and never read.
    std::vector<char> flood = pattern(1 << 20, 3);
    for (int i = 0; i < count; i += 2) {
        platformSetNonBlocking(peers[i], true);
        long n;
        size_t off = 0;
        while ((n = platformSend(peers[i], flood.data() + off, flood.size() - off)) > 0)
            off += size_t(n);
    }
    ASSERT_TRUE(waitFor([&] { return io.writesPending() == count / 2; }));
    EXPECT_EQ(io.stats.liveClients.load(), count);

    io.disconnectAll();
    EXPECT_TRUE(waitFor([&] { return io.stats.liveClients.load() == 0; }));
    EXPECT_EQ(io.clientCount(), 0u);
    for (auto s : peers)
        platformCloseSocket(s);
    io.shutdown();
    acceptor.close();
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ZQAsyncIO, RegisterRefusesWhatItCannotServe) {
    ZQEchoIO io;
    io.setProcessors(1);
    io.init();
    ZQConnection none;
    EXPECT_FALSE(io.registerClient(&none)); // no socket
    EXPECT_FALSE(io.registerClient(nullptr));

    Acceptor acceptor;
    PlatformSocketHandle peer;
    ZQConnection* c;
    {
        std::thread t([&] { peer = connectLoopback(acceptor.port); });
        c = acceptor.acceptOne();
        t.join();
    }
    // No client attached: joined to the port, but nothing to serve it.
    EXPECT_FALSE(io.registerClient(c));
    delete c;
    platformCloseSocket(peer);
    io.shutdown();
}

TEST(ZQAsyncIO, EscapedExceptionDropsOnlyThatClient) {
    struct ThrowingIO : ZQEchoIO {
        void onInput(const ZQRefObjectPtr& c, uint32_t bytes) override {
            if (bytes > 0 && echo(c)->page[0] == 'T')
                throw std::runtime_error("bad input");
            ZQEchoIO::onInput(c, bytes);
        }
    } io;
    io.setProcessors(1);
    io.init();
    ASSERT_TRUE(waitFor([&] { return io.liveThreads() == 4; }));
    Acceptor acceptor;
    PlatformSocketHandle bad, good;
    {
        RegisterLoop loop(acceptor, io, 2);
        bad = connectLoopback(acceptor.port);
        good = connectLoopback(acceptor.port);
    }
    ASSERT_TRUE(waitFor([&] { return io.connections() == 2; }));
    ASSERT_EQ(platformSend(bad, "T", 1), 1);
    char b;
    EXPECT_EQ(platformRecv(bad, &b, 1), 0); // that client was dropped
    // The thread that caught it ended; the others go on serving.
    EXPECT_TRUE(waitFor([&] { return io.liveThreads() == 3; }));
    std::vector<char> data = pattern(5000, 9), got;
    EXPECT_TRUE(sendAll(good, data) && recvAll(good, got, data.size()) && got == data);
    io.disconnectAll();
    platformCloseSocket(bad);
    platformCloseSocket(good);
    io.shutdown();
    EXPECT_EQ(io.liveThreads(), 0);
    EXPECT_TRUE(waitFor([&] { return io.stats.liveClients.load() == 0; }));
}

TEST(ZQAsyncIO, LastThreadLeavingHandsItsCountToItsReplacement) {
    // A shutdown frees the pool once the count reads zero, so the count of a running pool whose last
    // thread leaves and is replaced must never pass through zero. Samplers on other cores watch for it.
    struct ThrowingIO : ZQEchoIO {
        void onInput(const ZQRefObjectPtr&, uint32_t) override { throw std::runtime_error("bad input"); }
    } io;
    io.setProcessors(1);
    io.init();
    ASSERT_TRUE(waitFor([&] { return io.liveThreads() == 4; }));
    std::atomic<bool> sampling{true};
    std::atomic<bool> sawZero{false};
    std::vector<std::thread> samplers;
    for (int i = 0; i < 3; ++i)
        samplers.emplace_back([&] {
            while (sampling.load(std::memory_order_relaxed))
                if (io.liveThreads() == 0)
                    sawZero = true;
        });
    Acceptor acceptor;
    for (int round = 0; round < 5 && !sawZero.load(); ++round) {
        constexpr int kClients = 200;
        std::vector<PlatformSocketHandle> sockets;
        {
            RegisterLoop loop(acceptor, io, kClients);
            for (int i = 0; i < kClients; ++i)
                sockets.push_back(connectLoopback(acceptor.port));
        }
        for (PlatformSocketHandle s : sockets) {
            char b;
            ASSERT_EQ(platformSend(s, "T", 1), 1);
            EXPECT_EQ(platformRecv(s, &b, 1), 0); // dropped by the thread that left
            platformCloseSocket(s);
        }
    }
    EXPECT_TRUE(waitFor([&] { return io.liveThreads() == 1; }));
    sampling = false;
    for (std::thread& t : samplers)
        t.join();
    EXPECT_FALSE(sawZero.load());
    io.disconnectAll();
    io.shutdown();
    EXPECT_EQ(io.liveThreads(), 0);
}
