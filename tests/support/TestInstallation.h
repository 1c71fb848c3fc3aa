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

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and read back), 0 on failure. Another
// process may take it before the caller binds it, so callers that can should retry with a new port.
uint16_t freeTcpPort();

} // namespace qltest
