#pragma once

// Helpers of the server tests: a temporary installation with its own copy of the program, and
// running a program with a bounded time, its output captured.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace servertest {

struct RunResult {
    int exitCode = -1000; // the exit status, or -signal when a signal ended it
    std::string out;
    std::string err;
    bool timedOut = false;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/ql-server-XXXXXX";
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Puts the program and the message library side by side in bin/ of the folder, so each test has
// its own "beside the program" folder.
inline std::string installProgram(const std::string& folder, const std::string& program = "Quillaro") {
    std::string bin = folder + "/bin";
    std::filesystem::create_directories(bin);
    for (const std::string& name : {program, std::string("zqSrvMsg.so")}) {
        std::string from = std::string(QL_BIN_DIR) + "/" + name;
        std::string to = bin + "/" + name;
        std::error_code error;
        std::filesystem::create_hard_link(from, to, error);
        if (error)
            std::filesystem::copy_file(from, to, error);
    }
    return bin + "/" + program;
}

// Runs the program with extra environment entries ("NAME=value", or "NAME" to remove one) and
// kills it when it has not ended within the time-out. A signal can be sent once the program's
// standard output shows the given text.
inline RunResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                            int timeoutSeconds = 60, const std::string& signalWhen = "", int signalNumber = 0) {
    RunResult result;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& change : environment) {
        std::string name = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0)
                it = env.erase(it);
            else
                ++it;
        }
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    std::vector<char*> argv;
    std::vector<std::string> argsCopy = args;
    for (auto& arg : argsCopy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool signalled = signalWhen.empty();
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(polled, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i]);
                fds[i] = -1;
            } else {
                sinks[i]->append(buffer, size_t(n));
            }
        }
        if (!signalled &&
            (result.out.find(signalWhen) != std::string::npos || result.err.find(signalWhen) != std::string::npos)) {
            signalled = true;
            kill(child, signalNumber);
        }
    }
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = -WTERMSIG(status);
    return result;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace servertest
