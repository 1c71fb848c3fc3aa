// The test client against an RTMP implementation that is not ours: ffmpeg listening as a server, once taking a
// stream we publish and once serving one we play. (ffmpeg's server sends its media on stream id 0, so stream ids
// are not checked here.)

#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qltest {
namespace {

using Clock = std::chrono::steady_clock;

// One child process, killed (by its own pid) if it outlives the test.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status, or -1 when it is still running at the deadline.
    int wait(int timeoutMs) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exited_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

bool haveFfmpeg() {
    return ::access("/usr/bin/ffmpeg", X_OK) == 0;
}

// ffmpeg needs a moment before it listens: retry until it takes the connection.
bool openWhenListening(RtmpTestClient& client, uint16_t port, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (client.connectTcp(port, 1000))
            return client.handshake(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string logOf(const TestInstallation& dir) {
    return dir.readFile("ffmpeg.log").value_or("(no log)");
}

TEST(RtmpTestClientPeer, PublishesToFfmpeg) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    TestInstallation dir("ql-peer");
    uint16_t port = freeTcpPort();
    ASSERT_NE(port, 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
    Child ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-listen", "1", "-timeout", "30", "-i",
                  url, "-c", "copy", "-f", "s16le", dir.path("out.raw").string()},
                 dir.path("ffmpeg.log"));
    ASSERT_TRUE(ffmpeg.started());

    RtmpTestClient client;
    ASSERT_TRUE(openWhenListening(client, port, 20000)) << client.lastError() << "\n" << logOf(dir);
    std::optional<RtmpCommand> result = client.connectAndWait("live", 10000);
    ASSERT_TRUE(result) << client.lastError();
    EXPECT_EQ(result->name, "_result");
    EXPECT_EQ(result->infoCode(), "NetConnection.Connect.Success");
    int stream = client.createStream(10000);
    ASSERT_GT(stream, 0) << client.lastError();
    ASSERT_TRUE(client.publish(uint32_t(stream), "s"));
    ASSERT_TRUE(client.waitForStatus("NetStream.Publish.Start", 10000)) << client.lastError();

    // One second of 16-bit stereo PCM at 44.1 kHz in 20 ms tags; the first byte of each tag names the format.
    ASSERT_TRUE(client.setChunkSize(1024));
    std::string pcm;
    for (int tag = 0; tag < 50; ++tag) {
        std::vector<uint8_t> payload{0x3F};
        for (int i = 0; i < 882 * 4; ++i)
            payload.push_back(uint8_t(tag * 31 + i * 7));
        pcm.append(payload.begin() + 1, payload.end());
        ASSERT_TRUE(client.sendAudio(uint32_t(stream), uint32_t(tag * 20), payload)) << client.lastError();
    }
    client.closeStream(uint32_t(stream));
    client.close();

    ASSERT_EQ(ffmpeg.wait(30000), 0) << logOf(dir);
    std::optional<std::string> out = dir.readFile("out.raw");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), pcm.size()) << logOf(dir);
    EXPECT_TRUE(*out == pcm) << "the samples arrive unchanged";
}

TEST(RtmpTestClientPeer, PlaysFromFfmpeg) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    TestInstallation dir("ql-peer");
    uint16_t port = freeTcpPort();
    ASSERT_NE(port, 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
    // Two seconds of a tone as 16-bit mono PCM at 44.1 kHz: 176400 bytes of samples.
    Child ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=2", "-c:a", "pcm_s16le", "-f", "flv", "-listen", "1",
                  "-timeout", "30", url},
                 dir.path("ffmpeg.log"));
    ASSERT_TRUE(ffmpeg.started());

    RtmpTestClient client;
    ASSERT_TRUE(openWhenListening(client, port, 20000)) << client.lastError() << "\n" << logOf(dir);
    std::optional<RtmpCommand> result = client.connectAndWait("live", 10000);
    ASSERT_TRUE(result) << client.lastError();
    EXPECT_EQ(result->name, "_result");
    int stream = client.createStream(10000);
    ASSERT_GT(stream, 0) << client.lastError();
    ASSERT_TRUE(client.play(uint32_t(stream), "s"));

    size_t samples = 0;
    int audioMessages = 0;
    uint32_t lastTimestamp = 0;
    bool timestampsRise = true;
    std::optional<RtmpCommand> metadata;
    while (std::optional<RtmpMessage> m = client.readMessage(20000)) {
        if (m->type == RtmpType::Audio && !m->body.empty()) {
            samples += m->body.size() - 1;
            timestampsRise = timestampsRise && (audioMessages == 0 || m->timestamp >= lastTimestamp);
            lastTimestamp = m->timestamp;
            ++audioMessages;
        } else if (m->type == RtmpType::Data) {
            std::optional<RtmpCommand> data = RtmpCommand::parse(*m);
            if (data && !metadata)
                metadata = data;
        }
    }
    EXPECT_TRUE(client.peerClosed()) << client.lastError();
    EXPECT_EQ(samples, 176400u) << logOf(dir);
    EXPECT_GT(audioMessages, 1);
    EXPECT_TRUE(timestampsRise);
    EXPECT_GE(lastTimestamp, 1900u);
    // ffmpeg relays its muxer's metadata as it would publish it, behind "@setDataFrame".
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->name, "@setDataFrame") << metadata->describe();
    EXPECT_EQ(metadata->arg(0), Amf0Value("onMetaData"));
    EXPECT_EQ(metadata->arg(1)["audiosamplerate"], Amf0Value(44100));
    EXPECT_EQ(ffmpeg.wait(30000), 0) << logOf(dir);
}

} // namespace
} // namespace qltest
