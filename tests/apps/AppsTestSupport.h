#pragma once

// Helpers of the application tests: a virtual-host folder on disk, connect commands, and a client
// whose replies can be read back.

#include "foundation/ZQException.h"
#include "foundation/ZQTimerScheduler.h"
#include "net/ZQAmfCommand.h"
#include "server/ZQInstanceServices.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQVirtualHost.h"
#include "tests/adaptor/ClientTestSupport.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace appstest {

using clienttest::EventLogCapture;
using clienttest::ManualClock;
using clienttest::ManualScheduler;
using clienttest::OutputReader;
using clienttest::TestClient;
using clienttest::TestClientPtr;

inline ZQString z(const std::string& text) {
    return ZQString(text.c_str());
}

inline std::string s(const ZQString& text) {
    return std::string(text.toUtf8().c_str());
}

// A connect command with the given string properties of its command object and extra arguments.
inline ZQMsgPtr makeConnect(std::initializer_list<std::pair<const char*, std::string>> properties,
                            std::initializer_list<std::string> args = {}, const char* name = "connect") {
    ZQAmfCommand command;
    command.setName(name);
    ZQAmfValue txn;
    txn.setNumber(1);
    command.setTransactionId(txn);
    for (const auto& [key, value] : properties) {
        ZQAmfValue v;
        v.setString(value.c_str());
        command.setObjectProperty(key, v);
    }
    for (const std::string& arg : args) {
        ZQAmfValue v;
        v.setString(arg.c_str());
        command.addArg(v);
    }
    return command.toMessage();
}

inline ZQMsgPtr appConnect(const std::string& app) {
    return makeConnect({{"app", app}});
}

// A virtual host over a temporary folder: <root>/host with its Application.xml and application folders.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clienttest::useBuiltMessages();
        ASSERT_TRUE(install.valid());
        install.makeDir("host");
        install.writeFile("host/Application.xml", "<Application/>");
        install.makeDir("host/live");
        install.makeDir("host/vod");
        limitsXml = "<ResourceLimits/>";
    }
    void TearDown() override {
        // A client's connection holds it until it is disconnected, as the adaptor does at the end.
        for (TestClientPtr& client : made)
            client->disconnect();
        made.clear();
        if (host)
            host->stop();
        host.reset();
        ZQVirtualHost::setPoolMakerForTest(nullptr);
    }

    ZQString folder(const std::string& relative = "host") { return z(install.path(relative).string()); }

    // Makes (and starts, when asked) the host with the Vhost.xml text.
    ZQVirtualHost& makeHost(const std::string& vhostXml = "<VirtualHost/>", bool start = true) {
        ZQXmlElementPtr limitsElement = ZQXmlElement::parse(z(limitsXml));
        limits = makeResourceLimits(limitsElement);
        ZQXmlElementPtr config = ZQXmlElement::parse(z(vhostXml));
        host = std::make_unique<ZQVirtualHost>(u"main", u"_defaultVHost_", folder(), limits, nullptr, config,
                                               ZQVirtualDirectoryMapPtr());
        if (start) {
            EXPECT_TRUE(host->start());
        }
        return *host;
    }

    // A client with the handshake done, so what it writes reads back as messages.
    TestClientPtr newClient() {
        TestClientPtr client(new TestClient);
        clienttest::completeHandshake(*client, scheduler);
        client->setState(ZQClient::kNew);
        made.push_back(client);
        return client;
    }

    // The commands the client wrote since the last call (after its flushes ran).
    std::vector<qltest::RtmpCommand> replies(TestClient& client) {
        size_t seen = client.writesPosted.size();
        for (int i = 0; i < 20; ++i) {
            scheduler.runPosted();
            if (client.writesPosted.size() == seen)
                break;
            seen = client.writesPosted.size();
            client.onWriteDone();
        }
        std::vector<qltest::RtmpCommand> out;
        for (auto& m : reader.take(client))
            if (m.type == 20)
                if (auto c = qltest::RtmpCommand::parse(m))
                    out.push_back(*c);
        return out;
    }

    qltest::TestInstallation install{"ql-apps"};
    std::string limitsXml;
    ZQResourceLimitsPtr limits;
    std::unique_ptr<ZQVirtualHost> host;
    ManualScheduler scheduler;
    OutputReader reader;
    std::vector<TestClientPtr> made;
};

// A host whose test installs an instance-service factory, which is removed after the test.
class InstanceHostFixture : public HostFixture {
protected:
    void TearDown() override {
        HostFixture::TearDown();
        setInstanceServiceFactory(nullptr);
    }
    ZQAppInstance* instanceOf(const ZQClientPtr& client) {
        ZQClientOwnerPtr owner = client->getInstance();
        return dynamic_cast<ZQAppInstance*>(owner.get());
    }
};

// The message id a call throws, 0 when it returns.
template <class F> uint32_t thrownId(F&& f) {
    try {
        f();
    } catch (const ZQMessageIdException& e) {
        return e.messageId();
    }
    return 0;
}

} // namespace appstest
