#include "net/ZQHttpConnector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/ZQAmfCommand.h"
#include "net/ZQHttpRequest.h"
#include "tests/net/OutboundTestSupport.h"

using namespace outboundtest;

namespace {

std::string bytesOf(const ZQRefObjectPtr& m) {
    auto* msg = dynamic_cast<ZQMsgBuffer*>(m.get());
    return msg ? std::string(reinterpret_cast<const char*>(msg->data()), msg->length()) : std::string();
}

ZQMsgPtr bodyOf(const std::string& text) {
    ZQMsgPtr body;
    body->append(text.data(), uint32_t(text.size()));
    return body;
}

// The description of the "NetConnection.HTTP" status an error event carries.
std::string errorDescription(const Event& e) {
    auto* msg = dynamic_cast<ZQMsgBuffer*>(e.second.get());
    if (!msg)
        return "";
    ZQAmfCommand command{ZQMsgPtr(msg)};
    const ZQAmfValue& info = command.arg(0);
    if (!info.object())
        return "";
    EXPECT_STREQ(info.object()->get("code").getString(), "NetConnection.HTTP");
    const char* d = info.object()->get("description").getString();
    return d ? d : "";
}

// One request as the responder read it.
struct Seen {
    std::string head;
    std::string body;
};

// A loopback HTTP server in the test: it reads requests on each connection and answers each with what
// the test's script returns for it (the connection's number and the request's number on it); an empty
// answer closes the connection without one.
class Responder {
public:
    using Script = std::function<std::string(int connection, int request, const Seen& seen)>;
    // closeAfterEach: every answer is the last on its connection.
    explicit Responder(Script script, bool closeAfterEach = false)
        : script_(std::move(script)), closeAfterEach_(closeAfterEach), listener_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return listener_.port(); }
    int connections() const { return listener_.accepted.load(); }
    int finished() const { return listener_.finished.load(); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve(int fd) {
        int connection;
        {
            std::lock_guard lock(mutex_);
            connection = nextConnection_++;
        }
        std::string buffer;
        for (int request = 0;; ++request) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                char chunk[4096];
                long n = recvWithin(fd, chunk, sizeof chunk, 10000);
                if (n <= 0)
                    return;
                buffer.append(chunk, size_t(n));
            }
            Seen s;
            s.head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            size_t at = s.head.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::strtoul(s.head.c_str() + at + 16, nullptr, 10);
            while (buffer.size() < length) {
                char chunk[4096];
                long n = recvWithin(fd, chunk, sizeof chunk, 10000);
                if (n <= 0)
                    return;
                buffer.append(chunk, size_t(n));
            }
            s.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(s);
            }
            std::string answer = script_(connection, request, s);
            if (answer.empty() || !sendText(fd, answer) || closeAfterEach_)
                return;
            if (answer.find("Connection: close") != std::string::npos || answer.rfind("HTTP/1.0", 0) == 0 ||
                answer.find("Content-Length") == std::string::npos)
                return;
        }
    }

    Script script_;
    bool closeAfterEach_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    int nextConnection_ = 0;
    LoopbackListener listener_;
};

std::string okReply(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.connectors["http"] = &connector;
        ASSERT_TRUE(connector.start());
        nc = ZQRefPtr<ZQNetConnection>(new ZQNetConnection(ZQNetConnectionOwnerPtr(instance)));
        nc->setScriptObject(this);
    }
    void TearDown() override {
        nc->close();
        connector.stop();
        // The recorded events hold the connection, which holds the instance: let go of them.
        instance->clear();
    }
    void open(uint16_t port) { ASSERT_TRUE(nc->connect(ZQMBString(uri(port).c_str()), nullptr, 0)); }
    static std::string uri(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/gw"; }

    TestEnvironment environment;
    ZQHttpConnector connector{ZQXmlElementPtr()};
    FakeInstance* instance = new FakeInstance;
    ZQNetConnectionOwnerPtr instanceRef{instance};
    ZQRefPtr<ZQNetConnection> nc;
};

} // namespace

TEST_F(HttpConnectorTest, KeepAliveSocketIsReusedAndCookiesGoBack) {
    Responder server([](int, int request, const Seen&) {
        return request == 0 ? okReply("one", "Set-Cookie: s=abc; path=/gw\r\n") : okReply("two");
    });
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("first"), 1));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 1));
    ASSERT_TRUE(waitUntil([&] { return connector.pooledConnections() == 1; }));
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("second"), 2));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 2));

    auto replies = instance->of(kOutboundHttpReply);
    EXPECT_EQ(replies[0].first.get(), nc.get());
    EXPECT_EQ(bytesOf(replies[0].second), "one");
    EXPECT_EQ(bytesOf(replies[1].second), "two");
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(connector.repliesIn(), 2u);

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(seen[0].head, "POST /gw HTTP/1.1\r\nHost: " + host +
                                "\r\nAccept: */*\r\nConnection: Keep-Alive\r\nUser-Agent: Quillaro/1.0\r\n"
                                "Content-Type: application/x-amf\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(seen[0].body, "first");
    EXPECT_NE(seen[1].head.find("\r\nCookie: s=abc\r\n"), std::string::npos);
    EXPECT_EQ(seen[1].body, "second");
    EXPECT_EQ(instance->count(kOutboundHttpError) + instance->count(kOutboundRequestFailed), 0u);
}

TEST_F(HttpConnectorTest, RepliesThatEndTheSocketAreNotPooled) {
    // HTTP/1.0, then a reply without length (delivered when the peer closes).
    Responder server([](int connection, int, const Seen&) {
        return connection == 0 ? std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nv1")
                               : std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end");
    });
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 0));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 1));
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("b"), 0));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 2));
    auto replies = instance->of(kOutboundHttpReply);
    EXPECT_EQ(bytesOf(replies[0].second), "v1");
    EXPECT_EQ(bytesOf(replies[1].second), "until the end");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(connector.pooledConnections(), 0u);
}

TEST_F(HttpConnectorTest, RefusedStatusIsReportedToTheScript) {
    Responder server(
        [](int, int, const Seen&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); });
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 0));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpError, 1));
    auto errors = instance->of(kOutboundHttpError);
    EXPECT_EQ(errors[0].first.get(), nc.get());
    EXPECT_EQ(errorDescription(errors[0]), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(instance->count(kOutboundHttpReply), 0u);
}

TEST_F(HttpConnectorTest, ConnectFailureGivesTheFailedRequest) {
    uint16_t port = closedPort();
    open(port);
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 42));
    ASSERT_TRUE(instance->waitFor(kOutboundRequestFailed, 1));
    auto failed = instance->of(kOutboundRequestFailed);
    auto* request = dynamic_cast<ZQHttpRequest*>(failed[0].first.get());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->callArgument(), 42u);
    EXPECT_EQ(request->netConnection().get(), nc.get());
    std::string line = request->line().c_str();
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
    EXPECT_FALSE(failed[0].second);
}

TEST_F(HttpConnectorTest, LostOrHostileRepliesFailWithoutHanging) {
    struct Case {
        const char* name;
        std::string answer; // sent before the responder closes
    };
    const Case cases[] = {
        {"closed before any reply", ""},
        {"closed mid-headers", "HTTP/1.1 200 OK\r\nContent-"},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."},
        {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
        {"oversized header line", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'a') + "\r\n\r\n"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instance->clear();
        std::string answer = c.answer;
        Responder server([answer](int, int, const Seen&) { return answer; }, true);
        open(server.port());
        ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 5));
        ASSERT_TRUE(instance->waitFor(kOutboundRequestFailed, 1));
        ASSERT_TRUE(instance->waitFor(kOutboundHttpError, 1));
        EXPECT_EQ(instance->count(kOutboundHttpReply), 0u);
        EXPECT_EQ(connector.pooledConnections(), 0u);
        auto failed = instance->of(kOutboundRequestFailed);
        auto* request = dynamic_cast<ZQHttpRequest*>(failed[0].first.get());
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->callArgument(), 5u);
    }
}

TEST_F(HttpConnectorTest, PooledSocketClosedByThePeerSendsTheBodyAgain) {
    // The first connection answers once with keep-alive and then goes away.
    Responder server([](int connection, int request, const Seen&) {
        return connection == 0 && request > 0 ? std::string() : okReply("r" + std::to_string(connection));
    });
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 0));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 1));
    ASSERT_TRUE(waitUntil([&] { return connector.pooledConnections() == 1; }));
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("again"), 9));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpReply, 2));
    auto replies = instance->of(kOutboundHttpReply);
    EXPECT_EQ(bytesOf(replies[1].second), "r1");
    EXPECT_EQ(server.connections(), 2);
    auto seen = server.seen();
    EXPECT_EQ(seen.back().body, "again");
    EXPECT_EQ(instance->count(kOutboundRequestFailed), 0u);
}

TEST_F(HttpConnectorTest, StaleRequestLeavesNoSocket) {
    Responder server([](int, int, const Seen&) { return okReply("x"); });
    // Queued on a connector whose thread has not started yet, so the script moves on first.
    ZQHttpConnector later((ZQXmlElementPtr()));
    environment.connectors["http"] = &later;
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 0));
    ASSERT_TRUE(nc->connect(ZQMBString(uri(server.port()).c_str()), nullptr, 0)); // the serial moves on
    ASSERT_TRUE(later.start());
    ASSERT_TRUE(waitUntil([&] { return server.connections() == 1; }));
    // The socket was closed at once: the responder sees its end without a request.
    EXPECT_TRUE(waitUntil([&] { return server.finished() == 1; }));
    EXPECT_EQ(later.pooledConnections(), 0u);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(instance->events.size(), 0u);
    later.stop();
}

TEST_F(HttpConnectorTest, SilentPeerTimesOut) {
    // The responder reads the request and keeps the socket without a word.
    std::atomic<bool> release{false};
    Responder server([&](int, int, const Seen&) {
        waitUntil([&] { return release.load(); }, 30000);
        return std::string();
    });
    connector.replyTimeoutMs = 300;
    open(server.port());
    ASSERT_TRUE(nc->sendHttpRequest(bodyOf("a"), 3));
    ASSERT_TRUE(instance->waitFor(kOutboundRequestFailed, 1));
    ASSERT_TRUE(instance->waitFor(kOutboundHttpError, 1));
    EXPECT_EQ(errorDescription(instance->of(kOutboundHttpError)[0]), "HTTP request timed out");
    EXPECT_EQ(instance->count(kOutboundHttpReply), 0u);
    release = true;
}
