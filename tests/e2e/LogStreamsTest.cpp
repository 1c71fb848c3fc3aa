// The administration log streams through the built program: administrators play "logs/system",
// "logs/access" and an application's log on the "admin" application and receive the onLog records;
// each virtual host keeps its own; a virtual-host administrator or a plain client gets none of the
// server-wide logs.

#include "foundation/ZQPasswordHash.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
// How long a test waits to be sure something did not arrive; no duration is asserted.
constexpr int kQuietMs = 1500;

constexpr char kVhost[] = "_defaultVHost_";
constexpr char kOtherVhost[] = "hostb";
constexpr char kHostPassword[] = "h0st";

bool isLog(const RtmpCommand& c, const std::string& code) {
    return c.name == "onLog" && c.arg(0).stringAt("code") == code;
}

std::vector<std::string> keysOf(const Amf0Value& object) {
    std::vector<std::string> keys;
    for (const Amf0Property& p : object.properties)
        keys.push_back(p.name);
    return keys;
}

class LogStreams : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        std::string rootHash = ZQPasswordHash::hash(kAdminRootPassword);
        std::string hostHash = ZQPasswordHash::hash(kHostPassword);
        ASSERT_FALSE(rootHash.empty());
        ASSERT_TRUE(install.writeFile(kAdminServerXml, R"(<Root>
    <Server>
        <BaseDir></BaseDir>
    </Server>
    <Admin>
        <Server>
            <UserList>
                <User name="root">
                    <Password encrypt="hash">)" + rootHash +
                                                           R"(</Password>
                </User>
            </UserList>
        </Server>
        <Adaptor name="_defaultRoot_">
            <VirtualHost name="_defaultVHost_">
                <UserList>
                    <User name="hostadmin">
                        <Password encrypt="hash">)" + hostHash +
                                                           R"(</Password>
                    </User>
                </UserList>
            </VirtualHost>
        </Adaptor>
    </Admin>
</Root>
)"));
        for (const char* host : {kVhost, kOtherVhost}) {
            std::string folder = std::string("conf/_defaultRoot_/") + host;
            // The second host keeps no access log of its own until someone plays it.
            ASSERT_TRUE(install.writeFile(
                folder + "/Vhost.xml",
                std::string("<VirtualHost>\n    <AliasList></AliasList>\n") +
                    "    <Allow>all</Allow>\n    <Deny></Deny>\n" + "    <Order>Allow,Deny</Order>\n" +
                    (std::string(host) == kOtherVhost ? "    <RecordAccessLog>false</RecordAccessLog>\n" : "") +
                    "</VirtualHost>\n"));
            ASSERT_TRUE(install.writeFile(folder + "/Application.xml",
                                          "<Application>\n    <LoadOnStartup>false</LoadOnStartup>\n</Application>\n"));
            ASSERT_TRUE(install.writeFile(folder + "/live/Application.xml", "<Application>\n</Application>\n"));
        }
    }

    void startServer() {
        server.startOnFreePort(
            install.path(kAdminServerXml),
            [&](uint16_t p) {
                return install.writeFile(kAdminAdaptorXml,
                                         "<Adaptor>\n    <HostPortList>\n        <HostPort>127.0.0.1:" +
                                             std::to_string(p) + "</HostPort>\n    </HostPortList>\n</Adaptor>\n");
            },
            port, kAdminStartMs);
    }

    // An accepted administration link to a host, or null.
    std::unique_ptr<RtmpTestClient> adminLink(const std::string& host, const std::string& user,
                                              const std::string& password, const std::string& level) {
        auto link = std::make_unique<RtmpTestClient>();
        auto reply = connectAdmin(*link, port, host, user, password, level);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return nullptr;
        return link;
    }

    // Plays a stream on a new stream id of the link; the id, or 0 when the play was not started.
    uint32_t playLog(RtmpTestClient& link, const std::string& name) {
        int id = link.createStream(kAdminReplyMs);
        if (id <= 0 || !link.play(uint32_t(id), name))
            return 0;
        auto status = link.waitForCommand(
            [&](const RtmpCommand& c) {
                return c.name == "onStatus" && c.streamId == uint32_t(id) &&
                       (c.infoCode() == "NetStream.Play.Start" || c.infoCode() == "NetStream.Failed");
            },
            kAdminReplyMs);
        return status && status->infoCode() == "NetStream.Play.Start" ? uint32_t(id) : 0;
    }

    // A client of the "live" application of a host (picked by the zqUrl the client names).
    std::unique_ptr<RtmpTestClient> liveClient(const std::string& host) {
        auto client = std::make_unique<RtmpTestClient>();
        if (!client->open(port, kAdminReplyMs))
            return nullptr;
        Amf0Value object = client->connectObject(
            "live", {{"zqUrl", "rtmp://" + host + "/live"}, {"qplUrl", "http://example.test/player.swf"}});
        auto reply = client->connectAndWait(object, {}, kAdminReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return nullptr;
        return client;
    }

    TestInstallation install{"ql-logstreams-e2e"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(LogStreams, ServerAdministratorReceivesSystemAccessAndApplicationRecords) {
    startServer();
    auto admin = adminLink(kVhost, "root", kAdminRootPassword, "server");
    ASSERT_TRUE(admin) << server.describe();
    uint32_t systemId = playLog(*admin, "logs/system");
    uint32_t accessId = playLog(*admin, "logs/access");
    uint32_t appId = playLog(*admin, "logs/application/live/_definst_");
    ASSERT_NE(systemId, 0u) << admin->lastError() << "\n" << server.describe();
    ASSERT_NE(accessId, 0u) << admin->lastError();
    ASSERT_NE(appId, 0u) << admin->lastError();

    // A connect and a disconnect of a client of the host: one access record each.
    auto client = liveClient(kVhost);
    ASSERT_TRUE(client) << server.describe();
    auto connect =
        admin->waitForCommand([](const RtmpCommand& c) { return isLog(c, "NetStream.Admin.Access"); }, kAdminReplyMs);
    ASSERT_TRUE(connect) << admin->lastError() << "\n" << server.describe();
    const Amf0Value& record = connect->arg(0);
    EXPECT_EQ(connect->streamId, accessId);
    EXPECT_TRUE(connect->commandObject.isNull()) << connect->describe();
    EXPECT_EQ(keysOf(record),
              (std::vector<std::string>{"level", "code", "description", "time", "pid", "uri", "referrer", "id"}))
        << record.describe();
    EXPECT_EQ(record.stringAt("level"), "information");
    EXPECT_EQ(record.stringAt("description"), "Connect");
    EXPECT_EQ(record["time"].type, Amf0Type::Date);
    EXPECT_EQ(record["pid"].numberValue, double(server.processId()));
    EXPECT_EQ(record.stringAt("uri"), std::string("rtmp://") + kVhost + "/live");
    EXPECT_EQ(record.stringAt("referrer"), "http://example.test/player.swf");
    ASSERT_TRUE(record["id"].isNumber());
    double clientId = record["id"].numberValue;

    client->close();
    auto disconnect = admin->waitForCommand(
        [](const RtmpCommand& c) {
            return isLog(c, "NetStream.Admin.Access") && c.arg(0).stringAt("description") == "Disconnect";
        },
        kAdminReplyMs);
    ASSERT_TRUE(disconnect) << admin->lastError() << "\n" << server.describe();
    EXPECT_EQ(keysOf(disconnect->arg(0)),
              (std::vector<std::string>{"level", "code", "description", "time", "pid", "uri", "id"}))
        << disconnect->arg(0).describe();
    EXPECT_EQ(disconnect->arg(0)["id"].numberValue, clientId);

    // A refused connect is reported without a log name: an error record on the system log.
    RtmpTestClient stranger;
    ASSERT_TRUE(stranger.open(port, kAdminReplyMs));
    stranger.connect(std::string("nosuchapp"));
    auto system = admin->waitForCommand(
        [](const RtmpCommand& c) {
            return isLog(c, "NetStream.Admin.System") &&
                   c.arg(0).stringAt("description").find("nosuchapp") != std::string::npos;
        },
        kAdminReplyMs);
    ASSERT_TRUE(system) << admin->lastError() << "\n" << server.describe();
    EXPECT_EQ(system->streamId, systemId);
    EXPECT_EQ(system->arg(0).stringAt("level"), "error");
    EXPECT_EQ(keysOf(system->arg(0)), (std::vector<std::string>{"level", "code", "description"}));

    // The application's own log: unloading its instance is written under the instance's URI, and the
    // watched log keeps its publisher past the unload.
    double txn = admin->call("unloadApp", {"live/_definst_"});
    ASSERT_GT(txn, 0);
    auto unloaded = admin->waitForCommand([](const RtmpCommand& c) { return isLog(c, "NetStream.Admin.Application"); },
                                          kAdminReplyMs);
    ASSERT_TRUE(unloaded) << admin->lastError() << "\n" << server.describe();
    EXPECT_EQ(unloaded->streamId, appId);
    const Amf0Value& appRecord = unloaded->arg(0);
    EXPECT_EQ(keysOf(appRecord), (std::vector<std::string>{"level", "code", "description", "application", "time"}))
        << appRecord.describe();
    EXPECT_EQ(appRecord.stringAt("application"), std::string("rtmp://_defaultRoot_-") + kVhost + "/live/_definst_");
    EXPECT_NE(appRecord.stringAt("description").find("live/_definst_"), std::string::npos) << appRecord.describe();
    EXPECT_EQ(appRecord["time"].type, Amf0Type::Date);

    // An orderly stop while the application log is still watched ends cleanly.
    ASSERT_GT(admin->call("stopServer"), 0);
    EXPECT_EQ(server.waitForExit(150000), std::optional<int>(99)) << server.describe();
    EXPECT_EQ(server.describe().find("Sanitizer"), std::string::npos) << server.describe();

    // The host's access log was also written to its recorded-stream file, with the two records above.
    std::filesystem::path recorded;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install.root()))
        if (entry.path().filename() == "access.qmr" && entry.path().parent_path().filename() == "logs")
            recorded = entry.path();
    ASSERT_FALSE(recorded.empty()) << "no recorded access log under " << install.root();
    std::ifstream file(recorded, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("NetStream.Admin.Access"), std::string::npos) << recorded;
}

TEST_F(LogStreams, EachVirtualHostKeepsItsOwnLogs) {
    startServer();
    auto first = adminLink(kVhost, "root", kAdminRootPassword, "server");
    auto second = adminLink(kOtherVhost, "root", kAdminRootPassword, "server");
    ASSERT_TRUE(first && second) << server.describe();
    // The second host records no access log, so its stream is made by this play.
    ASSERT_NE(playLog(*first, "logs/access"), 0u) << first->lastError();
    ASSERT_NE(playLog(*second, "logs/access"), 0u) << second->lastError();

    auto client = liveClient(kOtherVhost);
    ASSERT_TRUE(client) << server.describe();
    auto seen = second->waitForCommand(
        [](const RtmpCommand& c) {
            return isLog(c, "NetStream.Admin.Access") && c.arg(0).stringAt("description") == "Connect";
        },
        kAdminReplyMs);
    ASSERT_TRUE(seen) << second->lastError() << "\n" << server.describe();
    EXPECT_EQ(seen->arg(0).stringAt("uri"), std::string("rtmp://") + kOtherVhost + "/live");

    // The first host's administrator saw only its own link's records, never the other host's client.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    auto leaked = first->waitForCommand(
        [](const RtmpCommand& c) {
            return isLog(c, "NetStream.Admin.Access") && c.arg(0).stringAt("uri").find("hostb") != std::string::npos;
        },
        kQuietMs);
    EXPECT_FALSE(leaked) << leaked->describe();
}

TEST_F(LogStreams, OnlyServerAdministratorsPlayTheSystemAndAccessLogs) {
    startServer();
    auto hostAdmin = adminLink(kVhost, "hostadmin", kHostPassword, "vhost");
    ASSERT_TRUE(hostAdmin) << server.describe();
    for (const char* name : {"logs/system", "LOGS/Access"}) {
        int id = hostAdmin->createStream(kAdminReplyMs);
        ASSERT_GT(id, 0) << hostAdmin->lastError();
        ASSERT_TRUE(hostAdmin->play(uint32_t(id), name));
        auto refused = hostAdmin->waitForCommand(
            [&](const RtmpCommand& c) { return c.name == "onStatus" && c.streamId == uint32_t(id); }, kAdminReplyMs);
        ASSERT_TRUE(refused) << name << ": " << hostAdmin->lastError() << "\n" << server.describe();
        EXPECT_EQ(refused->infoCode(), "NetStream.Failed") << refused->describe();
        EXPECT_NE(refused->arg(0).stringAt("description").find("Insufficient admin privileges"), std::string::npos)
            << refused->describe();
    }
    // Its own host's application logs stay open to it.
    EXPECT_NE(playLog(*hostAdmin, "logs/application/live/_definst_"), 0u) << hostAdmin->lastError();

    // A plain client that names the admin application gets no link, and no record reaches either.
    RtmpTestClient plain;
    ASSERT_TRUE(plain.open(port, kAdminReplyMs));
    auto reply = plain.connectAndWait("admin", kAdminReplyMs);
    EXPECT_TRUE(!reply || reply->infoCode() != "NetConnection.Connect.Success") << reply->describe();
    auto client = liveClient(kVhost);
    ASSERT_TRUE(client) << server.describe();
    auto record = hostAdmin->waitForCommand([](const RtmpCommand& c) { return c.name == "onLog"; }, kQuietMs);
    EXPECT_FALSE(record) << record->describe();
    auto plainRecord = plain.waitForCommand([](const RtmpCommand& c) { return c.name == "onLog"; }, kQuietMs);
    EXPECT_FALSE(plainRecord) << plainRecord->describe();
}

} // namespace
