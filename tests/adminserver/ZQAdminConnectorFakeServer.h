#pragma once

// Test fixtures for the administration server's network side: a scripted stand-in for the main server (an
// RTMP listener written with the test support's own chunk code), and a started ZQAdminServer whose logic is a
// minimal login that links every administrator to that stand-in and forwards the rest.

#include "adminserver/ZQAdminAdaptor.h"
#include "adminserver/ZQAdminClient.h"
#include "adminserver/ZQAdminConnector.h"
#include "adminserver/ZQAdminServer.h"
#include "adminserver/ZQAdminServerLink.h"
#include "net/ZQAmfCommand.h"
#include "tests/support/Amf0.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace adminatest {

using namespace qltest;
using Clock = std::chrono::steady_clock;

// Generous: other builds share the machine, and a link's connect may wait 3 s for its answer.
constexpr int kWaitMs = 20000;

// One accepted connection of the stand-in main server, after the server side of the handshake.
class FakeMainConnection {
public:
    explicit FakeMainConnection(int fd) : fd_(fd) {}
    ~FakeMainConnection() { close(); }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // A send that cannot go on for this long fails instead of blocking the test.
    void setSendTimeout(int timeoutMs) {
        timeval t{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }

    bool handshake(int timeoutMs) {
        std::vector<uint8_t> c0c1(1 + 1536);
        if (!readExact(c0c1.data(), c0c1.size(), timeoutMs) || c0c1[0] != 3)
            return false;
        std::vector<uint8_t> reply(1 + 1536 + 1536, 0);
        reply[0] = 3;
        std::memcpy(reply.data() + 1 + 1536, c0c1.data() + 1, 1536);
        if (!sendAll(reply.data(), reply.size()))
            return false;
        std::vector<uint8_t> c2(1536);
        return readExact(c2.data(), c2.size(), timeoutMs);
    }

    // The next message that is not protocol control (types 1 to 6 are applied or skipped).
    std::optional<RtmpMessage> readMessage(int timeoutMs, bool skipControl = true) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            RtmpMessage m;
            auto status = reader_.next(m);
            if (status == RtmpChunkReader::Status::Message) {
                if (skipControl && m.type >= 1 && m.type <= 6)
                    continue;
                return m;
            }
            if (status == RtmpChunkReader::Status::Error)
                return std::nullopt;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !pump(left))
                return std::nullopt;
        }
    }

    std::optional<RtmpCommand> readCommand(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            auto m = readMessage(left > 0 ? left : 0);
            if (!m)
                return std::nullopt;
            if (m->type == RtmpType::Command)
                return RtmpCommand::parse(*m);
        }
    }

    bool sendMessage(RtmpMessage m, uint32_t csid = 3) {
        std::vector<uint8_t> out;
        return writer_.write(m, csid, out) && sendAll(out.data(), out.size());
    }

    bool sendCommand(const std::string& name, double txn, const Amf0Value& object, const std::vector<Amf0Value>& args,
                     uint32_t streamId = 0, uint32_t timestamp = 0) {
        std::vector<Amf0Value> values{name, txn, object};
        values.insert(values.end(), args.begin(), args.end());
        RtmpMessage m;
        m.type = RtmpType::Command;
        m.streamId = streamId;
        m.timestamp = timestamp;
        m.body = amf0EncodeAll(values);
        return sendMessage(m);
    }

    bool acceptConnect() {
        Amf0Value info = Amf0Value::object(
            {{"level", "status"}, {"code", "NetConnection.Connect.Success"}, {"description", "Connection succeeded."}});
        return sendCommand("_result", 1, Amf0Value::null(), {info});
    }

    bool rejectConnect() {
        Amf0Value info = Amf0Value::object({{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}});
        return sendCommand("_error", 1, Amf0Value::null(), {info});
    }

    // True once the peer closed within the time.
    bool waitForClose(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (!pump(left))
                return closed_;
        }
        return closed_;
    }

private:
    bool sendAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    bool pump(int timeoutMs) {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[8192];
        ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
        if (r <= 0) {
            closed_ = true;
            return false;
        }
        reader_.feed(buffer, size_t(r));
        return true;
    }

    bool readExact(uint8_t* p, size_t n, int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (n > 0) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd pf{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&pf, 1, left) <= 0)
                return false;
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int fd_;
    bool closed_ = false;
    RtmpChunkReader reader_;
    RtmpChunkWriter writer_;
};

// The stand-in main server: a loopback listener whose connections the test accepts one at a time.
class FakeMainServer {
public:
    FakeMainServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Lets stopListening hand the port to a socket that holds it without listening.
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeMainServer() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    uint16_t port() const { return port_; }
    // From here on connects to the port are refused: it stays held, so no other process can take it and answer.
    void stopListening() {
        if (fd_ >= 0)
            held_ = std::make_unique<RefusedPort>(fd_);
        fd_ = -1;
    }

    // The next connection, its handshake done; null at the time-out.
    std::unique_ptr<FakeMainConnection> accept(int timeoutMs = kWaitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeoutMs) <= 0)
            return nullptr;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return nullptr;
        auto connection = std::make_unique<FakeMainConnection>(c);
        if (!connection->handshake(timeoutMs))
            return nullptr;
        return connection;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<RefusedPort> held_;
};

// A login stand-in: every connect is accepted and linked to the fake main server; later commands are
// forwarded. Every dispatched message is counted.
class LinkingLogic : public ZQAdminLogic {
public:
    explicit LinkingLogic(uint16_t mainPort) : mainPort_(mainPort) {}

    bool dispatch(ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client, const ZQMsgPtr& message) override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            dispatched.push_back(message);
        }
        if (message->type() != 20 || !linking)
            return true;
        ZQAmfCommand command(message);
        if (client->getState() == ZQAdminClient::kNew && command.code == ZQAmfCommand::kConnect) {
            ZQAdminServerLinkPtr link(new ZQAdminServerLink(client));
            link->setConnectHost("127.0.0.1");
            link->setUrl(ZQMBString(("rtmp://localhost:" + std::to_string(mainPort_) + "/admin").c_str()));
            link->setUser(ZQRefObjectPtr(), adminType.c_str());
            link->setCredentials("root", "secret");
            client->setAdaptorName(u"_defaultRoot_");
            client->setVHostName(u"_defaultVHost_");
            adaptor.links.set(client, link);
            client->setState(ZQAdminClient::kLoggedIn);
            link->connectAndWait();
            ZQAmfCommand reply;
            reply.setResult();
            reply.setTransactionId(command.transactionId);
            reply.commandObject.setNull();
            reply.setStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
            client->send(reply.toMessage());
            return true;
        }
        ZQAdminServerLinkPtr link = adaptor.links.find(client);
        ZQAdminClientPtr server = link ? link->getServerClient() : ZQAdminClientPtr();
        return server && server->send(message);
    }

    bool getAdminServerAddress(ZQString& host, uint32_t& port) override {
        host = u"127.0.0.1";
        port = listenPort;
        return true;
    }

    size_t dispatchedCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return dispatched.size();
    }

    std::mutex mutex;
    std::vector<ZQMsgPtr> dispatched;
    bool linking = true;
    std::string adminType = "server";
    uint32_t listenPort = 0;

private:
    uint16_t mainPort_;
};

// A started ZQAdminServer (adaptor on a free loopback port, connector) over the linking logic; events go to
// a file of a temporary folder.
class AdminNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        setenv("ZQ_EVENT_LOG", install.path("events.log").c_str(), 1);
        ZQAdminServer::resetRequestsForTest();
        logic = std::make_shared<LinkingLogic>(main.port());
        ZQAdminAdaptor::setLogic(logic);
        server = std::make_unique<ZQAdminServer>();
        ASSERT_TRUE(server->start());
        adaptor = server->findAdaptor(u"admin");
        connector = server->findConnector(u"admin");
        ASSERT_NE(adaptor, nullptr);
        ASSERT_NE(connector, nullptr);
        port = adaptor->boundPort();
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (server)
            server->shutdown();
        server.reset();
        ZQAdminAdaptor::setLogic(nullptr);
        unsetenv("ZQ_EVENT_LOG");
    }

    std::string eventLog() const { return install.readFile("events.log").value_or(""); }

    // Logs an administrator in through the linking logic; the stand-in main server's side of its link (the
    // connect already read into connect) is returned, the link answered as told.
    std::unique_ptr<FakeMainConnection> login(RtmpTestClient& client, std::optional<RtmpCommand>& connect,
                                              bool accept = true) {
        if (!client.open(port, kWaitMs))
            return nullptr;
        double txn = client.connect(client.connectObject("admin"), {"root", "secret"});
        if (txn < 0)
            return nullptr;
        auto link = main.accept();
        if (!link)
            return nullptr;
        connect = link->readCommand(kWaitMs);
        if (!connect)
            return nullptr;
        if (accept ? !link->acceptConnect() : !link->rejectConnect())
            return nullptr;
        auto reply = client.waitForResult(txn, kWaitMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return nullptr;
        return link;
    }

    // The only link of the adaptor.
    ZQAdminServerLinkPtr onlyLink() {
        ZQAdminServerLinkPtr found;
        struct Take : ZQAdminClientVisitor {
            ZQAdminServerLinkPtr* out;
            void visit(const ZQAdminServerLinkPtr& link) override { *out = link; }
        } take;
        take.out = &found;
        adaptor->links.forEach(take);
        return found;
    }

    TestInstallation install{"ql-adminA"};
    FakeMainServer main;
    std::shared_ptr<LinkingLogic> logic;
    std::unique_ptr<ZQAdminServer> server;
    ZQAdminAdaptor* adaptor = nullptr;
    ZQAdminConnector* connector = nullptr;
    uint16_t port = 0;
};

} // namespace adminatest
