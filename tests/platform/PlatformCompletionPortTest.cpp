#include "platform/PlatformCompletionPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected loopback pair: the server end is returned in `accepted`.
PlatformSocketHandle connectedPair(PlatformSocketHandle& accepted) {
    PlatformSocketHandle listener = platformTcpSocket();
    EXPECT_TRUE(platformBindListen(listener, htonl(INADDR_LOOPBACK), 0, 4));
    uint32_t addr;
    uint16_t port;
    EXPECT_TRUE(platformLocalAddress(listener, addr, port));
    PlatformSocketHandle client = platformTcpSocket();
    EXPECT_EQ(platformConnect(client, addr, port, 5000, -1), 0);
    uint32_t peer;
    uint16_t peerPort;
    int error;
    accepted = platformAccept(listener, -1, peer, peerPort, error);
    EXPECT_GE(accepted, 0);
    platformCloseSocket(listener);
    return client;
}

// A port of one thread with the server end of a connected loopback pair joined to it.
struct JoinedPair {
    PlatformPortPtr port = PlatformCompletionPort::create(1);
    PlatformSocketHandle server = kInvalidSocket;
    PlatformSocketHandle client = connectedPair(server);
    JoinedPair() { EXPECT_TRUE(port && port->associate(server, 7)); }
};

struct Completion {
    bool ok;
    uint32_t bytes;
    PlatformOverlapped* ov;
    int error;
};

Completion next(PlatformCompletionPort& port) {
    Completion c{};
    uintptr_t key = 0;
    c.ok = port.dequeue(c.bytes, key, c.ov, c.error, 10000);
    return c;
}

} // namespace

TEST(PlatformCompletionPort, LargeWriteCompletesOnceWithEveryByte) {
    auto port = PlatformCompletionPort::create(2);
    ASSERT_TRUE(port);
    PlatformSocketHandle server;
    PlatformSocketHandle client = connectedPair(server);
    platformSetSendBuffer(client, 4096);
    ASSERT_TRUE(port->associate(client, 1));

    std::vector<char> data(1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + (i >> 12));
    PlatformOverlapped ov;
    ASSERT_EQ(platformSendAsync(client, PlatformBuffer{uint32_t(data.size()), data.data()}, &ov), 0);

    std::vector<char> got;
    std::thread reader([&] {
        char buf[65536];
        long n;
        while (got.size() < data.size() && (n = platformRecv(server, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    Completion c = next(*port);
    reader.join();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.ov, &ov);
    EXPECT_EQ(c.bytes, data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(port->queuedPackets(), 0u);

    // A send of nothing completes at once.
    PlatformOverlapped empty;
    ASSERT_EQ(platformSendAsync(client, PlatformBuffer{0, data.data()}, &empty), 0);
    c = next(*port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.ov, &empty);
    EXPECT_EQ(c.bytes, 0u);

    platformCloseSocket(client);
    platformCloseSocket(server);
    port->close();
}

TEST(PlatformCompletionPort, ReadsDataThenEndOfStream) {
    JoinedPair joined;
    ASSERT_TRUE(joined.port);
    auto& [port, server, client] = joined;

    char buf[16];
    PlatformOverlapped ov;
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    // Only one read at a time.
    PlatformOverlapped second;
    EXPECT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &second), kErrWsaInProgress);
    ASSERT_EQ(platformSend(client, "hello", 5), 5);
    Completion c = next(*port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    platformCloseSocket(client);
    c = next(*port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 0u);

    platformCloseSocket(server);
    // A closed socket refuses new operations at once.
    EXPECT_NE(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    port->close();
}

// A receive that comes back short waits for new data before it asks the socket again; the end of the
// stream, which brings no new edge once the data before it was read, must still be seen.
TEST(PlatformCompletionPort, ShortReadsStillSeeLaterDataAndTheEnd) {
    JoinedPair joined;
    ASSERT_TRUE(joined.port);
    auto& [port, server, client] = joined;
    char buf[16];
    PlatformOverlapped ov;

    ASSERT_EQ(platformSend(client, "ab", 2), 2);
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    Completion c = next(*port);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(std::string(buf, c.bytes), "ab");
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    ASSERT_EQ(platformSend(client, "cd", 2), 2);
    c = next(*port);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(std::string(buf, c.bytes), "cd");

    // Data and the end arrive together, before the next receive is posted.
    ASSERT_EQ(platformSend(client, "ef", 2), 2);
    platformCloseSocket(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets the reactor see both first
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    c = next(*port);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(std::string(buf, c.bytes), "ef");
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    c = next(*port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.ov, &ov);

    platformCloseSocket(server);
    port->close();
}

// A gathering socket's receive takes the pieces that come close together as one completion, and still
// completes with what it has when its time is up, when its buffer is full or when the peer leaves.
TEST(PlatformCompletionPort, GatheredReceivesJoinPiecesAndStillCompleteWithWhatTheyHave) {
    JoinedPair joined;
    ASSERT_TRUE(joined.port);
    auto& [port, server, client] = joined;
    ASSERT_TRUE(platformSetNoDelay(client));
    EXPECT_FALSE(platformSetReceiveGather(client, 10)); // not joined to a port
    ASSERT_TRUE(platformSetReceiveGather(server, PlatformCompletionPort::kMaxReceiveGatherMs));
    char buf[8];
    PlatformOverlapped ov;
    auto receive = [&] {
        EXPECT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
        Completion c = next(*port);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.ov, &ov);
        return std::string(buf, c.bytes);
    };
    // Two pieces 5 ms apart, sent while a receive waits; close: the peer leaves after them.
    auto receiveTwoPieces = [&](const std::string& first, const std::string& second, bool close) {
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            platformSend(client, first.data(), int(first.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (close)
                platformCloseSocket(client);
            else
                platformSend(client, second.data(), int(second.size()));
        });
        std::string got = receive();
        sender.join();
        return got;
    };

    // Pieces within the gathering time: one completion, at the time's end.
    EXPECT_EQ(receiveTwoPieces("ab", "cd", false), "abcd");
    // A full buffer completes at once, and what is left waits in the socket for the next receive.
    EXPECT_EQ(receiveTwoPieces("efgh", "ijklmn", false), "efghijkl");
    EXPECT_EQ(receive(), "mn");
    // While a receive is held its bytes wait in the socket, taken by one read at the end.
    EXPECT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    ASSERT_EQ(platformSend(client, "qr", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int waiting = 0;
    ASSERT_EQ(ioctl(server, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 2);
    Completion held = next(*port);
    EXPECT_EQ(std::string(buf, held.bytes), "qr");
    // The peer leaves while a receive is held: its bytes, then the end of the stream.
    EXPECT_EQ(receiveTwoPieces("op", "", true), "op");
    EXPECT_EQ(receive(), "");

    platformCloseSocket(server);
    port->close();
}

// Closing a socket whose receive is held aborts it; the held receive's due time then finds it gone.
TEST(PlatformCompletionPort, ClosingASocketWithAHeldReceiveAbortsIt) {
    JoinedPair joined;
    ASSERT_TRUE(joined.port);
    auto& [port, server, client] = joined;
    ASSERT_TRUE(platformSetReceiveGather(server, 50));
    char buf[8];
    PlatformOverlapped ov;
    ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    ASSERT_EQ(platformSend(client, "ab", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the reactor takes the bytes and holds them
    platformCloseSocket(server);
    Completion c = next(*port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.ov, &ov);
    EXPECT_EQ(c.error, kErrOperationAborted);
    std::this_thread::sleep_for(std::chrono::milliseconds(80)); // past the due time
    uint32_t bytes;
    uintptr_t key;
    PlatformOverlapped* none;
    int error;
    EXPECT_FALSE(port->dequeue(bytes, key, none, error, 0));
    EXPECT_EQ(error, kErrWaitTimeout);
    platformCloseSocket(client);
    port->close();
}

// A receive that finds data at once, started by a thread that keeps its own completions, is taken by that
// thread's next dequeue without passing through the queue; never twice in a row ahead of what waits there.
TEST(PlatformCompletionPort, AThreadKeepsTheCompletionItsReceiveFoundAtOnceButNotTwiceInARow) {
    JoinedPair joined;
    ASSERT_TRUE(joined.port);
    auto& [port, server, client] = joined;
    char buf[4];
    PlatformOverlapped ov;
    ASSERT_EQ(platformSend(client, "abcdefghijkl", 12), 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the bytes are there before each receive
    auto keptReceive = [&] {
        PlatformCompletionPort::KeepOwnCompletion keep(*port);
        ASSERT_EQ(platformRecvAsync(server, PlatformBuffer{sizeof buf, buf}, &ov), 0);
    };
    uint32_t bytes;
    uintptr_t key;
    PlatformOverlapped* got;
    int error;

    keptReceive();
    EXPECT_EQ(port->queuedPackets(), 0u);
    ASSERT_TRUE(port->dequeue(bytes, key, got, error, 0));
    EXPECT_EQ(got, &ov);
    EXPECT_EQ(std::string(buf, bytes), "abcd");

    // The next kept completion goes behind the packet that was waiting.
    PlatformOverlapped waiting;
    ASSERT_TRUE(port->post(0, 9, &waiting));
    keptReceive();
    ASSERT_TRUE(port->dequeue(bytes, key, got, error, 0));
    EXPECT_EQ(got, &waiting);
    ASSERT_TRUE(port->dequeue(bytes, key, got, error, 0));
    EXPECT_EQ(got, &ov);
    EXPECT_EQ(std::string(buf, bytes), "efgh");

    // A thread that stops dequeuing gives its kept completion back to the queue.
    keptReceive();
    EXPECT_EQ(port->queuedPackets(), 0u);
    port->releaseKept();
    EXPECT_EQ(port->queuedPackets(), 1u);
    Completion c;
    std::thread other([&] { c = next(*port); });
    other.join();
    EXPECT_EQ(c.ov, &ov);
    EXPECT_EQ(std::string(buf, c.bytes), "ijkl");

    platformCloseSocket(client);
    platformCloseSocket(server);
    port->close();
}

TEST(PlatformCompletionPort, CloseAbortsPendingOperations) {
    auto port = PlatformCompletionPort::create(1);
    ASSERT_TRUE(port);
    PlatformSocketHandle server;
    PlatformSocketHandle client = connectedPair(server);
    platformSetSendBuffer(client, 4096);
    ASSERT_TRUE(port->associate(client, 1));

    char readBuf[64];
    PlatformOverlapped readOv;
    ASSERT_EQ(platformRecvAsync(client, PlatformBuffer{sizeof readBuf, readBuf}, &readOv), 0);
    std::vector<char> big(8 * 1024 * 1024, 'x');
    PlatformOverlapped writeOv;
    ASSERT_EQ(platformSendAsync(client, PlatformBuffer{uint32_t(big.size()), big.data()}, &writeOv), 0);
    EXPECT_EQ(port->queuedPackets(), 0u); // the peer reads nothing, so neither can complete

    platformCloseSocket(client);
    Completion a = next(*port);
    Completion b = next(*port);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(a.error, kErrOperationAborted);
    EXPECT_EQ(b.error, kErrOperationAborted);
    EXPECT_EQ(a.ov, &readOv);
    EXPECT_EQ(b.ov, &writeOv);
    EXPECT_FALSE(platformIsAssociated(client));
    platformCloseSocket(server);
    port->close();
}

TEST(PlatformCompletionPort, DequeueTimesOutAndFailsOnceClosed) {
    auto port = PlatformCompletionPort::create(1);
    ASSERT_TRUE(port);
    uint32_t bytes;
    uintptr_t key;
    PlatformOverlapped* ov;
    int error;
    EXPECT_FALSE(port->dequeue(bytes, key, ov, error, 10));
    EXPECT_EQ(error, kErrWaitTimeout);
    EXPECT_EQ(ov, nullptr);

    ASSERT_TRUE(port->post(0, 2, nullptr));
    EXPECT_TRUE(port->dequeue(bytes, key, ov, error, 1000));
    EXPECT_EQ(key, 2u);

    std::thread waiter([&] {
        uint32_t b;
        uintptr_t k;
        PlatformOverlapped* o;
        int e = 0;
        EXPECT_FALSE(port->dequeue(b, k, o, e));
        EXPECT_EQ(e, kErrAbandonedWait);
    });
    port->close();
    waiter.join();
    EXPECT_FALSE(port->post(0, 2, nullptr));
}

TEST(PlatformCompletionPort, EveryPacketReachesExactlyOneThreadAlsoWhenWaitsTimeOut) {
    auto port = PlatformCompletionPort::create(4);
    ASSERT_TRUE(port);
    constexpr uintptr_t kPackets = 20000;
    std::vector<std::atomic<int>> seen(kPackets + 1);
    std::atomic<uintptr_t> received{0};
    std::vector<std::thread> workers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); // a lost packet ends it
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            uint32_t bytes;
            uintptr_t key;
            PlatformOverlapped* ov;
            int error;
            while (received.load() < kPackets && std::chrono::steady_clock::now() < deadline) {
                // Waits of 0 and 1 ms time out while packets are being handed over, the case to get right.
                if (port->dequeue(bytes, key, ov, error, t % 2)) {
                    seen[key].fetch_add(1);
                    received.fetch_add(1);
                } else {
                    EXPECT_EQ(error, kErrWaitTimeout);
                }
            }
        });
    }
    for (uintptr_t key = 1; key <= kPackets; ++key) {
        ASSERT_TRUE(port->post(0, key, nullptr));
        if (key % 64 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& w : workers)
        w.join();
    for (uintptr_t key = 1; key <= kPackets; ++key)
        ASSERT_EQ(seen[key].load(), 1) << key;
    EXPECT_EQ(port->queuedPackets(), 0u);
    port->close();
}

TEST(PlatformSocket, ConnectReportsRefusalAndAbort) {
    // A port that nobody listens on: bind one, note it, close it.
    PlatformSocketHandle probe = platformTcpSocket();
    ASSERT_TRUE(platformBindListen(probe, htonl(INADDR_LOOPBACK), 0, 1));
    uint32_t addr;
    uint16_t port;
    ASSERT_TRUE(platformLocalAddress(probe, addr, port));
    platformCloseSocket(probe);

    for (int timeout : {0, 2000}) {
        PlatformSocketHandle s = platformTcpSocket();
        EXPECT_EQ(platformConnect(s, addr, port, timeout, -1), kErrWsaConnRefused) << timeout;
        platformCloseSocket(s);
    }

    int wake = platformMakeWakeEvent();
    platformSignalWakeEvent(wake);
    uint32_t peer;
    uint16_t peerPort;
    int error = 0;
    PlatformSocketHandle listener = platformTcpSocket();
    ASSERT_TRUE(platformBindListen(listener, htonl(INADDR_LOOPBACK), 0, 1));
    EXPECT_EQ(platformAccept(listener, wake, peer, peerPort, error), kInvalidSocket);
    EXPECT_EQ(error, kErrOperationAborted);
    platformCloseSocket(listener);
    platformCloseWakeEvent(wake);
}

TEST(PlatformSocket, RaisesFileLimitToHard) {
    uint64_t soft = platformRaiseFileLimit();
    EXPECT_GT(soft, 0u);
    EXPECT_EQ(platformRaiseFileLimit(), soft);
}

TEST(PlatformCompletionPort, SendNowWritesWhatFitsAndNeverOvertakesAWriteInFlight) {
    auto port = PlatformCompletionPort::create(2);
    ASSERT_TRUE(port);
    PlatformSocketHandle server;
    PlatformSocketHandle client = connectedPair(server);
    platformSetSendBuffer(client, 4096);
    ASSERT_TRUE(port->associate(client, 1));

    // Small: all of it at once, and no completion.
    const char hello[] = "hello";
    uint32_t sent = 99;
    ASSERT_EQ(platformSendNow(client, hello, 5, sent), 0);
    EXPECT_EQ(sent, 5u);
    char buf[16] = {};
    ASSERT_EQ(platformRecv(server, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(port->queuedPackets(), 0u);

    // Far more than the socket holds while nobody reads: a short count, never an error.
    std::vector<char> big(1 << 20, 'x');
    ASSERT_EQ(platformSendNow(client, big.data(), uint32_t(big.size()), sent), 0);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());

    // The rest as an operation; meanwhile a direct send is refused, so its bytes cannot jump the queue.
    PlatformOverlapped ov;
    uint32_t rest = uint32_t(big.size()) - sent;
    ASSERT_EQ(platformSendAsync(client, PlatformBuffer{rest, big.data() + sent}, &ov), 0);
    uint32_t more = 99;
    EXPECT_EQ(platformSendNow(client, hello, 5, more), kErrWsaInProgress);
    EXPECT_EQ(more, 0u);

    size_t got = 0;
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        long n;
        while (got < big.size() && (n = platformRecv(server, chunk.data(), chunk.size())) > 0)
            got += size_t(n);
    });
    Completion c = next(*port);
    reader.join();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, rest);
    EXPECT_EQ(got, big.size());

    platformCloseSocket(client);
    EXPECT_NE(platformSendNow(client, hello, 5, more), 0); // closed
    platformCloseSocket(server);
    port->close();
}

TEST(PlatformCompletionPort, PacketsQueuedBehindABlockingHandlerReachIdleThreads) {
    auto port = PlatformCompletionPort::create(4);
    ASSERT_TRUE(port);
    constexpr uintptr_t kBlockingKey = 1;
    std::atomic<bool> release{false};
    std::atomic<int> served{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            uint32_t bytes;
            uintptr_t key;
            PlatformOverlapped* ov;
            int error;
            while (port->dequeue(bytes, key, ov, error) || ov) {
                if (key != kBlockingKey) {
                    served.fetch_add(1);
                    continue;
                }
                // Stands for a handler that waits on a lookup or a disk; bounded so a failure still ends.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!release.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port->idleThreads() < workers.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(port->idleThreads(), workers.size());

    // One pass of four completions wakes one thread, which gets the blocking one first.
    PlatformOverlapped ovs[4];
    PlatformPendingPost posts[4];
    for (uintptr_t i = 0; i < 4; ++i)
        posts[i] = PlatformPendingPost{port.get(), 0, i + 1, &ovs[i], 0};
    port->postMany(posts, 4);
    while (served.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(served.load(), 3);
    EXPECT_EQ(port->queuedPackets(), 0u);

    release = true;
    port->close();
    for (auto& w : workers)
        w.join();
}
