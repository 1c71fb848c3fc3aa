#include "net/ZQLoopbackRegistry.h"

#include <gtest/gtest.h>

#include <memory>

#include "net/ZQConnection.h"
#include "tests/support/ZQSocketTestUtil.h"

namespace {

// Both ends of one TCP connection over 127.0.0.1, each in a ZQConnection as the rtmp connector and the
// adaptor hold them.
struct LinkEnds {
    ZQConnection dialer;
    ZQConnection accepted;
};

class LoopbackRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(listener, kInvalidSocket);
        ASSERT_TRUE(platformBindListen(listener, zqtest::loopback(), 0, 8));
        ASSERT_TRUE(platformLocalAddress(listener, addr, port));
    }
    void TearDown() override { platformCloseSocket(listener); }

    std::unique_ptr<LinkEnds> link() {
        auto ends = std::make_unique<LinkEnds>();
        PlatformSocketHandle s = platformTcpSocket();
        if (s == kInvalidSocket || platformConnect(s, addr, port, 10000, -1) != 0)
            return nullptr;
        ends->dialer.setSocket(s, addr, port);
        uint32_t peerAddr = 0;
        uint16_t peerPort = 0;
        int error = 0;
        PlatformSocketHandle a = platformAccept(listener, -1, peerAddr, peerPort, error);
        if (a == kInvalidSocket)
            return nullptr;
        ends->accepted.setSocket(a, peerAddr, peerPort);
        return ends;
    }

    PlatformSocketHandle listener = platformTcpSocket();
    uint32_t addr = 0;
    uint16_t port = 0;
    ZQLoopbackRegistry registry;
};

} // namespace

TEST_F(LoopbackRegistryTest, OnlyTheFarEndOfARecordedLinkIsRecognised) {
    auto own = link();
    auto other = link();
    ASSERT_TRUE(own && other);
    ASSERT_TRUE(registry.add(7, own->dialer));
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_TRUE(registry.isOwnLoopback(own->accepted));
    // Another client from the same address, and the dialling end itself, are not it.
    EXPECT_FALSE(registry.isOwnLoopback(other->accepted));
    EXPECT_FALSE(registry.isOwnLoopback(own->dialer));
    registry.remove(7);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.isOwnLoopback(own->accepted));
}

TEST_F(LoopbackRegistryTest, AClosedLinkVouchesForNobodyEvenBeforeItIsRemoved) {
    auto own = link();
    ASSERT_TRUE(own);
    ASSERT_TRUE(registry.add(1, own->dialer));
    own->dialer.closeSocket();
    EXPECT_FALSE(registry.isOwnLoopback(own->accepted));
    registry.remove(1);

    // A connection without a socket cannot be recorded, and an accepted one without a socket is no link.
    ZQConnection empty;
    EXPECT_FALSE(registry.add(2, empty));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.isOwnLoopback(empty));
}
