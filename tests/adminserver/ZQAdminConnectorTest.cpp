// The link to the main server as the admin connector makes and keeps it, against a scripted stand-in.

#include "tests/adminserver/ZQAdminConnectorFakeServer.h"

#include "adminserver/ZQAdminCommandDispatch.h"

#include <future>

namespace adminatest {
namespace {

TEST_F(AdminNetwork, LinkConnectAnnouncesTheAdministratorAndItsAnswerStaysHere) {
    RtmpTestClient client;
    std::optional<RtmpCommand> connect;
    auto link = login(client, connect);
    ASSERT_TRUE(link) << client.lastError() << "\n" << eventLog();

    EXPECT_EQ(connect->name, "connect");
    EXPECT_EQ(connect->transactionId, 1);
    std::vector<std::string> names;
    for (const Amf0Property& p : connect->commandObject.properties) {
        names.push_back(p.name);
        EXPECT_EQ(p.value.type, Amf0Type::String) << p.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app", "zqUrl", "sparqVer", "qplUrl", "timestamp", "admin", "vhost",
                                               "username"}));
    const Amf0Value& object = connect->commandObject;
    EXPECT_EQ(object.stringAt("app"), "admin");
    EXPECT_EQ(object.stringAt("zqUrl"), "rtmp://localhost:" + std::to_string(main.port()) + "/admin");
    EXPECT_EQ(object.stringAt("sparqVer"), "Quillaro/1.0");
    EXPECT_EQ(object.stringAt("qplUrl"), "????");
    EXPECT_FALSE(object.stringAt("timestamp").empty());
    EXPECT_EQ(object.stringAt("admin"), "server");
    // The virtual-host folder the administrator was authenticated for, not the URL's host.
    EXPECT_EQ(object.stringAt("vhost"), "_defaultVHost_");
    EXPECT_EQ(object.stringAt("username"), "root");
    ASSERT_EQ(connect->args.size(), 2u);
    EXPECT_EQ(connect->arg(0), Amf0Value("root"));
    EXPECT_EQ(connect->arg(1), Amf0Value("secret"));

    ZQAdminServerLinkPtr admin = onlyLink();
    ASSERT_TRUE(admin);
    ZQAdminClientPtr serverSide = admin->getServerClient();
    ASSERT_TRUE(serverSide);
    EXPECT_EQ(serverSide->getState(), ZQAdminClient::kLoggedIn);
    // The main server's answer to the link's connect never reaches the administrator.
    EXPECT_FALSE(client.waitForCommand([](const RtmpCommand& c) { return c.transactionId == 1; }, 300));
}

TEST_F(AdminNetwork, MessagesTravelUnchangedBothWaysAndPingsAreAnswered) {
    RtmpTestClient client;
    std::optional<RtmpCommand> connect;
    auto link = login(client, connect);
    ASSERT_TRUE(link) << eventLog();

    // Administrator to main server: same body, type, stream id and timestamp.
    RtmpMessage sent;
    sent.type = RtmpType::Command;
    sent.streamId = 0;
    sent.timestamp = 4242;
    sent.body = amf0EncodeAll({"getApps", 7, Amf0Value::null(), "x"});
    ASSERT_TRUE(client.sendMessage(sent));
    auto forwarded = link->readMessage(kWaitMs);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->type, sent.type);
    EXPECT_EQ(forwarded->streamId, sent.streamId);
    EXPECT_EQ(forwarded->timestamp, sent.timestamp);
    EXPECT_EQ(forwarded->body, sent.body);

    // Main server to administrator: a reply and a data message on a stream, both relayed as they are.
    ASSERT_TRUE(link->sendCommand("_result", 7, Amf0Value::null(), {"data"}, 0, 99));
    auto reply = client.waitForResult(7, kWaitMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->arg(0), Amf0Value("data"));
    EXPECT_EQ(reply->timestamp, 99u);
    RtmpMessage log;
    log.type = RtmpType::Data;
    log.streamId = 1;
    log.timestamp = 1234;
    log.body = amf0EncodeAll({"onLog", Amf0Value::object({{"description", "hello"}})});
    ASSERT_TRUE(link->sendMessage(log, 5));
    auto relayed = client.waitForMessage([](const RtmpMessage& m) { return m.type == RtmpType::Data; }, kWaitMs);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->streamId, 1u);
    EXPECT_EQ(relayed->timestamp, 1234u);
    EXPECT_EQ(relayed->body, log.body);

    // The main server pings its clients; the link answers with the same timestamp.
    RtmpMessage ping;
    ping.type = RtmpType::UserControl;
    ping.body = {0, 6, 0x12, 0x34, 0x56, 0x78};
    ASSERT_TRUE(link->sendMessage(ping, 2));
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        auto m = link->readMessage(kWaitMs / 20, false);
        answered =
            m && m->type == RtmpType::UserControl && m->body == std::vector<uint8_t>{0, 7, 0x12, 0x34, 0x56, 0x78};
    }
    EXPECT_TRUE(answered);
}

TEST_F(AdminNetwork, CloseFromTheMainServerEndsOnlyTheLink) {
    RtmpTestClient client;
    std::optional<RtmpCommand> connect;
    auto link = login(client, connect);
    ASSERT_TRUE(link) << eventLog();

    ASSERT_TRUE(link->sendCommand("close", 0, Amf0Value::null(), {}));
    auto status = client.waitForStatus("Admin.Server.Disconnect", kWaitMs);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->arg(0).stringAt("level"), "status");
    EXPECT_EQ(status->arg(0).stringAt("description"), "Connection to Quillaro has been disconnected.");
    EXPECT_TRUE(link->waitForClose(kWaitMs));
    // The administrator is still connected and logged in; a forward now finds no link and gets no answer.
    ZQAdminServerLinkPtr admin = onlyLink();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->getClient()->getState(), ZQAdminClient::kLoggedIn);
    EXPECT_FALSE(client.peerClosed());
}

TEST_F(AdminNetwork, OwedStopReplyIsSentOnceWhateverComesFirst) {
    struct Case {
        bool mainAnswersFirst;
    };
    for (Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.mainAnswersFirst ? "answered before the drop" : "dropped before the answer");
        RtmpTestClient client;
        std::optional<RtmpCommand> connect;
        auto link = login(client, connect);
        ASSERT_TRUE(link) << eventLog();
        ZQAdminServerLinkPtr admin = onlyLink();
        ASSERT_TRUE(admin);
        {
            // What stopVHost leaves on the link before it forwards.
            ZQLockGuard guard(admin->lock());
            admin->stopReplyPending = 1;
            admin->pendingTransactionId = 9;
        }
        if (c.mainAnswersFirst) {
            ASSERT_TRUE(link->sendCommand("_result", 9, Amf0Value::null(), {"from main"}));
        }
        link->close();
        auto first = client.waitForResult(9, kWaitMs);
        ASSERT_TRUE(first);
        if (c.mainAnswersFirst) {
            EXPECT_EQ(first->arg(0), Amf0Value("from main"));
        } else {
            EXPECT_EQ(first->arg(0).stringAt("level"), "status");
            EXPECT_EQ(first->arg(0).stringAt("code"), "NetConnection.Call.Success");
        }
        EXPECT_TRUE(client.waitForStatus("Admin.Server.Disconnect", kWaitMs));
        EXPECT_FALSE(client.waitForResult(9, 500)) << "a second answer";
        client.close();
        // The adaptor drops the link once the administrator has gone.
        for (int i = 0; i < 200 && adaptor->links.size() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(adaptor->links.size(), 0u);
    }
}

TEST_F(AdminNetwork, MarkedLinkReconnectsAfterALossAndReportsTheAnswer) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        RtmpTestClient client;
        std::optional<RtmpCommand> connect;
        auto link = login(client, connect);
        ASSERT_TRUE(link) << eventLog();
        ZQAdminServerLinkPtr admin = onlyLink();
        ASSERT_TRUE(admin);
        admin->reconnectOnLoss = 1;
        link->close();
        EXPECT_TRUE(client.waitForStatus("Admin.Server.Disconnect", kWaitMs));
        auto again = main.accept();
        ASSERT_TRUE(again);
        auto second = again->readCommand(kWaitMs);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->name, "connect");
        ASSERT_TRUE(accept ? again->acceptConnect() : again->rejectConnect());
        EXPECT_TRUE(client.waitForStatus(accept ? "Admin.Server.Reconnect.Success" : "Admin.Server.Reconnect.Rejected",
                                         kWaitMs));
        EXPECT_EQ(admin->reconnectOnLoss.load(), 0);
        client.close();
        for (int i = 0; i < 200 && adaptor->links.size() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(AdminNetwork, LoginStillSucceedsWhenTheMainServerIsDown) {
    main.stopListening();
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kWaitMs));
    double txn = client.connect(client.connectObject("admin"), {"root", "secret"});
    auto reply = client.waitForResult(txn, kWaitMs);
    ASSERT_TRUE(reply) << eventLog();
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success");
    ZQAdminServerLinkPtr admin = onlyLink();
    ASSERT_TRUE(admin);
    EXPECT_FALSE(admin->getServerClient());
    EXPECT_NE(eventLog().find("0xc000040a"), std::string::npos) << eventLog();
    // A second attempt on the same link fails the same way.
    EXPECT_FALSE(admin->connectAndWait());
}

TEST_F(AdminNetwork, StartVHostConnectsALinkWhoseFirstConnectFailed) {
    main.stopListening();
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kWaitMs));
    auto reply = client.waitForResult(client.connect(client.connectObject("admin"), {"root", "secret"}), kWaitMs);
    ASSERT_TRUE(reply) << eventLog();
    ZQAdminServerLinkPtr admin = onlyLink();
    ASSERT_TRUE(admin);
    ASSERT_FALSE(admin->getServerClient());

    // The main server is back (on a port of its own here) when the administrator starts its host.
    FakeMainServer back;
    admin->setUrl(ZQMBString(("rtmp://localhost:" + std::to_string(back.port()) + "/admin").c_str()));
    ZQAmfCommand start;
    start.setName("startVHost");
    ZQAmfValue txn;
    txn.setNumber(9);
    start.setTransactionId(txn);
    ZQAdminCommandDispatch dispatch;
    ZQAdminClientPtr administrator = admin->getClient();
    auto dispatched =
        std::async(std::launch::async, [&] { return dispatch.dispatch(*adaptor, administrator, start.toMessage()); });
    auto link = back.accept();
    ASSERT_TRUE(link) << "no connect reached the main server";
    auto connect = link->readCommand(kWaitMs);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->name, "connect");
    ASSERT_TRUE(link->acceptConnect());
    auto forwarded = link->readCommand(kWaitMs);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->name, "startVHost");
    EXPECT_TRUE(dispatched.get());
}

TEST_F(AdminNetwork, RefusedLinkCountsAsAnswered) {
    RtmpTestClient client;
    std::optional<RtmpCommand> connect;
    auto link = login(client, connect, false);
    ASSERT_TRUE(link) << eventLog();
    ZQAdminServerLinkPtr admin = onlyLink();
    ASSERT_TRUE(admin && admin->getServerClient());
    EXPECT_EQ(admin->getServerClient()->getState(), ZQAdminClient::kRefused);
}

TEST_F(AdminNetwork, TwoAdministratorsHaveTheirOwnLinks) {
    RtmpTestClient a, b;
    std::optional<RtmpCommand> ca, cb;
    auto la = login(a, ca);
    ASSERT_TRUE(la);
    auto lb = login(b, cb);
    ASSERT_TRUE(lb);
    EXPECT_EQ(adaptor->links.size(), 2u);
    EXPECT_EQ(connector->links.size(), 2u);
    ASSERT_GE(a.call("ping"), 0);
    auto onA = la->readCommand(kWaitMs);
    ASSERT_TRUE(onA);
    EXPECT_EQ(onA->name, "ping");
    EXPECT_FALSE(lb->readCommand(300));
}

} // namespace
} // namespace adminatest
