#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qltest {
namespace {

TEST(TestInstallation, BuildsATreeAndRemovesItAtTheEnd) {
    std::filesystem::path root;
    TestInstallation outside("ql-keep");
    ASSERT_TRUE(outside.writeFile("kept.txt", "still here"));
    {
        TestInstallation source("ql-src");
        ASSERT_TRUE(source.valid());
        ASSERT_TRUE(source.writeFile("conf/Server.xml", "<Root/>"));
        ASSERT_TRUE(source.writeFile("vhost/applications/live/main.asc", "x"));
        std::filesystem::create_symlink(outside.root(), source.path("link"));

        TestInstallation install;
        root = install.root();
        ASSERT_TRUE(install.copyTree(source.root(), "copy"));
        EXPECT_EQ(install.readFile("copy/conf/Server.xml"), "<Root/>");
        EXPECT_EQ(install.readFile("copy/vhost/applications/live/main.asc"), "x");
        EXPECT_TRUE(std::filesystem::is_symlink(install.path("copy/link")));
        EXPECT_TRUE(install.makeDir("logs/a"));
        EXPECT_TRUE(install.remove("logs"));
        EXPECT_FALSE(install.exists("logs"));

        // Paths that leave the tree are refused.
        EXPECT_FALSE(install.writeFile("../escape", "x"));
        EXPECT_FALSE(install.writeFile("/tmp/escape", "x"));
        EXPECT_TRUE(install.path("a/../b").empty());
        EXPECT_FALSE(install.readFile("missing"));
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(outside.readFile("kept.txt"), "still here") << "the removal must not follow links";
}

// A TCP socket on 127.0.0.1 (port 0: any) with the reuse option, SO_REUSEADDR as the servers under test bind
// theirs; -1 when it cannot bind.
int bindLoopback(uint16_t port, bool listen, int reuse = SO_REUSEADDR) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, reuse, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 0 when a connect to the port succeeds, else its errno.
int connectError(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int error = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST(TestInstallation, FreePortCanBeBoundAndLiesOutsideTheLocalPortRange) {
    uint16_t port = freeTcpPort();
    ASSERT_NE(port, 0);
    int fd = bindLoopback(port, false);
    EXPECT_GE(fd, 0);
    ::close(fd);
    int low = 0, high = 0;
    FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range && std::fscanf(range, "%d %d", &low, &high) == 2) {
        EXPECT_TRUE(port < low || port > high) << port;
    }
    if (range)
        std::fclose(range);
}

TEST(TestInstallation, ARefusedPortRefusesAndCannotBeTaken) {
    {
        RefusedPort refused;
        ASSERT_NE(refused.port(), 0);
        EXPECT_EQ(connectError(refused.port()), ECONNREFUSED);
        EXPECT_LT(bindLoopback(refused.port(), true), 0) << "another listener took the held port";
    }
    // A listener's port handed over: refused from then on, and held.
    int listener = bindLoopback(0, true, SO_REUSEPORT);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);
    EXPECT_EQ(connectError(port), 0);
    RefusedPort held(listener);
    EXPECT_EQ(held.port(), port);
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    EXPECT_LT(bindLoopback(port, true), 0) << "another listener took the held port";
}

} // namespace
} // namespace qltest
