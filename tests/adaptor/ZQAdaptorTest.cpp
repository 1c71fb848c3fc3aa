#include "server/ZQAdaptor.h"

#include "ClientTestSupport.h"
#include "foundation/ZQException.h"
#include "server/ZQServer.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace clienttest;
using qltest::Amf0Value;
using qltest::RtmpCommand;
using qltest::RtmpTestClient;
using qltest::TestInstallation;

namespace {

// Runs the clients' flushes on a thread of its own, timed calls when they are due.
class ThreadScheduler : public ZQClientScheduler {
public:
    ThreadScheduler() : worker_([this] { loop(); }) { ZQClient::setScheduler(this); }
    ~ThreadScheduler() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
        ZQClient::setScheduler(nullptr);
    }
    int64_t schedule(ZQJobFunction f, uintptr_t a1, uintptr_t a2, int32_t delay) override {
        std::lock_guard lock(mutex_);
        int64_t id = delay == 0 ? -2 : nextId_++;
        calls_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), id, f, a1, a2});
        wake_.notify_all();
        return id;
    }
    bool cancelJob(int64_t id) override {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end(); ++it) {
            if (it->id == id) {
                calls_.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    struct Call {
        std::chrono::steady_clock::time_point due;
        int64_t id;
        ZQJobFunction f;
        uintptr_t a1, a2;
    };
    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            auto next = calls_.end();
            for (auto it = calls_.begin(); it != calls_.end(); ++it)
                if (next == calls_.end() || it->due < next->due)
                    next = it;
            if (next == calls_.end()) {
                wake_.wait(lock);
                continue;
            }
            if (next->due > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, next->due);
                continue;
            }
            Call c = *next;
            calls_.erase(next);
            lock.unlock();
            c.f(c.a1, c.a2);
            lock.lock();
        }
        // What is still pending holds client references: run it so they are let go.
        std::vector<Call> rest(calls_.begin(), calls_.end());
        calls_.clear();
        lock.unlock();
        for (Call& c : rest)
            c.f(c.a1, c.a2);
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Call> calls_;
    int64_t nextId_ = 1;
    bool stop_ = false;
    std::thread worker_;
};

// The connect handling as far as these tests need it: a connect is accepted at once, "boom" throws.
class TestHosts : public ZQWaitingClients {
public:
    void routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message) override {
        if (message->type() != ZQMsgCommand)
            return;
        ZQAmfCommand command(message);
        std::string name = command.name.getString() ? command.name.getString() : "";
        {
            std::lock_guard lock(mutex);
            routed.push_back(name);
        }
        if (name == "boom")
            throw ZQException(u"boom");
        if (name == "createStream") {
            ZQAmfCommand result;
            result.setResult();
            result.setTransactionId(command.transactionId);
            ZQAmfValue id;
            id.setNumber(1);
            result.addArg(id);
            client->sendMessage(result.toMessage(), 0, 0, 0);
            return;
        }
        if (name == "play") {
            client->sendStatus(1, 0, ZQString(u"No such stream."), "NetStream.Play.StreamNotFound", nullptr, 0);
            return;
        }
        if (name != "connect")
            return;
        client->setState(ZQClient::kAccepted);
        ZQAmfCommand result;
        result.setResult();
        result.setTransactionId(command.transactionId);
        result.setStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
        client->sendMessage(result.toMessage(), 0, 0, 0);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        return routed;
    }
    std::mutex mutex;
    std::vector<std::string> routed;
};

class AdaptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        useBuiltMessages();
        // Another process may take the free port before the listener binds it: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = qltest::freeTcpPort();
            install.writeFile("main/Adaptor.xml", "<Adaptor><HostPortList><HostPort>127.0.0.1:" + std::to_string(port) +
                                                      "</HostPort></HostPortList></Adaptor>");
            adaptor = std::make_unique<ZQAdaptor>(u"main", 0, ZQString((install.root().string() + "/main").c_str()));
            auto owned = std::make_unique<TestHosts>();
            hosts = owned.get();
            adaptor->setHosts(std::move(owned));
            if (adaptor->start() && !adaptor->listeners().empty())
                return;
            adaptor->stop();
            adaptor.reset();
        }
        FAIL() << "no listener could be started";
    }
    void TearDown() override {
        if (adaptor) {
            EXPECT_TRUE(adaptor->stop());
        }
        adaptor.reset();
    }

    EventLogCapture events;
    ThreadScheduler scheduler;
    TestInstallation install;
    uint16_t port = 0;
    std::unique_ptr<ZQAdaptor> adaptor;
    TestHosts* hosts = nullptr;
};

TEST_F(AdaptorTest, AcceptsAClientAndRoutesItsConnect) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, 10000)) << client.lastError();
    auto reply = client.connectAndWait("live", 10000);
    ASSERT_TRUE(reply) << client.lastError();
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success");

    // A ping request is answered with the same value.
    ASSERT_TRUE(client.sendPingRequest(0x01020304));
    auto pong =
        client.waitForMessage([](const qltest::RtmpMessage& m) { return m.type == 4 && m.u16At(0) == 7; }, 10000);
    ASSERT_TRUE(pong) << client.lastError();
    EXPECT_EQ(pong->body, (std::vector<uint8_t>{0, 7, 1, 2, 3, 4}));
    EXPECT_EQ(hosts->names(), std::vector<std::string>{"connect"});
}

// Replies the socket takes at once have no completion; the adaptor's figures must still hold them.
TEST_F(AdaptorTest, DirectSendsCountInTheAdaptorFigures) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, 10000)) << client.lastError();
    ASSERT_TRUE(client.connectAndWait("live", 10000)) << client.lastError();
    ASSERT_TRUE(client.sendPingRequest(7));
    ASSERT_TRUE(
        client.waitForMessage([](const qltest::RtmpMessage& m) { return m.type == 4 && m.u16At(0) == 7; }, 10000))
        << client.lastError();
    // The figures are added just after the send, so the peer may read the bytes a moment before.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (adaptor->bytesWritten() < client.bytesReceived() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(adaptor->bytesWritten(), client.bytesReceived());
    // Handshake, connect reply and pong are at least two separate sends.
    EXPECT_GE(adaptor->writes(), 2u);
    EXPECT_EQ(adaptor->sendCompletions(), adaptor->writes());
}

TEST_F(AdaptorTest, BadHandshakeDropsThatClientOnly) {
    RtmpTestClient good;
    ASSERT_TRUE(good.open(port, 10000)) << good.lastError();
    ASSERT_TRUE(good.connectAndWait("live", 10000)) << good.lastError();

    RtmpTestClient bad;
    ASSERT_TRUE(bad.connectTcp(port, 10000));
    std::vector<uint8_t> hello(1537, 0xAB);
    hello[0] = 9;
    ASSERT_TRUE(bad.sendRaw(hello));
    EXPECT_TRUE(bad.waitForClose(10000));
    for (int i = 0; i < 100 && events.count(0xc0000405) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.count(0xc0000405), 1);
    std::string log = events.text();
    EXPECT_NE(log.find("Bad network data; terminating connection"), std::string::npos) << log;
    EXPECT_NE(log.find("09 AB AB"), std::string::npos) << log;
    // At most 50 bytes are shown.
    std::string fiftyOne = "09 ";
    for (int i = 0; i < 50; ++i)
        fiftyOne += "AB ";
    EXPECT_EQ(log.find(fiftyOne), std::string::npos);
    EXPECT_NE(log.find(fiftyOne.substr(0, 50 * 3)), std::string::npos);

    // The other client is untouched.
    ASSERT_TRUE(good.sendPingRequest(5));
    EXPECT_TRUE(good.waitForMessage([](const qltest::RtmpMessage& m) { return m.type == 4 && m.u16At(0) == 7; }, 10000))
        << good.lastError();
}

TEST_F(AdaptorTest, ExceptionWhileRoutingReportsTheMessageAndDropsTheClient) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, 10000)) << client.lastError();
    ASSERT_TRUE(client.connectAndWait("live", 10000)) << client.lastError();
    client.call("boom", {Amf0Value(1.0)});
    EXPECT_TRUE(client.waitForClose(10000));
    for (int i = 0; i < 100 && events.count(0xc0000490) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string log = events.text();
    EXPECT_EQ(events.count(0xc0000490), 1) << log;
    EXPECT_NE(log.find("Type: 20"), std::string::npos) << log;
    EXPECT_NE(log.find("App: Unknown"), std::string::npos) << log;
}

// An independent client: rtmpdump goes through the handshake, connect, createStream and play.
TEST_F(AdaptorTest, RtmpdumpTalksToTheAdaptor) {
    std::string command = "timeout -k 5 30 rtmpdump -z -m 10 -r rtmp://127.0.0.1:" + std::to_string(port) +
                          "/live/missing -o /dev/null 2>&1";
    std::string output;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            output.append(buf, n);
        pclose(p);
    }
    EXPECT_NE(output.find("NetStream.Play.StreamNotFound"), std::string::npos) << output;
    auto names = hosts->names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "connect");
    EXPECT_NE(std::find(names.begin(), names.end(), "createStream"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "play"), names.end());
}

TEST_F(AdaptorTest, AcknowledgesByThePeersWindow) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, 10000)) << client.lastError();
    ASSERT_TRUE(client.connectAndWait("live", 10000)) << client.lastError();
    ASSERT_TRUE(client.sendWindowAckSize(2000));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.sendAudio(1, uint32_t(i), std::vector<uint8_t>(500, 0xAF)));
    auto ack = client.waitForMessage([](const qltest::RtmpMessage& m) { return m.type == 3; }, 10000);
    ASSERT_TRUE(ack) << client.lastError();
    EXPECT_GE(ack->u32At(0), 2000u);
}

// Control messages too short for their fields end that connection as bad data.
TEST_F(AdaptorTest, ShortControlMessagesDropTheClient) {
    int reports = 0;
    for (uint8_t type : {1, 3, 5}) {
        RtmpTestClient client;
        ASSERT_TRUE(client.open(port, 10000)) << client.lastError();
        ASSERT_TRUE(client.connectAndWait("live", 10000)) << client.lastError();
        qltest::RtmpMessage m;
        m.type = type;
        m.chunkStreamId = 2;
        m.body = {0, 1};
        ASSERT_TRUE(client.sendMessage(m));
        EXPECT_TRUE(client.waitForClose(10000)) << int(type);
        ++reports;
        for (int i = 0; i < 100 && events.count(0xc0000405) < reports; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(events.count(0xc0000405), reports) << int(type);
    }
}

TEST_F(AdaptorTest, SecondDisconnectDoesNothing) {
    ZQClientPtr lone(new ZQClient(nullptr));
    lone->disconnectPending = 1;
    EXPECT_TRUE(adaptor->disconnect(ZQRefObjectPtr(lone.get())));
    EXPECT_FALSE(adaptor->disconnect(ZQRefObjectPtr(lone.get())));
}

TEST_F(AdaptorTest, ConfigValuesNeedAServerAdministrator) {
    ZQClientPtr admin(new ZQClient(nullptr));
    std::vector<ZQString> path{u"HostPortList", u"HostPort"};
    ZQString value;
    admin->adminLevel = 2;
    EXPECT_THROW(adaptor->getConfigValue(admin, path, value), ZQInvalidAdminPriv);
    admin->adminLevel = 1;
    ASSERT_TRUE(adaptor->getConfigValue(admin, path, value));
    EXPECT_EQ(value, ZQString(("127.0.0.1:" + std::to_string(port)).c_str()));
    EXPECT_FALSE(adaptor->getConfigValue(admin, {u"VirtualHost:_defaultVHost_", u"x"}, value));
}

TEST_F(AdaptorTest, ConcurrentConfigEditsAndReadsKeepTheTreeWhole) {
    ZQClientPtr admin(new ZQClient(nullptr));
    admin->adminLevel = 1;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Two editors add and remove an element, each saving the file; readers walk the tree meanwhile.
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 400; ++i) {
                adaptor->setConfigValue(admin, {u"Scratch"},
                                        ZQString(("<Item>" + std::to_string(w) + "</Item>").c_str()));
                adaptor->setConfigValue(admin, {u"Scratch"}, ZQString());
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!done.load()) {
                ZQString value;
                adaptor->getConfigValue(admin, {u"Scratch"}, value);
                ZQXmlElementPtr tree;
                adaptor->getConfig(tree);
                if (tree)
                    value = tree->toString();
            }
        });
    threads[0].join();
    threads[1].join();
    done = true;
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    ZQString port;
    ASSERT_TRUE(adaptor->getConfigValue(admin, {u"HostPortList", u"HostPort"}, port));
    EXPECT_EQ(port, ZQString(("127.0.0.1:" + std::to_string(this->port)).c_str()));
    // What was saved last is a whole file.
    ZQXmlElementPtr saved = ZQXmlElement::loadFile(ZQString((install.root().string() + "/main/Adaptor.xml").c_str()));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->findChild(ZQString(u"HostPortList")));
}

// Listen addresses without a socket: the server's table of ports in use decides, then listeners are made.
class ListenAddressTest : public ::testing::Test {
protected:
    void SetUp() override { useBuiltMessages(); }
    std::unique_ptr<ZQAdaptor> make(const std::string& name, const std::vector<std::string>& hostPorts) {
        std::string xml = "<Adaptor><HostPortList>";
        for (auto& h : hostPorts)
            xml += "<HostPort>" + h + "</HostPort>";
        xml += "</HostPortList></Adaptor>";
        install.writeFile(name + "/Adaptor.xml", xml);
        return std::make_unique<ZQAdaptor>(ZQString(name.c_str()), 0,
                                           ZQString((install.root().string() + "/" + name).c_str()));
    }
    std::vector<std::string> listening(ZQAdaptor& a) {
        std::vector<std::string> out;
        for (ZQListener* l : a.listeners())
            out.push_back(std::string(l->address.toUtf8().c_str()) + ":" + std::to_string(l->port));
        return out;
    }
    EventLogCapture events;
    TestInstallation install;
    ZQServer server; // holds the table of ports in use
};

TEST_F(ListenAddressTest, PortsAreReservedAndTakenOnesReported) {
    uint16_t p1 = qltest::freeTcpPort(), p2 = qltest::freeTcpPort(), p3 = qltest::freeTcpPort();
    std::string s1 = std::to_string(p1), s2 = std::to_string(p2), s3 = std::to_string(p3);
    auto a = make("a", {":" + s1 + "," + s2, "127.0.0.1:" + s3, "127.0.0.1:" + s1, "127.0.0.1:70000,0,x"});
    EXPECT_TRUE(a->readListenAddresses());
    EXPECT_EQ(listening(*a), (std::vector<std::string>{":" + s1, ":" + s2, "127.0.0.1:" + s3}));
    EXPECT_EQ(events.count(0x8000045b), 1);
    EXPECT_NE(events.text().find("IP 127.0.0.1 and port " + s1), std::string::npos) << events.text();

    // A second adaptor asking for a taken port reports it and falls back to the default address, which
    // is taken too here.
    server.addPortInUse(u"", 1935);
    auto b = make("b", {":" + s2});
    EXPECT_FALSE(b->readListenAddresses());
    EXPECT_TRUE(listening(*b).empty());
    EXPECT_EQ(events.count(0x8000045b), 3);
    EXPECT_NE(events.text().find("IP any and port 1935"), std::string::npos) << events.text();
}

} // namespace

namespace {

TEST(AdaptorDeathTest, UnreadableConfigurationEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestInstallation install;
    install.writeFile("broken/Adaptor.xml", "<Adaptor><unclosed>");
    std::string folder = install.root().string() + "/broken";
    EXPECT_EXIT(
        {
            EventLogCapture events;
            ZQAdaptor adaptor(u"broken", 0, ZQString(folder.c_str()));
        },
        ::testing::ExitedWithCode(255), "");
}

} // namespace
