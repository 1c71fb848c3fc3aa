// The link's own bookkeeping: its URL parts and the map that finds it.

#include "adminserver/ZQAdminServerLink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ZQAdminServerLink, SetUrlSplitsHostPortAndApplication) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* app;
    };
    const Case cases[] = {
        {"rtmp://myhost:1935/admin", "myhost", 1935, "admin"},
        {"rtmp://myhost:1936/admin/x", "myhost", 1936, "admin/x"},
        {"rtmp://myhost/admin", "myhost", 1935, "admin"},
        // Without a path the whole rest is the application, on localhost.
        {"rtmp://myhost", "localhost", 1935, "myhost"},
        {"myhost:2000/admin", "myhost", 2000, "admin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ZQAdminServerLink link{ZQAdminClientPtr()};
        link.setUrl(c.url);
        EXPECT_STREQ(link.getUrl().c_str(), c.url);
        EXPECT_STREQ(link.getUrlHost().c_str(), c.host);
        EXPECT_EQ(link.getPort(), c.port);
        EXPECT_STREQ(link.getApp().c_str(), c.app);
    }
}

TEST(ZQAdminServerLink, NewLinkOwesNothingAndHasNoServerSide) {
    ZQAdminClientPtr admin(new ZQAdminClient(nullptr));
    ZQAdminServerLinkPtr link(new ZQAdminServerLink(admin));
    EXPECT_EQ(link->getClient().get(), admin.get());
    EXPECT_FALSE(link->getServerClient());
    EXPECT_EQ(link->pendingTransactionId, -1);
    EXPECT_EQ(link->reconnectOnLoss.load(), 0);
    // Nothing is owed: the replies only clear their flags.
    link->stopReplyPending = 1;
    EXPECT_TRUE(link->sendStopReply());
    EXPECT_EQ(link->stopReplyPending, 0);
    // Without a connector the link cannot connect.
    EXPECT_FALSE(link->connectAndWait());
    EXPECT_TRUE(link->close());
    EXPECT_EQ(admin->getState(), ZQAdminClient::kClosed);
}

TEST(ZQAdminLinkMap, EntersReplacesRemovesAndVisitsASnapshot) {
    ZQAdminLinkMap map;
    ZQAdminClientPtr a(new ZQAdminClient(nullptr));
    ZQAdminClientPtr b(new ZQAdminClient(nullptr));
    ZQAdminServerLinkPtr first(new ZQAdminServerLink(a));
    ZQAdminServerLinkPtr second(new ZQAdminServerLink(a));
    EXPECT_FALSE(map.set(a, ZQAdminServerLinkPtr()));
    EXPECT_FALSE(map.set(ZQAdminClientPtr(), first));
    EXPECT_TRUE(map.set(a, first));
    EXPECT_TRUE(map.set(a, second));
    EXPECT_EQ(map.find(a).get(), second.get());
    EXPECT_FALSE(map.find(b));
    EXPECT_TRUE(map.set(b, first));

    // A visitor that changes the map while it walks: it sees the entries of the moment the walk began.
    struct Remover : ZQAdminClientVisitor {
        ZQAdminLinkMap* map;
        ZQAdminClientPtr gone;
        std::vector<ZQAdminServerLink*> seen;
        void visit(const ZQAdminServerLinkPtr& link) override {
            seen.push_back(link.get());
            map->remove(gone);
        }
    } remover;
    remover.map = &map;
    remover.gone = b;
    map.forEach(remover);
    EXPECT_EQ(remover.seen.size(), 2u);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_FALSE(map.remove(b));
    EXPECT_TRUE(map.remove(a));
    EXPECT_EQ(map.size(), 0u);
}

TEST(ZQAdminClient, SendsOnlyWhileConnectingLoggedInOrRefusingAndIdsDiffer) {
    ZQAdminClientPtr client(new ZQAdminClient(nullptr));
    ZQAdminClientPtr other(new ZQAdminClient(nullptr));
    EXPECT_NE(client->id(), other->id());
    ZQMsgPtr message;
    message->setType(20);
    for (uint16_t state : {0, 1, 2, 4, 5}) {
        client->setState(state);
        bool queued = client->send(message);
        EXPECT_EQ(queued, state == 1 || state == 2 || state == 4) << state;
    }
    EXPECT_EQ(client->queuedMessages(), 3u) << "without a socket nothing is written";
    client->close();
    EXPECT_EQ(client->getState(), ZQAdminClient::kClosed);
    EXPECT_FALSE(client->isConnected());
}

} // namespace
