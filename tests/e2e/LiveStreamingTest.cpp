// Live streams through the built program: real publishers and players (ffmpeg, rtmpdump, read back with
// ffprobe) and our own RTMP client for the rules a real client never tests (one publisher per name, media only
// on a stream id the sender publishes).

#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace qltest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
// How long a test waits to be sure something did not arrive: long enough for a message to cross loopback
// many times over, without a duration being asserted.
constexpr int kQuietMs = 1500;

const char kSampleListen[] = "127.0.0.1:1935";
const char kAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command with no input and returns what it printed; every command here bounds its own time
// with timeout(1), which also ends it when the test gives up.
std::string runCommand(const std::string& command, int* exitCode = nullptr) {
    std::string out;
    int status = -1;
    if (FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        status = pclose(pipe);
    }
    if (exitCode)
        *exitCode = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return out;
}

// The program as a child process over a test installation, killed when the test ends.
class ServerProcess {
public:
    explicit ServerProcess(TestInstallation& install) : install(install) {}
    ~ServerProcess() { kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool spawn(const fs::path& configFile) {
        kill();
        install.remove("events.log");
        install.makeDir("cwd");
        install.makeDir("registry");
        std::string program = std::string(QL_BIN_DIR) + "/Quillaro";
        std::string config = configFile.string();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZQ_", 3) != 0)
                env.emplace_back(*e);
        env.push_back("ZQ_EVENT_LOG=" + install.path("events.log").string());
        env.push_back("ZQ_REGISTRY_ROOT=" + install.path("registry").string());
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        const char* argv[] = {program.c_str(), "-console", "-conf", config.c_str(), nullptr};
        std::string output = install.path("output.txt").string();
        std::string cwd = install.path("cwd").string();
        exited = false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            if (fd < 0 || in < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(argv[0], const_cast<char**>(argv), envp.data());
            _exit(127);
        }
        return true;
    }

    bool running() {
        if (pid <= 0 || exited)
            return false;
        int s = 0;
        pid_t r = waitpid(pid, &s, WNOHANG);
        if (r == pid) {
            exited = true;
            return false;
        }
        return r == 0;
    }

    bool waitForLog(const std::string& text, int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            if (eventLog().find(text) != std::string::npos)
                return true;
            if (!running())
                return eventLog().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void kill() {
        if (running()) {
            ::kill(pid, SIGKILL);
            int s = 0;
            waitpid(pid, &s, 0);
            exited = true;
        }
        pid = -1;
    }

    std::string eventLog() const { return readAll(install.path("events.log")); }
    std::string describe() const {
        return "event log:\n" + eventLog() + "\nconsole:\n" + readAll(install.path("output.txt"));
    }

private:
    TestInstallation& install;
    pid_t pid = -1;
    bool exited = false;
};

// A flv video tag body: a key frame (frame type 1) or an inter frame (2) of codec 2, then a marker byte so a
// test can tell its frames apart.
std::vector<uint8_t> videoFrame(bool key, uint8_t marker) {
    return {uint8_t(key ? 0x12 : 0x22), 0x00, 0x00, 0x84, 0x00, marker, marker, marker};
}

// A flv audio tag body: mp3, 44 kHz, 16-bit, mono, then the marker.
std::vector<uint8_t> audioFrame(uint8_t marker) {
    return {0x2E, 0xFF, 0xFB, marker, marker};
}

bool isMedia(const RtmpMessage& m, uint8_t type, uint32_t streamId, uint8_t marker) {
    return m.type == type && m.streamId == streamId && !m.body.empty() && m.body.back() == marker;
}

class LiveStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_TRUE(install.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        auto adaptor = install.readFile(kAdaptorXml);
        ASSERT_TRUE(adaptor);
        ASSERT_NE(adaptor->find(kSampleListen), std::string::npos) << "the sample listens elsewhere";
        startServer(*adaptor);
    }

    void startServer(const std::string& sampleAdaptor) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeTcpPort();
            ASSERT_NE(port, 0);
            std::string text = sampleAdaptor;
            text.replace(text.find(kSampleListen), std::strlen(kSampleListen), "127.0.0.1:" + std::to_string(port));
            ASSERT_TRUE(install.writeFile(kAdaptorXml, text));
            ASSERT_TRUE(server.spawn(install.path("inst/conf/Server.xml")));
            if (server.waitForLog("Server started (", kStartMs)) {
                auto end = Clock::now() + std::chrono::milliseconds(kStartMs);
                while (Clock::now() < end) {
                    RtmpTestClient probe;
                    if (probe.connectTcp(port, 1000))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                FAIL() << "the server does not listen on " << port << "\n" << server.describe();
            }
            bool portTaken = server.eventLog().find("Failed to create listener") != std::string::npos;
            server.kill();
            if (!portTaken)
                break;
        }
        FAIL() << "the server did not start\n" << server.describe();
    }

    std::string url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }

    // A client connected to "live" with one stream created; the stream id, or -1.
    int openWithStream(RtmpTestClient& client) {
        if (!client.open(port, kReplyMs))
            return -1;
        auto reply = client.connectAndWait("live", kReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        return client.createStream(kReplyMs);
    }

    // What ffprobe finds in a file: "video" and "audio" lines for its streams.
    static std::string probeStreams(const fs::path& file) {
        return runCommand("timeout 60 ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + file.string() +
                          "'");
    }

    TestInstallation install{"ql-live"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(LiveStreaming, FfmpegPublishesAndRtmpdumpAndFfmpegPlayIt) {
    // The publisher sends for long enough that both players, started while it runs, get their 3 seconds.
    // ffmpeg starts sending only once the server answered its publish with "NetStream.Publish.Start".
    auto publisher = std::async(std::launch::async, [this] {
        int code = -1;
        std::string out = runCommand("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -re "
                                     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                     "-t 10 -c:v flv -c:a libmp3lame -f flv " +
                                         url("cam"),
                                     &code);
        return std::make_pair(code, out);
    });
    // A live play waits for its publisher, so the players may start first under load.
    fs::path dumped = install.path("dumped.flv");
    fs::path copied = install.path("copied.flv");
    auto dump = std::async(std::launch::async, [&] {
        int code = -1;
        std::string out =
            runCommand("timeout 120 rtmpdump -q -v -r " + url("cam") + " -B 3 -o '" + dumped.string() + "'", &code);
        return std::make_pair(code, out);
    });
    auto copy = std::async(std::launch::async, [&] {
        int code = -1;
        std::string out = runCommand("timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -rw_timeout 60000000 "
                                     "-i " +
                                         url("cam") + " -t 3 -c copy -y '" + copied.string() + "'",
                                     &code);
        return std::make_pair(code, out);
    });

    auto published = publisher.get();
    auto dumpResult = dump.get();
    auto copyResult = copy.get();
    EXPECT_EQ(published.first, 0) << published.second << "\n" << server.describe();
    EXPECT_EQ(dumpResult.first, 0) << dumpResult.second;
    EXPECT_EQ(copyResult.first, 0) << copyResult.second;
    for (const fs::path& file : {dumped, copied}) {
        std::string streams = probeStreams(file);
        EXPECT_NE(streams.find("video"), std::string::npos) << file << ": " << streams;
        EXPECT_NE(streams.find("audio"), std::string::npos) << file << ": " << streams;
    }
}

TEST_F(LiveStreaming, OurClientsPublishPlayAndKeepStreamsToTheirOwners) {
    RtmpTestClient publisher;
    int pubId = openWithStream(publisher);
    ASSERT_GT(pubId, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "tc"));
    auto started = publisher.waitForStatus("NetStream.Publish.Start", kReplyMs);
    ASSERT_TRUE(started) << publisher.lastError() << "\n" << server.describe();
    EXPECT_EQ(started->streamId, uint32_t(pubId));

    RtmpTestClient player;
    int playId = openWithStream(player);
    ASSERT_GT(playId, 0) << player.lastError();
    EXPECT_NE(playId, pubId); // stream ids belong to the whole instance
    ASSERT_TRUE(player.setBufferLength(uint32_t(playId), 100));
    ASSERT_TRUE(player.play(uint32_t(playId), "tc"));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start", kReplyMs)) << player.lastError();

    // Media from the publisher reaches the player on the player's own stream id.
    ASSERT_TRUE(publisher.sendVideo(uint32_t(pubId), 40, videoFrame(true, 0x51)));
    ASSERT_TRUE(publisher.sendAudio(uint32_t(pubId), 40, audioFrame(0x52)));
    uint32_t sid = uint32_t(playId);
    EXPECT_TRUE(
        player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Video, sid, 0x51); }, kReplyMs))
        << player.lastError();
    EXPECT_TRUE(
        player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Audio, sid, 0x52); }, kReplyMs))
        << player.lastError();

    // A second publisher of the same name is refused, and its stream publishes nothing.
    RtmpTestClient intruder;
    int otherId = openWithStream(intruder);
    ASSERT_GT(otherId, 0) << intruder.lastError();
    ASSERT_TRUE(intruder.publish(uint32_t(otherId), "tc"));
    auto refused = intruder.waitForCommand(
        [](const RtmpCommand& c) { return c.name == "onStatus" && c.infoCode().rfind("NetStream.Publish.", 0) == 0; },
        kReplyMs);
    ASSERT_TRUE(refused) << intruder.lastError();
    EXPECT_EQ(refused->infoCode(), "NetStream.Publish.BadName");

    // Media sent on the publisher's stream id by another client, or on the intruder's own stream that publishes
    // nothing, reaches no player; the publisher's next frame still does, and the intruder stays connected.
    ASSERT_TRUE(intruder.sendVideo(uint32_t(pubId), 80, videoFrame(true, 0x61)));
    ASSERT_TRUE(intruder.sendAudio(uint32_t(pubId), 80, audioFrame(0x62)));
    ASSERT_TRUE(intruder.sendVideo(uint32_t(otherId), 80, videoFrame(true, 0x63)));
    ASSERT_TRUE(intruder.sendData(uint32_t(pubId), 80, {Amf0Value("onMetaData"), Amf0Value("forged")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    ASSERT_TRUE(publisher.sendVideo(uint32_t(pubId), 120, videoFrame(false, 0x53)));
    bool sawForeign = false;
    auto last = player.waitForMessage(
        [&](const RtmpMessage& m) {
            if (!m.body.empty() && (m.body.back() == 0x61 || m.body.back() == 0x62 || m.body.back() == 0x63))
                sawForeign = true;
            if (m.type == RtmpType::Data) {
                auto data = RtmpCommand::parse(m);
                if (data && data->arg(0).stringValue == "forged")
                    sawForeign = true;
            }
            return isMedia(m, RtmpType::Video, sid, 0x53);
        },
        kReplyMs);
    EXPECT_TRUE(last) << player.lastError();
    EXPECT_FALSE(sawForeign);
    for (const RtmpMessage& m : player.kept())
        EXPECT_FALSE(!m.body.empty() && (m.body.back() == 0x61 || m.body.back() == 0x62 || m.body.back() == 0x63));
    EXPECT_FALSE(intruder.peerClosed());
    double t = intruder.call("noSuchMethod");
    EXPECT_GT(t, 0);

    // Unpublishing tells the player.
    ASSERT_TRUE(publisher.closeStream(uint32_t(pubId)));
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify", kReplyMs)) << player.lastError();
}

TEST_F(LiveStreaming, StreamCommandsAnswerAndCleanUpWhenClientsLeave) {
    RtmpTestClient publisher;
    int pubId = openWithStream(publisher);
    ASSERT_GT(pubId, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "gone"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();

    RtmpTestClient player;
    int playId = openWithStream(player);
    ASSERT_GT(playId, 0) << player.lastError();
    ASSERT_TRUE(player.play(uint32_t(playId), "gone"));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start", kReplyMs)) << player.lastError();
    ASSERT_TRUE(player.receiveVideo(uint32_t(playId), false));
    ASSERT_TRUE(player.pause(uint32_t(playId), true, 0));
    EXPECT_TRUE(player.waitForStatus("NetStream.Pause.Notify", kReplyMs)) << player.lastError();
    ASSERT_TRUE(player.pause(uint32_t(playId), false, 0));
    EXPECT_TRUE(player.waitForStatus("NetStream.Unpause.Notify", kReplyMs)) << player.lastError();

    // The publisher drops its connection: the player hears that the stream is no longer published, and the
    // name can be published again by someone else.
    publisher.close();
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify", kReplyMs)) << player.lastError();

    RtmpTestClient next;
    int nextId = openWithStream(next);
    ASSERT_GT(nextId, 0) << next.lastError();
    ASSERT_TRUE(next.publish(uint32_t(nextId), "gone"));
    EXPECT_TRUE(next.waitForStatus("NetStream.Publish.Start", kReplyMs)) << next.lastError() << server.describe();

    // deleteStream frees the id for the next createStream of the instance.
    ASSERT_TRUE(player.deleteStream(uint32_t(playId)));
    int again = player.createStream(kReplyMs);
    EXPECT_GT(again, 0) << player.lastError();
}

} // namespace
