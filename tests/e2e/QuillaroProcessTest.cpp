// The built program, run as a child process over a copy of the sample installation on a free port, reached
// over loopback by our own RTMP client and by independent ones (rtmpdump, ffmpeg), and stopped by a signal.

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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
// The server allows its stop sequence up to two minutes.
constexpr int kStopMs = 150000;

class QuillaroProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
    }

    // Starts the program over the copy, on a new free port for each try, until it listens.
    void startServer(rlim_t fileLimit = 0) { server.startOverSample(sampleAdaptor, port, kStartMs, fileLimit); }

    std::string url(const std::string& app) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/x";
    }

    void expectConnectSuccess() {
        RtmpTestClient client;
        ASSERT_TRUE(client.open(port, kReplyMs)) << client.lastError();
        auto reply = client.connectAndWait("live", kReplyMs);
        ASSERT_TRUE(reply) << client.lastError() << "\n" << server.describe();
        EXPECT_EQ(reply->name, "_result");
        EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success");
        EXPECT_EQ(reply->arg(0).stringAt("description"), "Connection succeeded.");
    }

    TestInstallation install{"ql-e2e"};
    ServerProcess server{install};
    std::string sampleAdaptor;
    uint16_t port = 0;
};

TEST_F(QuillaroProgram, OurClientConnectsToLiveAndSigintStopsInOrder) {
    startServer();
    expectConnectSuccess();

    // A second client while the first instance is loaded, and an unknown application, which is refused.
    expectConnectSuccess();
    RtmpTestClient unknown;
    ASSERT_TRUE(unknown.open(port, kReplyMs)) << unknown.lastError();
    unknown.connect(std::string("nosuch"));
    EXPECT_TRUE(unknown.waitForClose(kReplyMs));

    std::optional<int> code = server.stop(SIGINT, kStopMs);
    ASSERT_TRUE(code) << "the server did not end in time\n" << server.describe();
    EXPECT_EQ(*code, 99) << server.describe();
    std::string log = server.eventLog();
    size_t started = log.find("Server started (");
    size_t stopped = log.find("Server stopped");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, stopped) << log;
    EXPECT_EQ(log.find("Error during shutdown process"), std::string::npos) << log;
}

TEST_F(QuillaroProgram, RtmpdumpAndFfmpegReachConnectSuccess) {
    startServer();

    // Neither finds a stream to play: only the connect matters here.
    std::string dump = runCommand("timeout 60 rtmpdump --debug -m 10 -r " + url("live") + " -o /dev/null");
    EXPECT_NE(dump.find("NetConnection.Connect.Success"), std::string::npos) << dump << "\n" << server.describe();

    // ffmpeg asks for a stream only once its connect has been answered with success.
    std::string ffmpeg = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -loglevel debug -rw_timeout 10000000 -i " +
                                    url("live") + " -t 1 -f null -");
    EXPECT_NE(ffmpeg.find("Creating stream..."), std::string::npos) << ffmpeg << "\n" << server.describe();
    EXPECT_EQ(ffmpeg.find("Server error"), std::string::npos) << ffmpeg;

    // The server outlives both clients.
    expectConnectSuccess();
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();
}

TEST_F(QuillaroProgram, SampleRunsFromAnotherFolderAndStaysUnchanged) {
    // The program is started from a folder of its own with the configuration's absolute path, as the run
    // script does; the installation it reads is not rewritten by a normal run. What it adds is recorded
    // streams (the access log) under a streams folder.
    startServer();
    expectConnectSuccess();
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();

    fs::path sample = fs::path(QL_SOURCE_DIR) / "sample";
    std::vector<std::string> before, after;
    for (const auto& entry : fs::recursive_directory_iterator(sample))
        before.push_back(fs::relative(entry.path(), sample).string());
    for (const auto& entry : fs::recursive_directory_iterator(install.path("inst"))) {
        fs::path relative = fs::relative(entry.path(), install.path("inst"));
        if (std::find(relative.begin(), relative.end(), fs::path("streams")) != relative.end())
            continue;
        // The folder of an application that holds nothing but recorded streams.
        if (fs::is_directory(entry.path()) && fs::exists(entry.path() / "streams") && !fs::exists(sample / relative))
            continue;
        after.push_back(relative.string());
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    for (const std::string& file : before) {
        if (fs::is_regular_file(sample / file) && "inst/" + file != kSampleAdaptorXml) {
            EXPECT_EQ(readAll(sample / file), readAll(install.path("inst/" + file))) << file;
        }
    }
}

TEST_F(QuillaroProgram, ReportsAnOpenFileLimitBelowTheConnectionsAllowed) {
    // The sample's virtual host allows 1000 connections; a hard limit of 256 descriptors cannot serve them.
    startServer(256);
    EXPECT_TRUE(server.waitForLog("open-file limit (256)", kReplyMs)) << server.describe();
    expectConnectSuccess();
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();
}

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

TEST_F(QuillaroProgram, PeersThatNeverConnectAreClosedAtTheBoundWhileOthersAreServed) {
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
    size_t base = descriptorsOf(server.processId());
    for (size_t i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(peers[i].startConnect(port));
        // The listen queue is short: the server takes each batch before the next one comes, or the kernel
        // would hold the rest back for seconds.
        if ((i + 1) % 16 != 0 && i + 1 != peers.size())
            continue;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (descriptorsOf(server.processId()) < base + i + 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    ASSERT_NO_FATAL_FAILURE(expectConnectSuccess());

    EXPECT_TRUE(allClosed(peers, kReplyMs));
    EXPECT_TRUE(flooder.waitForClose(kReplyMs));
    ASSERT_TRUE(server.waitForLog("Ignored 47 more message(s) from client 127.0.0.1", kReplyMs)) << server.describe();
    // Each closed peer is counted once, in few lines; the flooder's refused media shows in three lines.
    std::string log = server.eventLog();
    size_t total = 0;
    size_t lines = 0;
    const std::string closed = "Closed ";
    for (size_t p = log.find(closed); p != std::string::npos; p = log.find(closed, p + 1)) {
        size_t end = log.find('\n', p);
        if (log.substr(p, end - p).find("did not log in within 10 second(s) (_defaultRoot_)") == std::string::npos)
            continue;
        total += std::stoul(log.substr(p + closed.size()));
        ++lines;
    }
    EXPECT_EQ(total, size_t(kSilent + kHalfHandshake + kNoConnect + 1)) << log;
    EXPECT_LE(lines, 5u) << log;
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
