#pragma once

// A throw-away folder tree for a test, removed with everything in it when the object goes away, and a free
// loopback port for a server under test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qltest {

class TestInstallation {
public:
    // Makes a new, empty folder under $TMPDIR (else /tmp) whose name starts with the prefix.
    explicit TestInstallation(std::string_view prefix = "ql-test");
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    // False when the folder could not be made; every other call then fails.
    bool valid() const { return !root_.empty(); }
    const std::filesystem::path& root() const { return root_; }
    // root/relative. Relative paths may not be absolute or step out with "..": such a call fails.
    std::filesystem::path path(std::string_view relative) const;

    // Each returns false on failure, leaving what it could not do undone; folders on the way are made.
    bool makeDir(std::string_view relative);
    bool writeFile(std::string_view relative, std::string_view content);
    // Copies a file or a whole tree (symbolic links copied as links) to root/relative.
    bool copyTree(const std::filesystem::path& from, std::string_view relative = {});
    bool remove(std::string_view relative);

    bool exists(std::string_view relative) const;
    std::optional<std::string> readFile(std::string_view relative) const;

private:
    bool resolve(std::string_view relative, std::filesystem::path& out) const;

    std::filesystem::path root_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, 0 on failure. It lies outside the kernel's range of local
// ports, so no connect takes it as its source port; another test may still bind it first, so callers that can
// should retry with a new port.
uint16_t freeTcpPort();

// A TCP port on 127.0.0.1 where every connect is refused for as long as this object lives: a socket is bound to
// it and never listens, so no other process can take the port and answer.
class RefusedPort {
public:
    RefusedPort();
    // Holds the port a listener of this process is bound to and closes the listener, so that the port goes
    // from answering to refusing with no moment at which another process could bind it. The listener must have
    // been bound with SO_REUSEPORT.
    explicit RefusedPort(int listenerToClose);
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace qltest
