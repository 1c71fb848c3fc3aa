// The whole road of a connect: a server started in this process over a small installation, reached
// by the test RTMP client and by rtmpdump.

#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQPasswordHash.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQServer.h"
#include "tests/apps/InProcessServer.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace qltest;

class ConnectEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        setMessageLibraryFolder(ZQString(QL_BIN_DIR));
        ASSERT_TRUE(install.valid());
        port = freeTcpPort();
        ASSERT_NE(port, 0);
        install.writeFile("Server.xml", "<Root/>");
        install.writeFile("main/Adaptor.xml", "<Adaptor><HostPortList><HostPort>127.0.0.1:" + std::to_string(port) +
                                                  "</HostPort></HostPortList></Adaptor>");
        install.writeFile("main/_defaultVHost_/Application.xml", "<Application/>");
        install.makeDir("main/_defaultVHost_/live");
        install.makeDir("main/closed/live");
        install.writeFile("main/closed/Vhost.xml", "<VirtualHost><Allow>example.com</Allow></VirtualHost>");
        install.writeFile("main/closed/Application.xml", "<Application/>");
        setenv("ZQ_CONF_FILE", install.path("Server.xml").c_str(), 1);
        setenv("ZQ_EVENT_LOG", install.path("events.log").c_str(), 1);
        ZQServer::setAdaptorFactory(&ZQAdaptor::makeUnit);
        ZQAdaptorVirtualHosts::install();
    }
    void TearDown() override {
        appstest::stopInProcess(server, result);
        ZQServer::setAdaptorFactory(nullptr);
        unsetenv("ZQ_CONF_FILE");
        unsetenv("ZQ_EVENT_LOG");
    }
    void startServer(const std::string& defaultVhost) {
        install.writeFile("main/_defaultVHost_/Vhost.xml", defaultVhost);
        ASSERT_NO_FATAL_FAILURE(appstest::startInProcess(server, result));
        // The listener may still be coming up right after the start.
        for (int i = 0; i < 100; ++i) {
            RtmpTestClient probe;
            if (probe.connectTcp(port, 1000))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the server does not listen on " << port;
    }
    // The output of one bounded run of a command; status receives its exit status (124: timed out).
    static std::string run(const std::string& command, int* status = nullptr) {
        std::string out;
        if (FILE* pipe = popen(("timeout -k 5 30 " + command + " 2>&1").c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            int rc = pclose(pipe);
            if (status)
                *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        }
        return out;
    }
    std::string url(const std::string& app) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/x"; }
    std::string rtmpdump(const std::string& app) {
        return run("rtmpdump --debug -m 3 -r " + url(app) + " -o /dev/null");
    }

    TestInstallation install{"ql-apps-e2e"};
    uint16_t port = 0;
    std::unique_ptr<ZQServer> server;
    std::future<int> result;
};

TEST_F(ConnectEndToEnd, ClientsAreAcceptedOrRefusedOverTheWire) {
    startServer("<VirtualHost><Allow>all</Allow></VirtualHost>");

    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, 5000)) << client.lastError();
    auto reply = client.connectAndWait("live", 10000);
    ASSERT_TRUE(reply) << client.lastError();
    EXPECT_EQ(reply->name, "_result");
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success");

    // Refused inside the host (no such application): the connection closes without an answer.
    RtmpTestClient unknown;
    ASSERT_TRUE(unknown.open(port, 5000)) << unknown.lastError();
    unknown.connect(std::string("nosuch"));
    EXPECT_TRUE(unknown.waitForClose(10000));

    // Refused by the routing (the host's access rules): answered, then closed.
    RtmpTestClient outsider;
    ASSERT_TRUE(outsider.open(port, 5000)) << outsider.lastError();
    auto refusal = outsider.connectAndWait(outsider.connectObject("live", {{"zqUrl", Amf0Value("rtmp://closed/live")}}),
                                           {}, 10000);
    ASSERT_TRUE(refusal) << outsider.lastError();
    EXPECT_EQ(refusal->name, "_error");
    EXPECT_EQ(refusal->infoCode(), "NetConnection.Connect.Rejected");
    EXPECT_TRUE(outsider.waitForClose(10000));

    // An independent client: rtmpdump sees the success, and a bad name closes the link.
    std::string accepted = rtmpdump("live");
    EXPECT_NE(accepted.find("NetConnection.Connect.Success"), std::string::npos) << accepted;
    std::string refused = rtmpdump("a..b");
    EXPECT_EQ(refused.find("NetConnection.Connect.Success"), std::string::npos) << refused;
}

TEST_F(ConnectEndToEnd, RefusedByTheDefaultAccessRulesPlayersFailAtOnce) {
    // Real players send none of the host-naming fields, so the default rules refuse them: they must
    // hear it rather than wait for an answer that never comes.
    startServer("<VirtualHost/>");
    std::string dump = rtmpdump("live");
    EXPECT_NE(dump.find("NetConnection.Connect.Rejected"), std::string::npos) << dump;
    int status = 0;
    std::string probe = run("ffprobe -v error -rw_timeout 20000000 " + url("live"), &status);
    EXPECT_NE(status, 0) << probe;
    EXPECT_NE(status, 124) << probe;
}

TEST_F(ConnectEndToEnd, AnAdministrationLinkIsAcceptedOnlyWithItsPassword) {
    std::string hash = ZQPasswordHash::hash("secret");
    ASSERT_FALSE(hash.empty());
    install.writeFile("Server.xml", "<Root><Admin><Server><UserList><User name=\"root\"><Password encrypt=\"hash\">" +
                                        hash + "</Password></User></UserList></Server></Admin></Root>");
    startServer("<VirtualHost/>");
    auto link = [&](const std::string& password) {
        RtmpTestClient admin;
        EXPECT_TRUE(admin.open(port, 5000)) << admin.lastError();
        Amf0Value object = admin.connectObject("admin", {{"qplUrl", Amf0Value("????")},
                                                         {"admin", Amf0Value("server")},
                                                         {"timestamp", Amf0Value("1")},
                                                         {"vhost", Amf0Value("_defaultVHost_")},
                                                         {"username", Amf0Value("root")}});
        auto reply = admin.connectAndWait(object, {Amf0Value("root"), Amf0Value(password)}, 10000);
        return reply ? reply->infoCode() : "no answer: " + admin.lastError();
    };
    EXPECT_EQ(link("secret"), "NetConnection.Connect.Success");
    EXPECT_EQ(link("guess"), "NetConnection.Connect.Rejected");
}

} // namespace
