#include "server/ZQClientRegistry.h"

#include "ClientTestSupport.h"
#include "FakeOwner.h"
#include "foundation/ZQException.h"

#include <gtest/gtest.h>

using namespace clienttest;

namespace {

class ClientRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        useBuiltMessages();
        limits = makeResourceLimits(
            ZQXmlElement::parse(u"<ResourceLimits><MaxConnections>2</MaxConnections></ResourceLimits>"));
        app = new FakeOwner;
        app->limits = limits;
        admin = new FakeOwner;
        admin->limits = limits;
        admin->admin = true;
    }
    void TearDown() override {
        for (auto& c : made)
            c->disconnect();
        scheduler.runAll();
    }
    TestClientPtr newClient(FakeOwner* owner, uint16_t state = ZQClient::kAccepted) {
        TestClientPtr c(new TestClient);
        c->setInstance(owner);
        c->setState(state);
        made.push_back(c);
        return c;
    }

    ManualClock clock;
    ManualScheduler scheduler;
    ZQResourceLimitsPtr limits;
    ZQRefPtr<FakeOwner> app, admin;
    std::vector<TestClientPtr> made;
};

TEST_F(ClientRegistryTest, ConnectionLimitHoldsAndAdminClientsAreNotCounted) {
    ZQClientRegistry registry(nullptr, ZQXmlElementPtr());
    EXPECT_TRUE(registry.add(newClient(app.get())));
    TestClientPtr second = newClient(app.get());
    EXPECT_TRUE(registry.add(second));
    try {
        registry.add(newClient(app.get()));
        ADD_FAILURE() << "the third add was admitted";
    } catch (const ZQResourceLimitExceeded& e) {
        EXPECT_EQ(e.messageId(), 0x8000046du);
    }
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(limits->getConnectionCount(), 2);

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(registry.add(newClient(admin.get())));
    EXPECT_EQ(limits->getConnectionCount(), 2);
    EXPECT_EQ(registry.size(), 5u);

    EXPECT_TRUE(registry.remove(second));
    EXPECT_FALSE(registry.remove(second));
    EXPECT_EQ(limits->getConnectionCount(), 1);
    EXPECT_TRUE(registry.add(newClient(app.get())));
}

TEST_F(ClientRegistryTest, IdleSinceIsStampedByTheLastRemove) {
    ZQClientRegistry registry(nullptr, ZQXmlElementPtr());
    TestClientPtr a = newClient(app.get());
    TestClientPtr b = newClient(app.get());
    registry.add(a);
    registry.add(b);
    EXPECT_EQ(registry.idleSince(), 0u);
    registry.remove(a);
    EXPECT_EQ(registry.idleSince(), 0u);
    registry.remove(b);
    EXPECT_EQ(registry.idleSince(), currentTickMs());
    // A refused add leaves the idle time alone.
    limits->setMaxConnections(0);
    EXPECT_THROW(registry.add(newClient(app.get())), ZQResourceLimitExceeded);
    EXPECT_NE(registry.idleSince(), 0u);
    limits->setMaxConnections(-1);
    registry.add(a);
    EXPECT_EQ(registry.idleSince(), 0u);
}

TEST_F(ClientRegistryTest, FindAndBroadcast) {
    ZQClientRegistry registry(nullptr, ZQXmlElementPtr());
    limits->setMaxConnections(-1);
    TestClientPtr sender = newClient(app.get());
    TestClientPtr other = newClient(app.get());
    TestClientPtr pending = newClient(app.get(), ZQClient::kPending);
    for (auto* c : {sender.get(), other.get(), pending.get()})
        registry.add(c);
    EXPECT_EQ(registry.find(other->getId()).get(), other.get());
    EXPECT_TRUE(registry.find(0).isNull());

    ZQMsgPtr m = makeMessage(ZQMsgData, 0, {1, 2, 3});
    EXPECT_TRUE(registry.broadcast(ZQClientPtr(sender.get()), m));
    EXPECT_EQ(other->countQueuedMessages(2), 1u);
    EXPECT_EQ(sender->countQueuedMessages(2), 0u);
    EXPECT_EQ(pending->countQueuedMessages(2), 0u); // refused by its state
    registry.broadcast(ZQClientPtr(), m);
    EXPECT_EQ(sender->countQueuedMessages(2), 1u);
}

TEST_F(ClientRegistryTest, AddAppliesTheInstanceBandwidth) {
    ZQClientRegistry registry(
        nullptr,
        ZQXmlElement::parse(u"<Client><Bandwidth><ServerToClient>400000</ServerToClient></Bandwidth></Client>"));
    TestClientPtr c = newClient(app.get());
    registry.add(c);
    EXPECT_EQ(c->getBandwidthLimit(true), 400000);
}

TEST_F(ClientRegistryTest, VisitorMayRemoveClients) {
    ZQClientRegistry registry(nullptr, ZQXmlElementPtr());
    limits->setMaxConnections(-1);
    for (int i = 0; i < 5; ++i)
        registry.add(newClient(app.get()));
    struct Remover : ZQClientVisitor {
        ZQClientRegistry* registry;
        int seen = 0;
        void visit(ZQClientPtr* client) override {
            ++seen;
            registry->remove(*client);
        }
    } remover;
    remover.registry = &registry;
    registry.visit(remover);
    EXPECT_EQ(remover.seen, 5);
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ClientRegistryTest, CheckClientsPingsIdleClientsAndEndsClosedOnes) {
    ZQClientRegistry registry(nullptr, ZQXmlElementPtr());
    limits->setMaxConnections(-1);
    TestClientPtr idle = newClient(app.get());
    TestClientPtr closed = newClient(app.get(), ZQClient::kCloseSent);
    registry.add(idle);
    registry.add(closed);
    registry.checkClients();
    EXPECT_FALSE(closed->isConnected());
    EXPECT_EQ(idle->pingSent(), 0u); // not idle yet

    clock.advance(ZQClient::kIdleMs);
    registry.checkClients();
    EXPECT_NE(idle->pingSent(), 0u);
    clock.advance(ZQClient::kPingTimeoutMs);
    registry.checkClients();
    EXPECT_EQ(idle->getState(), ZQClient::kDisconnecting);
}

} // namespace
