// The admin adaptor's network side: decoding what administrators send and dropping what they leave.

#include "tests/adminserver/ZQAdminConnectorFakeServer.h"

#include <dirent.h>

#include <cctype>

namespace adminatest {
namespace {

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

std::string commandName(const ZQMsgPtr& message) {
    ZQAmfCommand command(message);
    return command.name.getString() ? command.name.getString() : "";
}

class AdminAdaptor : public AdminNetwork {
protected:
    void SetUp() override {
        AdminNetwork::SetUp();
        logic->linking = false;
    }

    bool waitForDispatched(size_t n) {
        for (int i = 0; i < 500 && logic->dispatchedCount() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return logic->dispatchedCount() >= n;
    }

    static std::vector<uint8_t> chunks(const std::vector<std::string>& names) {
        RtmpChunkWriter writer;
        std::vector<uint8_t> out;
        for (const std::string& name : names) {
            RtmpMessage m;
            m.type = RtmpType::Command;
            m.body = amf0EncodeAll({name, 1, Amf0Value::null()});
            writer.write(m, 3, out);
        }
        return out;
    }
};

TEST_F(AdminAdaptor, MessagesOfOneReadAreAllDispatchedInOrderAndASplitOneAfterItsLastByte) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kWaitMs));
    ASSERT_TRUE(client.sendRaw(chunks({"first", "second", "third"})));
    ASSERT_TRUE(waitForDispatched(3));
    {
        std::lock_guard<std::mutex> guard(logic->mutex);
        ASSERT_EQ(logic->dispatched.size(), 3u);
        EXPECT_EQ(commandName(logic->dispatched[0]), "first");
        EXPECT_EQ(commandName(logic->dispatched[1]), "second");
        EXPECT_EQ(commandName(logic->dispatched[2]), "third");
    }

    std::vector<uint8_t> split = chunks({"split"});
    size_t half = split.size() / 2;
    ASSERT_TRUE(client.sendRaw(split.data(), half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(logic->dispatchedCount(), 3u);
    ASSERT_TRUE(client.sendRaw(split.data() + half, split.size() - half));
    ASSERT_TRUE(waitForDispatched(4));
    std::lock_guard<std::mutex> guard(logic->mutex);
    EXPECT_EQ(commandName(logic->dispatched[3]), "split");
}

TEST_F(AdminAdaptor, UndecodableInputIsLoggedWithADumpAndClosesTheConnection) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kWaitMs));
    // A full header announcing a message far beyond what any peer may send.
    std::vector<uint8_t> bad = {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0};
    ASSERT_TRUE(client.sendRaw(bad));
    EXPECT_TRUE(client.waitForClose(kWaitMs));
    std::string log;
    for (int i = 0; i < 250 && log.find("0xc0000405") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = eventLog();
    }
    // The dump is of the read that failed, which may still hold the end of the handshake: at most 50 bytes.
    const std::string prefix = "0xc0000405 Bad network data; terminating connection : (IP: 127.0.0.1, App: "
                               "QuillaroAdmin (ZQAdminAdaptor)) : ";
    size_t at = log.find(prefix);
    ASSERT_NE(at, std::string::npos) << log;
    std::string dump = log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
    EXPECT_TRUE(dump.size() % 3 == 0 && dump.size() >= 3 && dump.size() <= 150) << dump;
    for (size_t i = 0; i + 2 < dump.size(); i += 3)
        EXPECT_TRUE(std::isxdigit(uint8_t(dump[i])) && std::isxdigit(uint8_t(dump[i + 1])) && dump[i + 2] == ' ')
            << dump;
    EXPECT_EQ(logic->dispatchedCount(), 0u);
}

TEST_F(AdminAdaptor, ConnectionsThatNeverLogInAreClosedWhenThePeerLeaves) {
    // Warm up: the first connections start threads and open descriptors of their own.
    for (int i = 0; i < 20; ++i) {
        RtmpTestClient client;
        ASSERT_TRUE(client.open(port, kWaitMs));
    }
    auto settle = [&] {
        for (int i = 0; i < 500 && adaptor->openClients() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return adaptor->openClients();
    };
    ASSERT_EQ(settle(), 0u);
    size_t before = openDescriptors();
    for (int i = 0; i < 500; ++i) {
        RtmpTestClient client;
        ASSERT_TRUE(client.connectTcp(port, kWaitMs));
    }
    // The adaptor can hold no client for a moment while connections it has accepted, but not yet taken in
    // or closed, still hold descriptors: those go first.
    for (int i = 0; i < 500 && openDescriptors() > before + 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(settle(), 0u);
    EXPECT_LE(openDescriptors(), before + 8);
}

TEST_F(AdminAdaptor, AConnectionThatDoesNotLogInInTimeIsClosed) {
    ZQAdminAdaptor::setLoginTimeoutMs(300);
    RtmpTestClient idle;
    ASSERT_TRUE(idle.open(port, kWaitMs));
    EXPECT_TRUE(idle.waitForClose(kWaitMs));
    ZQAdminAdaptor::setLoginTimeoutMs(30000);
}

// Process-wide limits that a test shortens, given back whatever the test's outcome.
struct PendingLoginCap {
    explicit PendingLoginCap(uint32_t count) { ZQAdminAdaptor::setMaxPendingLogins(count); }
    ~PendingLoginCap() { ZQAdminAdaptor::setMaxPendingLogins(ZQAdminAdaptor::kDefaultMaxPendingLogins); }
};

struct OutputLimit {
    explicit OutputLimit(uint64_t bytes) { ZQAdminClient::setOutputLimitBytes(bytes); }
    ~OutputLimit() { ZQAdminClient::setOutputLimitBytes(ZQAdminClient::kDefaultOutputLimit); }
};

TEST_F(AdminAdaptor, ConnectionsWaitingToLogInAreCappedWhileLoggedInOnesDoNotCount) {
    PendingLoginCap cap(2);
    logic->linking = true;
    RtmpTestClient idle1;
    RtmpTestClient idle2;
    ASSERT_TRUE(idle1.open(port, kWaitMs));
    ASSERT_TRUE(idle2.open(port, kWaitMs));
    RtmpTestClient over;
    ASSERT_TRUE(over.connectTcp(port, kWaitMs));
    EXPECT_TRUE(over.waitForClose(kWaitMs));
    auto logged = [&] { return eventLog().find("connections waiting to log in") != std::string::npos; };
    for (int i = 0; i < 500 && !logged(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logged()) << eventLog();

    // A freed place takes a new administrator, and one that has logged in no longer holds a place.
    idle2.close();
    for (int i = 0; i < 500 && adaptor->openClients() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(adaptor->openClients(), 1u);
    RtmpTestClient first;
    std::optional<RtmpCommand> connect;
    auto firstLink = login(first, connect);
    ASSERT_TRUE(firstLink);
    RtmpTestClient second;
    auto secondLink = login(second, connect);
    EXPECT_TRUE(secondLink);
}

TEST_F(AdminAdaptor, AnAdministratorThatStopsReadingIsDroppedOnceItsOutputPassesTheBound) {
    OutputLimit limit(256 << 10);
    logic->linking = true;
    RtmpTestClient slow;
    std::optional<RtmpCommand> connect;
    auto link = login(slow, connect);
    ASSERT_TRUE(link);

    // The main server pours data at the administrator, which reads none of it; the kernel's buffers fill
    // first, then the server's queue, until the bound is passed.
    RtmpMessage data;
    data.type = RtmpType::Data;
    data.body = amf0EncodeAll({"onData", std::string(16000, 'x')});
    link->setSendTimeout(kWaitMs);
    auto dropped = [&] { return eventLog().find("bytes waiting to be sent") != std::string::npos; };
    for (int i = 0; i < 8000 && !(i % 64 == 0 && dropped()); ++i) {
        if (!link->sendMessage(data))
            break;
    }
    for (int i = 0; i < 500 && !dropped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dropped()) << eventLog();
    EXPECT_NE(eventLog().find("0x8000046d Resource limit violation. Rejecting connection to : 127.0.0.1 ("),
              std::string::npos)
        << eventLog();
    // Its link to the main server goes with it, and the server carries on for others.
    EXPECT_TRUE(link->waitForClose(kWaitMs));
    RtmpTestClient next;
    auto nextLink = login(next, connect);
    EXPECT_TRUE(nextLink);
    EXPECT_TRUE(next.sendCommand("ping", 5, Amf0Value::null(), {}) > 0);
    EXPECT_TRUE(nextLink->readCommand(kWaitMs));
}

TEST_F(AdminAdaptor, StopClosesConnectionsStillOpen) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kWaitMs));
    ASSERT_TRUE(client.sendRaw(chunks({"hello"})));
    ASSERT_TRUE(waitForDispatched(1));
    ASSERT_TRUE(server->shutdown());
    EXPECT_TRUE(client.waitForClose(kWaitMs));
    EXPECT_EQ(server->findAdaptor(u"admin"), nullptr);
    server.reset();
}

} // namespace
} // namespace adminatest
