// The built program, run as a child process over a copy of the sample installation on a free port, reached
// over loopback by our own RTMP client and by independent ones (rtmpdump, ffmpeg), and stopped by a signal.

#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// The server allows its stop sequence up to two minutes.
constexpr int kStopMs = 150000;

const char kSampleListen[] = "127.0.0.1:1935";
const char kAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command with no input and returns what it printed; the command bounds its own time.
std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// One run of the program: started with fork and exec, its console output and event log in files of the
// installation, killed if a test ends while it still runs.
class ServerProcess {
public:
    explicit ServerProcess(TestInstallation& install) : install(install) {}
    ~ServerProcess() { kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program in a working folder of its own; fileLimit, when not 0, becomes its open-file limit.
    bool spawn(const fs::path& configFile, rlim_t fileLimit = 0) {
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
        status = 0;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            if (fd < 0 || in < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fileLimit) {
                rlimit limit{fileLimit, fileLimit};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execve(argv[0], const_cast<char**>(argv), envp.data());
            _exit(127);
        }
        return true;
    }

    // Reaps the child if it has ended; true while it runs.
    bool running() {
        if (pid <= 0 || exited)
            return false;
        int s = 0;
        pid_t r = waitpid(pid, &s, WNOHANG);
        if (r == pid) {
            exited = true;
            status = s;
            return false;
        }
        return r == 0;
    }

    // Waits until the event log holds the text; false at the time-out or when the program ends first.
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

    // Sends the signal and waits for the end; the exit code, or nothing when it did not end normally in time.
    std::optional<int> stop(int signal, int timeoutMs) {
        if (running())
            ::kill(pid, signal);
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!exited || !WIFEXITED(status))
            return std::nullopt;
        return WEXITSTATUS(status);
    }

    void kill() {
        if (running()) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            exited = true;
        }
        pid = -1;
    }

    std::optional<int> exitCode() {
        running();
        if (!exited || !WIFEXITED(status))
            return std::nullopt;
        return WEXITSTATUS(status);
    }

    std::string eventLog() const { return readAll(install.path("events.log")); }
    std::string output() const { return readAll(install.path("output.txt")); }
    std::string describe() const { return "event log:\n" + eventLog() + "\nconsole:\n" + output(); }

private:
    TestInstallation& install;
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
};

class QuillaroProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_TRUE(install.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        auto adaptor = install.readFile(kAdaptorXml);
        ASSERT_TRUE(adaptor);
        sampleAdaptor = *adaptor;
        ASSERT_NE(sampleAdaptor.find(kSampleListen), std::string::npos) << "the sample listens elsewhere";
    }

    // Starts the program over the copy, on a new free port for each try, until it listens.
    void startServer(rlim_t fileLimit = 0) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeTcpPort();
            ASSERT_NE(port, 0);
            std::string text = sampleAdaptor;
            text.replace(text.find(kSampleListen), std::strlen(kSampleListen), "127.0.0.1:" + std::to_string(port));
            ASSERT_TRUE(install.writeFile(kAdaptorXml, text));
            ASSERT_TRUE(server.spawn(install.path("inst/conf/Server.xml"), fileLimit));
            if (server.waitForLog("Server started (", kStartMs)) {
                // The listener threads may come up just after the report.
                auto end = Clock::now() + std::chrono::milliseconds(kStartMs);
                while (Clock::now() < end) {
                    RtmpTestClient probe;
                    if (probe.connectTcp(port, 1000))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                FAIL() << "the server does not listen on " << port << "\n" << server.describe();
            }
            // Another process took the port in the meantime: the start fails with 100.
            bool portTaken = server.eventLog().find("Failed to create listener") != std::string::npos;
            server.kill();
            if (!portTaken)
                break;
        }
        FAIL() << "the server did not start\n" << server.describe();
    }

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
    // script does; the installation it reads is not rewritten by a normal run.
    startServer();
    expectConnectSuccess();
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();

    fs::path sample = fs::path(QL_SOURCE_DIR) / "sample";
    std::vector<std::string> before, after;
    for (const auto& entry : fs::recursive_directory_iterator(sample))
        before.push_back(fs::relative(entry.path(), sample).string());
    for (const auto& entry : fs::recursive_directory_iterator(install.path("inst")))
        after.push_back(fs::relative(entry.path(), install.path("inst")).string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    for (const std::string& file : before) {
        if (fs::is_regular_file(sample / file) && "inst/" + file != kAdaptorXml) {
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
