// Peers that connect to the built program and never log in: silent sockets, half handshakes and finished
// handshakes without a connect are closed at the login bound, counted in the log, and hold nothing after;
// clients that did connect are served all the while.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

constexpr int kStartMs = kServerStartMs;
constexpr int kReplyMs = kServerReplyMs;
// The server allows its stop sequence up to two minutes.
constexpr int kStopMs = 150000;

class LoginBound : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
    }
    void startServer() { server.startOverSample(sampleAdaptor, port, kStartMs); }

    TestInstallation install{"ql-e2e"};
    ServerProcess server{install};
    std::string sampleAdaptor;
    uint16_t port = 0;
};

// Open descriptors of a process.
size_t descriptorsOf(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// A bare loopback socket that says as much as a test wants, and no more.
struct RawPeer {
    int fd = -1;
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() {
        if (fd >= 0)
            ::close(fd);
    }
    bool startConnect(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
    }
    // Best effort: a peer the server has already closed takes nothing.
    void send(const uint8_t* bytes, size_t n) { (void)::send(fd, bytes, n, MSG_NOSIGNAL); }
};

// Polls every peer for one condition until all meet it or the time is up; done(peer, revents) says whether one
// has.
bool pollAll(std::vector<RawPeer>& peers, short events, int timeoutMs,
             const std::function<bool(RawPeer&, short)>& done) {
    std::vector<bool> finished(peers.size(), false);
    size_t left = peers.size();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (!finished[i]) {
                fds.push_back(pollfd{peers[i].fd, events, 0});
                which.push_back(i);
            }
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents != 0 && done(peers[which[k]], fds[k].revents)) {
                finished[which[k]] = true;
                --left;
            }
        }
    }
    return left == 0;
}

bool allConnected(std::vector<RawPeer>& peers, int timeoutMs) {
    return pollAll(peers, POLLOUT, timeoutMs, [](RawPeer& peer, short) {
        int error = 0;
        socklen_t len = sizeof error;
        return getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    });
}

// Reads whatever the server sent until it ends the connection.
bool allClosed(std::vector<RawPeer>& peers, int timeoutMs) {
    return pollAll(peers, POLLIN, timeoutMs, [](RawPeer& peer, short) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            if (n < 0)
                return false;
        }
    });
}

TEST_F(LoginBound, PeersThatNeverConnectAreClosedAtTheBoundWhileOthersAreServed) {
    constexpr int kSilent = 400;
    constexpr int kHalfHandshake = 300;
    constexpr int kNoConnect = 300;
    auto serverXml = install.readFile("inst/conf/Server.xml");
    ASSERT_TRUE(serverXml);
    std::string text = *serverXml;
    const std::string sampleBound = "<LoginTimeout>30</LoginTimeout>";
    size_t at = text.find(sampleBound);
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(install.writeFile("inst/conf/Server.xml",
                                  text.replace(at, sampleBound.size(), "<LoginTimeout>10</LoginTimeout>")));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, rlim_t(kSilent + kHalfHandshake + kNoConnect + 64));
    startServer();

    // One that is let in stays whatever the others do.
    RtmpTestClient served;
    ASSERT_TRUE(served.open(port, kReplyMs));
    auto reply = served.connectAndWait("live", kReplyMs);
    ASSERT_TRUE(reply && reply->name == "_result") << server.describe();
    size_t before = descriptorsOf(server.processId());

    // All connect at once, so that they are many at the same time; then some send part of the handshake
    // and some all of it, and none a connect.
    std::vector<RawPeer> peers(kSilent + kHalfHandshake + kNoConnect);
    for (RawPeer& peer : peers)
        ASSERT_TRUE(peer.startConnect(port)); // the listen queue holds them all until the server takes them
    ASSERT_TRUE(allConnected(peers, kReplyMs));
    std::vector<uint8_t> handshake(1 + 2 * 1536, 0x11);
    handshake[0] = 3;
    for (int i = kSilent; i < int(peers.size()); ++i)
        peers[size_t(i)].send(handshake.data(), i < kSilent + kHalfHandshake ? 1 + 700 : handshake.size());
    // One more floods the log with media before its connect: a few lines, then a count.
    RtmpTestClient flooder;
    ASSERT_TRUE(flooder.open(port, kReplyMs));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(flooder.sendVideo(1, uint32_t(i), {0x17, 0x00}));
    // Meanwhile a real client connects.
    RtmpTestClient meanwhile;
    ASSERT_TRUE(meanwhile.open(port, kReplyMs)) << meanwhile.lastError();
    auto accepted = meanwhile.connectAndWait("live", kReplyMs);
    ASSERT_TRUE(accepted && accepted->name == "_result") << meanwhile.lastError() << "\n" << server.describe();

    EXPECT_TRUE(allClosed(peers, kReplyMs));
    EXPECT_TRUE(flooder.waitForClose(kReplyMs));
    ASSERT_TRUE(server.waitForLog("Ignored 47 more message(s) from client 127.0.0.1", kReplyMs)) << server.describe();
    // Each closed peer is counted once, in few lines; the flooder's refused media shows in three lines. A pass
    // of the watch writes its count after it has closed its peers, the flooder among them, so the count may
    // come a moment after the flooder's line.
    const size_t expected = size_t(kSilent + kHalfHandshake + kNoConnect + 1);
    std::string log;
    size_t total = 0;
    size_t lines = 0;
    auto countClosed = [&] {
        log = server.eventLog();
        total = 0;
        lines = 0;
        const std::string closed = "Closed ";
        for (size_t p = log.find(closed); p != std::string::npos; p = log.find(closed, p + 1)) {
            size_t end = log.find('\n', p);
            if (log.substr(p, end - p).find("did not log in within 10 second(s) (_defaultRoot_)") == std::string::npos)
                continue;
            total += std::stoul(log.substr(p + closed.size()));
            ++lines;
        }
        return total >= expected;
    };
    auto countedBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while (!countClosed() && std::chrono::steady_clock::now() < countedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(total, expected) << log;
    // One line per pass of the watch, not one per peer: they all came within a few seconds, so a few passes
    // closed them, however slowly a loaded machine let the server take them in.
    EXPECT_LE(lines, 20u) << log;
    size_t refused = 0;
    const std::string ignoring = "Ignoring message from client during authentication.";
    for (size_t p = log.find(ignoring); p != std::string::npos; p = log.find(ignoring, p + 1))
        ++refused;
    EXPECT_EQ(refused, 3u) << log;

    // The server let go of every descriptor, and the client let in before is still served.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while (descriptorsOf(server.processId()) > before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(descriptorsOf(server.processId()), before + 2);
    EXPECT_GE(served.createStream(kReplyMs), 1) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();
}

} // namespace
