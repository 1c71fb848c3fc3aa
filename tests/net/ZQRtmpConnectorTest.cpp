#include "net/ZQRtmpConnector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/ZQAmfCommand.h"
#include "net/ZQLoopbackRegistry.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/net/OutboundTestSupport.h"
#include "tests/support/Amf0.h"
#include "tests/support/RtmpTestClient.h"

using namespace outboundtest;
using qltest::Amf0Value;
using qltest::RtmpChunkReader;
using qltest::RtmpChunkWriter;
using qltest::RtmpCommand;
using qltest::RtmpMessage;

namespace {

// What the stub peer does once it has read the connect command.
enum class Answer { Result, Error, Close, Nothing, OldVersion, HangUpInHandshake, ResultThenHangUp };

// A peer of another make on loopback, built from the test support's own protocol code: it runs the
// accepting side of the handshake, records what it reads and answers the connect as told.
class StubPeer {
public:
    explicit StubPeer(Answer answer) : answer_(answer), listener_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return listener_.port(); }
    std::optional<RtmpMessage> connectMessage() {
        std::lock_guard lock(mutex_);
        return connect_;
    }
    bool peerClosed() const { return listener_.finished.load() > 0; }

private:
    void send(int fd, const RtmpMessage& m) {
        std::vector<uint8_t> out;
        writer_.write(m, 3, out);
        sendText(fd, std::string(out.begin(), out.end()));
    }
    static RtmpMessage command(const std::vector<Amf0Value>& values, uint8_t type = 20) {
        RtmpMessage m;
        m.type = type;
        m.body = qltest::amf0EncodeAll(values);
        return m;
    }
    void serve(int fd) {
        std::vector<uint8_t> c0c1(1537);
        if (!recvExactly(fd, c0c1.data(), c0c1.size(), 10000) || answer_ == Answer::HangUpInHandshake)
            return;
        std::string hello(1537, '\0');
        hello[0] = answer_ == Answer::OldVersion ? 1 : 3;
        std::string echo(c0c1.begin() + 1, c0c1.end());
        sendText(fd, hello + echo);
        if (answer_ == Answer::OldVersion) {
            char byte;
            while (recvWithin(fd, &byte, 1, 10000) > 0) {
            }
            return;
        }
        std::vector<uint8_t> c2(1536);
        if (!recvExactly(fd, c2.data(), c2.size(), 10000))
            return;
        RtmpChunkReader reader;
        for (;;) {
            uint8_t buffer[4096];
            long n = recvWithin(fd, buffer, sizeof buffer, 10000);
            if (n <= 0)
                return;
            reader.feed(buffer, size_t(n));
            RtmpMessage m;
            RtmpChunkReader::Status status;
            while ((status = reader.next(m)) == RtmpChunkReader::Status::Message) {
                auto parsed = m.type == 20 ? RtmpCommand::parse(m) : std::nullopt;
                if (!parsed || parsed->name != "connect")
                    continue;
                {
                    std::lock_guard lock(mutex_);
                    connect_ = m;
                }
                answer(fd);
                if (answer_ == Answer::ResultThenHangUp)
                    return;
            }
            if (status == RtmpChunkReader::Status::Error)
                return;
        }
    }
    void answer(int fd) {
        Amf0Value success = Amf0Value::object({{"level", "status"}, {"code", "NetConnection.Connect.Success"}});
        Amf0Value refused = Amf0Value::object({{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}});
        switch (answer_) {
        case Answer::ResultThenHangUp:
            send(fd, command({"_result", 1.0, Amf0Value::null(), success}));
            break;
        case Answer::Result:
            send(fd, command({"_result", 1.0, Amf0Value::null(), success}));
            // A call of the peer's own after the answer goes to the connection.
            send(fd, command({"hello", 0.0, Amf0Value::null(), "there"}));
            break;
        case Answer::Error:
            send(fd, command({"_error", 1.0, Amf0Value::null(), refused}));
            // Not a command: ignored while the link is not accepted.
            send(fd, command({"onMetaData", "x"}, 18));
            break;
        case Answer::Close:
            send(fd, command({"close", 0.0, Amf0Value::null()}));
            break;
        default:
            break;
        }
    }

    Answer answer_;
    RtmpChunkWriter writer_;
    std::mutex mutex_;
    std::optional<RtmpMessage> connect_;
    LoopbackListener listener_;
};

class RtmpConnectorTest : public ::testing::Test {
protected:
    void SetUp() override { makeConnector(ZQXmlElementPtr()); }
    void TearDown() override {
        if (nc)
            nc->close();
        connector->stop();
        // The recorded events hold the connection, which holds the instance: let go of them.
        instance->clear();
    }
    void makeConnector(const ZQXmlElementPtr& config) {
        if (connector)
            connector->stop();
        connector = std::make_unique<ZQRtmpConnector>(config);
        environment.connectors["rtmp"] = connector.get();
        ASSERT_TRUE(connector->start());
        nc = ZQRefPtr<ZQNetConnection>(new ZQNetConnection(instanceRef));
        nc->setScriptObject(this);
    }
    bool open(uint16_t port, const std::string& app = "app/inst", const std::vector<uint8_t>& args = {}) {
        return nc->connect(ZQMBString(uri(port, app).c_str()), args.data(), uint32_t(args.size()));
    }
    static std::string uri(uint16_t port, const std::string& app) {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
    }
    TestLinkClient* link() { return dynamic_cast<TestLinkClient*>(nc->getClient().get()); }

    TestEnvironment environment;
    FakeInstance* instance = new FakeInstance;
    ZQNetConnectionOwnerPtr instanceRef{instance};
    std::unique_ptr<ZQRtmpConnector> connector;
    ZQRefPtr<ZQNetConnection> nc;
};

} // namespace

TEST_F(RtmpConnectorTest, ConnectCommandIsWrittenExactly) {
    struct Case {
        const char* config;
        const char* qplUrl;
    };
    const Case cases[] = {
        {nullptr, "rtmp:///app/_definst_"},
        {"<Server><ServerDomain>media.example</ServerDomain></Server>", "rtmp://media.example/app/_definst_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qplUrl);
        makeConnector(c.config ? ZQXmlElement::parse(ZQString(c.config)) : ZQXmlElementPtr());
        StubPeer peer(Answer::Nothing);
        std::vector<uint8_t> args = qltest::amf0EncodeAll({"extra", 5.0});
        ASSERT_TRUE(open(peer.port(), "app/inst", args));
        ASSERT_TRUE(waitUntil([&] { return peer.connectMessage().has_value(); }));
        RtmpMessage m = *peer.connectMessage();
        EXPECT_EQ(m.type, 20);
        EXPECT_EQ(m.streamId, 0u);
        std::string zqUrl = uri(peer.port(), "app/inst");
        Amf0Value object = Amf0Value::object({{"app", "app/inst"},
                                              {"zqUrl", zqUrl},
                                              {"sparqVer", "Quillaro/1.0"},
                                              {"qplUrl", c.qplUrl},
                                              {"type", "nonprivate"}});
        EXPECT_EQ(m.body, qltest::amf0EncodeAll({"connect", 1.0, object, "extra", 5.0}));
        EXPECT_EQ(nc->getState(), ZQNetConnection::kConnectSent);
        nc->close();
    }
}

TEST_F(RtmpConnectorTest, ResultConnectsAndLaterMessagesReachTheConnection) {
    StubPeer peer(Answer::Result);
    ASSERT_TRUE(open(peer.port()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    EXPECT_EQ(nc->getState(), ZQNetConnection::kConnected);
    EXPECT_TRUE(nc->isConnected());
    ASSERT_NE(link(), nullptr);
    EXPECT_EQ(link()->getState(), ZQLinkClient::kAccepted);
    auto done = instance->of(kOutboundConnectDone);
    EXPECT_EQ(done[0].first, nc->getClient());
    EXPECT_EQ(done[0].second.get(), nc.get());

    // The peer's own call after the answer arrives as a message of the connection.
    ASSERT_TRUE(instance->waitFor(kOutboundMessage));
    auto* message = dynamic_cast<ZQMsgBuffer*>(instance->of(kOutboundMessage)[0].second.get());
    ASSERT_NE(message, nullptr);
    ZQAmfCommand hello{ZQMsgPtr(message)};
    EXPECT_STREQ(hello.name.getString(), "hello");
    EXPECT_EQ(connector->links().size(), 1u);

    // Our close ends the link once.
    nc->close();
    ASSERT_TRUE(instance->waitFor(kOutboundLinkClosed));
    EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return peer.peerClosed(); }));
    EXPECT_EQ(instance->count(kOutboundLinkClosed), 1u);
}

TEST_F(RtmpConnectorTest, ErrorRefusesAndLaterDataIsIgnored) {
    StubPeer peer(Answer::Error);
    ASSERT_TRUE(open(peer.port()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    EXPECT_EQ(nc->getState(), ZQNetConnection::kRefused);
    ASSERT_NE(link(), nullptr);
    EXPECT_EQ(link()->getState(), ZQLinkClient::kNew);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(instance->count(kOutboundMessage), 0u);
    EXPECT_EQ(link()->receivedCount(), 0u);
}

TEST_F(RtmpConnectorTest, LinkEndsAreReportedOnce) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"close before the answer", Answer::Close},
        {"old handshake version", Answer::OldVersion},
        {"peer hangs up in the handshake", Answer::HangUpInHandshake},
        {"peer never answers", Answer::Nothing},
    };
    connector->connectTimeoutMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instance->clear();
        StubPeer peer(c.answer);
        ASSERT_TRUE(open(peer.port()));
        ASSERT_TRUE(instance->waitFor(kOutboundLinkClosed));
        EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(instance->count(kOutboundLinkClosed), 1u);
        EXPECT_EQ(instance->count(kOutboundConnectDone), 0u);
        EXPECT_NE(nc->getState(), ZQNetConnection::kConnected);
    }
}

TEST_F(RtmpConnectorTest, ALinkEndingAfterItsAnswerClosesTheConnection) {
    StubPeer peer(Answer::ResultThenHangUp);
    ZQAmfCommand call;
    call.setName("later");
    // Before the first connect is answered, what is sent waits for it.
    EXPECT_TRUE(nc->send(call.toMessage()));
    ASSERT_TRUE(open(peer.port()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    ASSERT_TRUE(instance->waitFor(kOutboundLinkClosed));
    EXPECT_FALSE(nc->isConnected());
    EXPECT_EQ(nc->getState(), ZQNetConnection::kClosed);
    EXPECT_FALSE(nc->getClient());
    EXPECT_FALSE(nc->send(call.toMessage()));
    EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
    EXPECT_EQ(instance->count(kOutboundLinkClosed), 1u);
    // A new connect starts afresh.
    StubPeer next(Answer::Result);
    instance->clear();
    ASSERT_TRUE(open(next.port()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    EXPECT_TRUE(nc->isConnected());
    EXPECT_TRUE(nc->send(call.toMessage()));
}

TEST_F(RtmpConnectorTest, ASocketThatCannotJoinThePortIsAFailedConnect) {
    StubPeer peer(Answer::Result);
    TestLinkClient::failReads = true;
    bool opened = open(peer.port());
    bool done = opened && instance->waitFor(kOutboundConnectDone);
    TestLinkClient::failReads = false;
    ASSERT_TRUE(done);
    auto events = instance->of(kOutboundConnectDone);
    EXPECT_FALSE(events[0].first);
    EXPECT_EQ(events[0].second.get(), nc.get());
    EXPECT_FALSE(nc->isConnected());
    EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
    // The link was never used: no connect went out, and its end is not a second report.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(peer.connectMessage().has_value());
    EXPECT_EQ(instance->count(kOutboundLinkClosed), 0u);
    EXPECT_EQ(instance->count(kOutboundConnectDone), 1u);
}

TEST_F(RtmpConnectorTest, RefusedPortGivesConnectDoneWithoutClient) {
    ASSERT_TRUE(open(closedPort()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    auto done = instance->of(kOutboundConnectDone);
    EXPECT_FALSE(done[0].first);
    EXPECT_EQ(done[0].second.get(), nc.get());
    EXPECT_FALSE(nc->isConnected());
    EXPECT_EQ(connector->links().size(), 0u);
}

TEST_F(RtmpConnectorTest, CloseRacingTheAnswerIsHarmless) {
    // Many links whose close races the peer's answer: every one ends once and nothing is left behind.
    StubPeer peer(Answer::Result);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(open(peer.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        nc->close();
    }
    EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
    // The events hold the link clients; once the script has taken them, nothing else does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    instance->clear();
    EXPECT_TRUE(waitUntil([&] { return TestLinkClient::alive.load() == 0; }));
    EXPECT_FALSE(nc->isConnected());
}

TEST_F(RtmpConnectorTest, ALoopbackDialsItsOwnHostAndIsKnownWhileItsLinkLasts) {
    StubPeer peer(Answer::Result);
    // The URI names a host that resolves nowhere; the socket goes to the dial host on the URI's port.
    std::string named = "rtmp://hostb.invalid:" + std::to_string(peer.port()) + "/app/inst";
    nc->setLoopback(true);
    nc->setDialHost(ZQMBString("127.0.0.1"));
    ASSERT_TRUE(nc->connect(ZQMBString(named.c_str()), nullptr, 0));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    EXPECT_TRUE(nc->isConnected());
    auto command = peer.connectMessage() ? RtmpCommand::parse(*peer.connectMessage()) : std::nullopt;
    ASSERT_TRUE(command);
    EXPECT_EQ(command->commandObject.stringAt("zqUrl"), named);
    EXPECT_EQ(ZQLoopbackRegistry::process().size(), 1u);
    nc->close();
    EXPECT_TRUE(waitUntil([&] { return ZQLoopbackRegistry::process().size() == 0; }));

    // An ordinary outbound link is never recorded as the server's own.
    nc->setLoopback(false);
    nc->setDialHost(ZQMBString());
    instance->clear();
    ASSERT_TRUE(open(peer.port()));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone));
    EXPECT_TRUE(nc->isConnected());
    EXPECT_EQ(ZQLoopbackRegistry::process().size(), 0u);
}

// Against the real server: handshake, connect, a call and its answer, close.
TEST_F(RtmpConnectorTest, TalksToTheServerProgram) {
    namespace fs = std::filesystem;
    if (!fs::exists(fs::path(QL_BIN_DIR) / "Quillaro"))
        GTEST_SKIP() << "the server program is not built";
    qltest::TestInstallation install{"ql-outbound"};
    ASSERT_TRUE(install.valid());
    ASSERT_TRUE(install.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
    const char* adaptorXml = "inst/conf/_defaultRoot_/Adaptor.xml";
    auto adaptor = install.readFile(adaptorXml);
    ASSERT_TRUE(adaptor);
    qltest::ServerProcess server{install};
    uint16_t port = 0;
    server.startOnFreePort(
        install.path("inst/conf/Server.xml"),
        [&](uint16_t p) { return install.writeFile(adaptorXml, qltest::withListenPort(*adaptor, p)); }, port, 30000);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(open(port, "live"));
    ASSERT_TRUE(instance->waitFor(kOutboundConnectDone, 1, 30000)) << server.describe();
    ASSERT_EQ(nc->getState(), ZQNetConnection::kConnected) << server.describe();

    ZQAmfCommand call;
    call.setName("createStream");
    ZQAmfValue two;
    two.setNumber(2);
    call.setTransactionId(two);
    call.commandObject.setNull();
    ASSERT_NE(link(), nullptr);
    ASSERT_TRUE(link()->send(call.toMessage()));
    bool answered = waitUntil(
        [&] {
            for (const Event& e : instance->of(kOutboundMessage)) {
                auto* m = dynamic_cast<ZQMsgBuffer*>(e.second.get());
                if (m && m->type() == ZQMsgCommand) {
                    ZQAmfCommand reply{ZQMsgPtr(m)};
                    if (reply.transactionId.toNumber() == 2 && std::string(reply.name.getString()) == "_result")
                        return reply.arg(0).toNumber() >= 1;
                }
            }
            return false;
        },
        30000);
    EXPECT_TRUE(answered) << server.describe();

    nc->close();
    EXPECT_TRUE(instance->waitFor(kOutboundLinkClosed, 1, 30000));
    EXPECT_TRUE(waitUntil([&] { return connector->links().size() == 0; }));
}
