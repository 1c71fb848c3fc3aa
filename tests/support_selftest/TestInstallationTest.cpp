#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(TestInstallation, FreePortCanBeBound) {
    uint16_t port = freeTcpPort();
    ASSERT_NE(port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

} // namespace
} // namespace qltest
