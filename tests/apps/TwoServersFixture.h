#pragma once

// Two servers linked over loopback: server A runs in this process with the parts a test installs, server B is
// the built program over an installation of its own, on its own port. Both installations hold one adaptor
// "main" whose default virtual host allows everyone and has a "live" application.

#include "foundation/ZQMessageCatalog.h"
#include "net/ZQOutboundEnvironment.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQOutboundServices.h"
#include "server/ZQServer.h"
#include "tests/apps/InProcessServer.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace appstest {

class TwoServersTest : public ::testing::Test {
protected:
    TwoServersTest(const char* nameA, const char* nameB) : installA{nameA}, installB{nameB} {}

    static void writeInstallation(qltest::TestInstallation& install, uint16_t port) {
        install.writeFile("Server.xml", "<Root/>");
        install.writeFile("main/Adaptor.xml", "<Adaptor><HostPortList><HostPort>127.0.0.1:" + std::to_string(port) +
                                                  "</HostPort></HostPortList></Adaptor>");
        install.writeFile("main/_defaultVHost_/Application.xml", "<Application/>");
        install.writeFile("main/_defaultVHost_/Vhost.xml", "<VirtualHost><Allow>all</Allow></VirtualHost>");
        install.makeDir("main/_defaultVHost_/live");
    }

    // The services server A runs with beyond the outbound ones, installed before it starts, and their removal
    // once it has stopped.
    virtual void installServices() {}
    virtual void removeServices() {}

    void SetUp() override {
        setMessageLibraryFolder(ZQString(QL_BIN_DIR));
        ASSERT_TRUE(installA.valid());
        ASSERT_TRUE(installB.valid());
        remote.startOnFreePort(
            installB.path("Server.xml"),
            [&](uint16_t port) {
                writeInstallation(installB, port);
                return true;
            },
            portB, 30000);
        ASSERT_FALSE(HasFatalFailure());

        portA = qltest::freeTcpPort();
        ASSERT_NE(portA, 0);
        writeInstallation(installA, portA);
        setenv("ZQ_CONF_FILE", installA.path("Server.xml").c_str(), 1);
        setenv("ZQ_EVENT_LOG", installA.path("events.log").c_str(), 1);
        ZQServer::setAdaptorFactory(&ZQAdaptor::makeUnit);
        ZQAdaptorVirtualHosts::install();
        installOutboundServices();
        installServices();
        startInProcess(server, result);
    }
    void TearDown() override {
        stopInProcess(server, result);
        ZQServer::setAdaptorFactory(nullptr);
        ZQServer::setConnectorFactory(nullptr);
        setOutboundEnvironment(nullptr);
        removeServices();
        unsetenv("ZQ_CONF_FILE");
        unsetenv("ZQ_EVENT_LOG");
    }

    qltest::TestInstallation installA;
    qltest::TestInstallation installB;
    qltest::ServerProcess remote{installB};
    uint16_t portA = 0;
    uint16_t portB = 0;
    std::unique_ptr<ZQServer> server;
    std::future<int> result;
};

} // namespace appstest
