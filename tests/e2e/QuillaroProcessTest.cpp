// The built program, run as a child process over a copy of the sample installation on a free port, reached
// over loopback by our own RTMP client and by independent ones (rtmpdump, ffmpeg), and stopped by a signal.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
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

} // namespace
