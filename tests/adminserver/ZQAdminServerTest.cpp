// The administration server object's command loop and its start over the admin adaptor and connector.

#include "tests/adminserver/ZQAdminConnectorFakeServer.h"

#include <future>

namespace adminatest {
namespace {

class AdminServerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        setenv("ZQ_EVENT_LOG", install.path("events.log").c_str(), 1);
        ZQAdminServer::resetRequestsForTest();
        logic = std::make_shared<LinkingLogic>(0);
        ZQAdminAdaptor::setLogic(logic);
    }
    void TearDown() override {
        ZQAdminAdaptor::setLogic(nullptr);
        ZQAdminServer::resetRequestsForTest();
        unsetenv("ZQ_EVENT_LOG");
    }

    // Runs the loop on a thread of its own; its result once it returns.
    std::future<int> runAsync(ZQAdminServer& server) {
        return std::async(std::launch::async, [&server] { return server.run(); });
    }

    static bool finishes(std::future<int>& result) {
        return result.wait_for(std::chrono::milliseconds(kWaitMs * 3)) == std::future_status::ready;
    }

    std::string eventLog() const { return install.readFile("events.log").value_or(""); }

    TestInstallation install{"ql-adminA-loop"};
    std::shared_ptr<LinkingLogic> logic;
};

TEST_F(AdminServerLoop, StopIsAcceptedOnceAndShutsEverythingDown) {
    ZQAdminServer server;
    EXPECT_EQ(ZQAdminServer::instance(), &server);
    std::future<int> result = runAsync(server);
    for (int i = 0; i < 500 && !server.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(server.isRunning());
    EXPECT_TRUE(server.requestStop());
    EXPECT_FALSE(server.requestStop());
    ASSERT_TRUE(finishes(result));
    EXPECT_EQ(result.get(), 99);
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(server.safeToDelete());
    // Released: the names stay, their objects are gone.
    EXPECT_EQ(server.findAdaptor(u"admin"), nullptr);
    EXPECT_EQ(server.findConnector(u"admin"), nullptr);
    // An abort after the served stop is accepted but reaches no loop.
    EXPECT_TRUE(server.requestAbort());
    EXPECT_FALSE(server.requestAbort());
    EXPECT_NE(eventLog().find("Server started ()."), std::string::npos) << eventLog();
}

TEST_F(AdminServerLoop, TheCommandQueuedFirstDecides) {
    struct Case {
        bool abortFirst;
        int expected;
    };
    for (Case c : {Case{true, 100}, Case{false, 99}}) {
        SCOPED_TRACE(c.abortFirst ? "abort, then stop" : "stop, then abort");
        ZQAdminServer::resetRequestsForTest();
        auto server = std::make_unique<ZQAdminServer>();
        if (c.abortFirst) {
            EXPECT_TRUE(server->requestAbort());
            EXPECT_TRUE(server->requestStop());
        } else {
            EXPECT_TRUE(server->requestStop());
            EXPECT_TRUE(server->requestAbort());
        }
        EXPECT_EQ(server->run(), c.expected);
        EXPECT_EQ(server->safeToDelete(), c.expected == 99);
        // An aborted server keeps running; the test stops it itself.
        if (c.expected == 100) {
            EXPECT_TRUE(server->shutdown());
        }
    }
}

TEST_F(AdminServerLoop, ATakenAdminPortFailsTheStart) {
    FakeMainServer taken;
    ASSERT_NE(taken.port(), 0);
    logic->listenPort = taken.port();
    auto server = std::make_unique<ZQAdminServer>();
    EXPECT_EQ(server->run(), 100);
    EXPECT_FALSE(server->safeToDelete());
    std::string log = eventLog();
    EXPECT_NE(
        log.find("Failed to create listener for adaptor admin, IP 127.0.0.1, port " + std::to_string(taken.port())),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Server initialization failed; service will be stopped."), std::string::npos) << log;
    // The program leaves a failed server to the process's end; the test stops the adaptor's threads itself.
    EXPECT_TRUE(server->shutdown());
}

} // namespace
} // namespace adminatest
