#include "tests/support/RtmpTestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qltest {
namespace {

using Clock = std::chrono::steady_clock;

// Blocking helpers for the fake server, each bounded by a deadline.
bool readExact(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || ::poll(&pfd, 1, left) <= 0)
            return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        sent += size_t(r);
    }
    return true;
}

// A one-connection loopback server that runs a script on its own thread.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int fd)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 1) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd pfd{listener_, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            script(fd);
            ::close(fd);
        });
    }
    ~FakeServer() {
        join();
        ::close(listener_);
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// What the fake server saw from the client.
struct Seen {
    bool handshakeOk = false;
    uint8_t version = 0;
    bool c2EchoesS1 = false;
    uint8_t firstChunkByte = 0;
    std::optional<RtmpCommand> connect;
    uint32_t connectCsid = 0;
    uint32_t pong = 0;
    uint32_t ack = 0;
    std::string error;
};

TEST(RtmpTestClient, HandshakesConnectsAndAnswersTheServer) {
    Seen seen;
    const size_t videoSize = 20000;
    FakeServer server([&](int fd) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        std::vector<uint8_t> c0c1(1537), c2(1536);
        if (!readExact(fd, c0c1.data(), c0c1.size(), deadline))
            return;
        seen.version = c0c1[0];
        std::vector<uint8_t> s0s1s2{3};
        for (int i = 0; i < 1536; ++i)
            s0s1s2.push_back(uint8_t(i < 8 ? 0 : i * 13));
        s0s1s2.insert(s0s1s2.end(), c0c1.begin() + 1, c0c1.end());
        s0s1s2[1537 + 7] = 9; // the time we took to read C1, as a server stamps it
        if (!writeAll(fd, s0s1s2) || !readExact(fd, c2.data(), c2.size(), deadline))
            return;
        seen.c2EchoesS1 = std::equal(c2.begin(), c2.end(), s0s1s2.begin() + 1);
        seen.handshakeOk = true;

        RtmpChunkReader reader;
        uint8_t byte = 0;
        auto nextMessage = [&](RtmpMessage& m) {
            for (;;) {
                RtmpChunkReader::Status s = reader.next(m);
                if (s == RtmpChunkReader::Status::Message)
                    return true;
                if (s == RtmpChunkReader::Status::Error) {
                    seen.error = reader.error();
                    return false;
                }
                if (!readExact(fd, &byte, 1, deadline))
                    return false;
                if (seen.firstChunkByte == 0)
                    seen.firstChunkByte = byte;
                reader.feed(&byte, 1);
            }
        };
        RtmpMessage m;
        if (!nextMessage(m))
            return;
        seen.connect = RtmpCommand::parse(m);
        seen.connectCsid = m.chunkStreamId;

        RtmpChunkWriter writer;
        std::vector<uint8_t> out;
        writer.write({RtmpType::WindowAckSize, 0, 0, 0, {0x00, 0x00, 0x13, 0x88}}, 2, out); // 5000
        writer.write({RtmpType::SetChunkSize, 0, 0, 0, {0x00, 0x00, 0x10, 0x00}}, 2, out);  // 4096
        writer.setChunkSize(4096);
        writer.write({RtmpType::UserControl, 0, 0, 0, {0x00, 0x06, 0x01, 0x02, 0x03, 0x04}}, 2, out);
        RtmpMessage reply{RtmpType::Command, 0, 0, 0, {}};
        reply.body = amf0EncodeAll({"_result", 1.0, Amf0Value::object({{"fmsVer", "FAKE/1"}}),
                                    Amf0Value::object({{"level", "status"},
                                                       {"code", "NetConnection.Connect.Success"},
                                                       {"description", "Connection succeeded."}})});
        writer.write(reply, 3, out);
        writer.write({RtmpType::Video, 40, 1, 0, std::vector<uint8_t>(videoSize, 0x17)}, 6, out);
        if (!writeAll(fd, out))
            return;
        while ((seen.pong == 0 || seen.ack == 0) && nextMessage(m)) {
            if (m.type == RtmpType::UserControl && m.u16At(0) == RtmpUserControl::PingResponse)
                seen.pong = m.u32At(2);
            if (m.type == RtmpType::Acknowledgement)
                seen.ack = m.u32At(0);
        }
    });
    ASSERT_NE(server.port(), 0);

    RtmpTestClient client;
    ASSERT_TRUE(client.open(server.port(), 10000)) << client.lastError();
    EXPECT_EQ(client.serverVersion(), 3);
    double txn = client.connect(
        client.connectObject("live/room", {{"tcUrl", "rtmp://media.test/live/room"}, {"extra", 7}}), {"first", 2.5});
    EXPECT_EQ(txn, 1.0);
    std::optional<RtmpCommand> result = client.waitForResult(txn, 10000);
    ASSERT_TRUE(result) << client.lastError();
    EXPECT_EQ(result->name, "_result");
    EXPECT_EQ(result->infoCode(), "NetConnection.Connect.Success");
    EXPECT_EQ(result->commandObject.stringAt("fmsVer"), "FAKE/1");

    std::optional<RtmpMessage> video = client.waitForMessage([](const RtmpMessage& m) { return m.type == 9; }, 10000);
    ASSERT_TRUE(video) << client.lastError();
    EXPECT_EQ(video->body.size(), videoSize);
    EXPECT_EQ(video->streamId, 1u);
    EXPECT_EQ(video->timestamp, 40u);
    EXPECT_EQ(client.peerWindow(), 5000u);
    EXPECT_EQ(client.peerChunkSize(), 4096u);
    EXPECT_EQ(client.pingsAnswered(), 1);
    // The control messages read while waiting stay available, in order.
    std::optional<RtmpMessage> first = client.readMessage(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, RtmpType::WindowAckSize);
    EXPECT_TRUE(client.waitForClose(20000)) << client.lastError();
    server.join();

    EXPECT_TRUE(seen.handshakeOk);
    EXPECT_EQ(seen.version, 3);
    EXPECT_TRUE(seen.c2EchoesS1);
    EXPECT_EQ(seen.firstChunkByte, 0x03) << "connect goes first, with a full header on chunk stream 3";
    EXPECT_EQ(seen.error, "");
    ASSERT_TRUE(seen.connect);
    EXPECT_EQ(seen.connect->name, "connect");
    EXPECT_EQ(seen.connect->transactionId, 1.0);
    EXPECT_EQ(seen.connect->streamId, 0u);
    EXPECT_EQ(seen.connectCsid, 3u);
    EXPECT_EQ(seen.connect->commandObject, Amf0Value::object({{"app", "live/room"},
                                                              {"flashVer", "LNX 9,0,124,2"},
                                                              {"tcUrl", "rtmp://media.test/live/room"},
                                                              {"extra", 7}}));
    EXPECT_EQ(seen.connect->args, (std::vector<Amf0Value>{"first", 2.5}));
    EXPECT_EQ(seen.pong, 0x01020304u);
    EXPECT_GE(seen.ack, 2500u);
    EXPECT_LE(seen.ack, client.bytesReceived());
}

TEST(RtmpTestClient, FailsWithinItsTimeOuts) {
    // A server that never answers the handshake.
    FakeServer silent([](int fd) {
        uint8_t sink[1537];
        readExact(fd, sink, sizeof sink, Clock::now() + std::chrono::seconds(10));
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 10000); // until the client gives up and closes
    });
    RtmpTestClient client;
    ASSERT_TRUE(client.connectTcp(silent.port(), 5000)) << client.lastError();
    EXPECT_FALSE(client.handshake(200));
    EXPECT_NE(client.lastError().find("timed out"), std::string::npos) << client.lastError();
    client.close();
    silent.join();

    // A server whose S2 is not the echo of C1.
    FakeServer wrongEcho([](int fd) {
        std::vector<uint8_t> c0c1(1537);
        if (!readExact(fd, c0c1.data(), c0c1.size(), Clock::now() + std::chrono::seconds(10)))
            return;
        std::vector<uint8_t> reply(1 + 2 * 1536, 0);
        reply[0] = 3;
        writeAll(fd, reply);
        std::vector<uint8_t> c2(1536);
        readExact(fd, c2.data(), c2.size(), Clock::now() + std::chrono::seconds(10));
    });
    ASSERT_TRUE(client.connectTcp(wrongEcho.port(), 5000));
    EXPECT_FALSE(client.handshake(10000));
    EXPECT_EQ(client.lastError(), "S2 does not echo C1");
    client.close();
    wrongEcho.join();

    // A port that is bound but not listening refuses the connection.
    int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_FALSE(client.connectTcp(ntohs(addr.sin_port), 2000));
    EXPECT_NE(client.lastError().find("connect"), std::string::npos) << client.lastError();
    ::close(bound);
}

} // namespace
} // namespace qltest
