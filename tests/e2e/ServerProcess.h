#pragma once

// The built program run as a child process over a test installation: started with fork and exec on a free
// loopback port, its console output and event log kept in files of the installation, stopped by a signal or
// waited for, and killed if a test ends while it still runs.

#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qltest {

// The whole file, or an empty text when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command with no input and returns what it printed; the command bounds its own time (with
// timeout(1)). exitCode, when given, receives its exit code, or -1 when it did not exit normally.
inline std::string runCommand(const std::string& command, int* exitCode = nullptr) {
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

// The listen address of the sample installation's adaptor, and that text with the address moved to the port.
inline constexpr char kSampleListen[] = "127.0.0.1:1935";
inline std::string withListenPort(std::string adaptorXml, uint16_t port) {
    size_t at = adaptorXml.find(kSampleListen);
    if (at != std::string::npos)
        adaptorXml.replace(at, std::strlen(kSampleListen), "127.0.0.1:" + std::to_string(port));
    return adaptorXml;
}

// The sample installation copied to "inst" of a test installation: the adaptor file, and its text as the sample
// has it, to be written back with another port for each start.
inline constexpr char kSampleAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";
inline void copySample(TestInstallation& install, std::string& sampleAdaptor) {
    ASSERT_TRUE(install.valid());
    ASSERT_TRUE(install.copyTree(std::filesystem::path(QL_SOURCE_DIR) / "sample", "inst"));
    auto adaptor = install.readFile(kSampleAdaptorXml);
    ASSERT_TRUE(adaptor);
    ASSERT_NE(adaptor->find(kSampleListen), std::string::npos) << "the sample listens elsewhere";
    sampleAdaptor = *adaptor;
}

// Generous bounds for a server under test: other builds share the machine, and the sanitizer build is slow.
inline constexpr int kServerStartMs = 90000;
inline constexpr int kServerReplyMs = 30000;
inline constexpr int kServerStopMs = 120000;

// The default virtual host of the sample's copy, and an application of it: its Application.xml and, when a
// script is given, its main.asc.
inline constexpr char kSampleHost[] = "inst/conf/_defaultRoot_/_defaultVHost_/";
inline bool writeSampleApp(TestInstallation& install, const std::string& name, const std::string& script,
                           const std::string& applicationXml = "<Application/>") {
    return install.writeFile(std::string(kSampleHost) + name + "/Application.xml", applicationXml) &&
           (script.empty() || install.writeFile(std::string(kSampleHost) + name + "/main.asc", script));
}

// The next shared-object message of the named object that match accepts.
inline std::optional<SoMessage> waitForSoMessage(RtmpTestClient& client, const std::string& name,
                                                 const std::function<bool(const SoMessage&)>& match, int timeoutMs) {
    std::optional<SoMessage> found;
    client.waitForMessage(
        [&](const RtmpMessage& m) {
            if (m.type != RtmpType::SharedObject)
                return false;
            auto decoded = SoMessage::decode(m.body);
            if (!decoded || decoded->name != name || !match(*decoded))
                return false;
            found = decoded;
            return true;
        },
        timeoutMs);
    return found;
}

// Reads a text again and again (50 ms apart) until it holds every one of the texts or the time is up; the last
// text read.
inline std::string readUntilAll(const std::function<std::string()>& read, const std::vector<std::string>& texts,
                                int timeoutMs) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        text = read();
        bool all = true;
        for (const std::string& wanted : texts)
            all = all && text.find(wanted) != std::string::npos;
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

class ServerProcess {
public:
    using Clock = std::chrono::steady_clock;

    explicit ServerProcess(TestInstallation& install) : ServerProcess(install, "Quillaro", "") {}
    // Another program of the build; its files in the installation carry the prefix ("admin-events.log").
    ServerProcess(TestInstallation& install, std::string program, std::string prefix)
        : install(install), program(std::move(program)), prefix(std::move(prefix)) {}
    ~ServerProcess() { kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server in console mode over the configuration file.
    bool spawn(const std::filesystem::path& configFile, rlim_t fileLimit = 0) {
        install.makeDir("registry");
        return spawnWith({"-console", "-conf", configFile.string()}, fileLimit);
    }

    // Starts the program with the arguments in a working folder of its own; fileLimit, when not 0, becomes its
    // open-file limit.
    bool spawnWith(const std::vector<std::string>& args, rlim_t fileLimit = 0) {
        kill();
        install.remove(prefix + "events.log");
        install.makeDir(prefix + "cwd");
        std::string path = std::string(QL_BIN_DIR) + "/" + program;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZQ_", 3) != 0)
                env.emplace_back(*e);
        env.push_back("ZQ_EVENT_LOG=" + install.path(prefix + "events.log").string());
        env.push_back("ZQ_REGISTRY_ROOT=" + install.path("registry").string());
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<const char*> argv{path.c_str()};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::string output = install.path(prefix + "output.txt").string();
        std::string cwd = install.path(prefix + "cwd").string();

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
            execve(argv[0], const_cast<char**>(argv.data()), envp.data());
            _exit(127);
        }
        return true;
    }

    // Starts the program until it listens, on a new free port for each try: listenOn writes the port into the
    // installation's configuration before each start. Test failures are reported here; port keeps the last one.
    void startOnFreePort(const std::filesystem::path& configFile, const std::function<bool(uint16_t)>& listenOn,
                         uint16_t& port, int timeoutMs, rlim_t fileLimit = 0) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeTcpPort();
            ASSERT_NE(port, 0);
            ASSERT_TRUE(listenOn(port));
            ASSERT_TRUE(spawn(configFile, fileLimit));
            if (waitForLog("Server started (", timeoutMs)) {
                // The listener threads may come up just after the report.
                auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
                while (Clock::now() < end) {
                    RtmpTestClient probe;
                    if (probe.connectTcp(port, 1000))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                FAIL() << "the server does not listen on " << port << "\n" << describe();
            }
            // Another process took the port in the meantime: the start fails with 100.
            bool portTaken = eventLog().find("Failed to create listener") != std::string::npos;
            kill();
            if (!portTaken)
                break;
        }
        FAIL() << "the server did not start\n" << describe();
    }

    // Starts the server over the copy of the sample (see copySample) until it listens.
    void startOverSample(const std::string& sampleAdaptor, uint16_t& port, int timeoutMs, rlim_t fileLimit = 0) {
        startOnFreePort(
            install.path("inst/conf/Server.xml"),
            [&](uint16_t p) { return install.writeFile(kSampleAdaptorXml, withListenPort(sampleAdaptor, p)); }, port,
            timeoutMs, fileLimit);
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
        this->signal(signal);
        return waitForExit(timeoutMs);
    }

    // Sends the signal, if the program still runs, without waiting.
    void signal(int signal) {
        if (running())
            ::kill(pid, signal);
    }

    // Waits for the process to end on its own; its exit code, or nothing when it did not exit in time.
    std::optional<int> waitForExit(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return exitCode();
    }

    void kill() {
        if (running()) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            exited = true;
        }
        pid = -1;
    }

    // The exit code once the process has exited normally, else nothing.
    std::optional<int> exitCode() {
        running();
        if (!exited || !WIFEXITED(status))
            return std::nullopt;
        return WEXITSTATUS(status);
    }

    pid_t processId() const { return pid; }
    std::string eventLog() const { return readAll(install.path(prefix + "events.log")); }
    std::string output() const { return readAll(install.path(prefix + "output.txt")); }
    // Both files, for a failure message.
    std::string describe() const {
        std::string name = program == "Quillaro" ? "" : "(" + program + ") ";
        return name + "event log:\n" + eventLog() + "\n" + name + "console:\n" + output();
    }

private:
    TestInstallation& install;
    const std::string program;
    const std::string prefix;
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
};

// Time-outs and the super-user of the administration tests' installations.
inline constexpr int kAdminStartMs = 90000;
inline constexpr int kAdminReplyMs = 30000;
inline constexpr int kAdminStopMs = 150000;
inline constexpr char kAdminServerXml[] = "conf/Server.xml";
inline constexpr char kAdminAdaptorXml[] = "conf/_defaultRoot_/Adaptor.xml";
inline constexpr char kAdminRootUser[] = "root";
inline constexpr char kAdminRootPassword[] = "r00t-Pa55";

// Opens an administration link to a host at a level ("server" or "vhost"); the reply to the connect, or nothing.
inline std::optional<RtmpCommand> connectAdmin(RtmpTestClient& client, uint16_t port, const std::string& vhost,
                                               const std::string& user, const std::string& password,
                                               const std::string& level) {
    if (!client.open(port, kAdminReplyMs))
        return std::nullopt;
    Amf0Value object = client.connectObject(
        "admin",
        {{"qplUrl", "????"}, {"admin", level}, {"timestamp", "1798372800"}, {"vhost", vhost}, {"username", user}});
    return client.connectAndWait(object, {user, password}, kAdminReplyMs);
}

} // namespace qltest
