#include "scripting/ZQJSNetConnection.h"
#include "ScriptTestSupport.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQHttpConnector.h"
#include "net/ZQHttpRequest.h"
#include "server/ZQClient.h"
#include "streams/ZQQueuedMessageFilter.h"
#include "tests/net/OutboundTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace scripttest;
using namespace outboundtest;

namespace {

// AMF0 pieces for the packets of the tests.
std::string u16(uint32_t v) {
    return std::string{char(v >> 8), char(v)};
}
std::string u32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string amfString(const std::string& s) {
    return "\x02" + u16(uint32_t(s.size())) + s;
}
std::string amfNumber(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::string out(1, '\0');
    for (int i = 7; i >= 0; --i)
        out += char(bits >> (i * 8));
    return out;
}
std::string amfObject(const std::vector<std::pair<std::string, std::string>>& properties) {
    std::string out = "\x03";
    for (auto& [name, value] : properties)
        out += u16(uint32_t(name.size())) + name + value;
    return out + std::string("\x00\x00\x09", 3);
}
std::string amfStrictArray(const std::vector<std::string>& values) {
    std::string out = "\x0A" + u32(uint32_t(values.size()));
    for (auto& v : values)
        out += v;
    return out;
}
struct Message {
    std::string target, responseUri, value;
};
std::string packet(const std::vector<Message>& messages, const std::string& headers = "", int headerCount = 0,
                   int version = 0) {
    std::string out = u16(uint32_t(version)) + u16(uint32_t(headerCount)) + headers + u16(uint32_t(messages.size()));
    for (auto& m : messages)
        out += u16(uint32_t(m.target.size())) + m.target + u16(uint32_t(m.responseUri.size())) + m.responseUri +
               u32(uint32_t(m.value.size())) + m.value;
    return out;
}

struct Seen {
    std::string head;
    std::string body;
};

// A loopback HTTP server that records every request body and answers each with the test's reply.
class AmfServer {
public:
    explicit AmfServer(std::function<std::string(const std::string& body)> reply)
        : reply_(std::move(reply)), listener_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return listener_.port(); }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    bool waitForBodies(size_t n) {
        return waitFor([&] { return bodies().size() >= n; });
    }

private:
    void serve(int fd) {
        std::string buffer;
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                char chunk[4096];
                long n = recvWithin(fd, chunk, sizeof chunk, 10000);
                if (n <= 0)
                    return;
                buffer.append(chunk, size_t(n));
            }
            std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            size_t at = head.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
            while (buffer.size() < length) {
                char chunk[4096];
                long n = recvWithin(fd, chunk, sizeof chunk, 10000);
                if (n <= 0)
                    return;
                buffer.append(chunk, size_t(n));
            }
            std::string body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(body);
            }
            std::string answer = reply_(body);
            std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amf\r\nContent-Length: " +
                               std::to_string(answer.size()) + "\r\n\r\n" + answer;
            if (!sendText(fd, text))
                return;
        }
    }

    std::function<std::string(const std::string&)> reply_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    LoopbackListener listener_;
};

const char* const kScript = "var statuses = [];\n"
                            "var appStatuses = [];\n"
                            "var results = [];\n"
                            "application.onStatus = function (info) { appStatuses.push(info.code); };\n"
                            "function track(nc) { nc.onStatus = function (info) { statuses.push(info.code); }; }\n";

class NetConnectionTest : public EngineFixture {
protected:
    void SetUp() override {
        environment.connectors["http"] = &connector;
        ASSERT_TRUE(connector.start());
        makeEngine(kScript);
        startEngine();
    }
    void TearDown() override {
        EngineFixture::TearDown();
        connector.stop();
    }
    bool truthy(const std::string& expression) { return evaluate("(" + expression + ") ? 1 : 0") == 1; }
    std::string httpUri(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/gw"; }
    // Makes the global nc, connected over http to the port.
    void connectHttp(uint16_t port) {
        ASSERT_TRUE(truthy("(nc = new NetConnection(), track(nc), nc.connect('" + httpUri(port) + "'))"));
    }
    // Hands a reply body to the script as the connection's HTTP reply.
    void deliver(const std::string& body) {
        ZQNetConnectionPtr nc = connectionOf("nc");
        ASSERT_TRUE(nc.get());
        ZQMsgPtr message;
        message->resize(0);
        message->append(body.data(), uint32_t(body.size()));
        ASSERT_TRUE(engine->postEvent(kAppEventHttpReply, ZQRefObjectPtr(nc.get()), ZQRefObjectPtr(message.get())));
    }
    bool logged(const std::string& text) {
        return waitFor([&] { return !log->find(text).empty(); });
    }

    TestEnvironment environment;
    ZQHttpConnector connector{ZQXmlElementPtr()};
};

TEST(NetConnectionTarget, OnlyThisVeryInstanceIsRefused) {
    struct Case {
        const char* uri;
        bool self;
    } cases[] = {
        {"rtmp:/app", true},
        {"rtmp://localhost/app/_definst_", true},
        {"rtmp://LOCALHOST/APP", true},
        {"rtmp://127.0.0.1/app/", true},
        {"rtmp://127.0.0.1:1935/app", false},
        {"rtmp://other.example/app", false},
        {"rtmp:/app/room", false},
        {"http://localhost/app", false},
        {"rtmp://app", true}, // no "/" after the host: the rest is the path on localhost
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZQScriptNetConnection::namesInstance(c.uri, "app/_definst_"), c.self) << c.uri;
}

TEST_F(NetConnectionTest, UnconnectedObjectRefusesWork) {
    EXPECT_TRUE(truthy("(nc = new NetConnection(), track(nc), nc.uri === undefined && nc.isConnected === false)"));
    EXPECT_TRUE(truthy("nc.call('m') === false && nc.addHeader('h', false, 1) === false"));
    EXPECT_TRUE(truthy("nc.connect('rtmp:/app') === false && nc.uri === undefined"));
    EXPECT_TRUE(truthy("nc.connect(5) === false"));
    // No connector serves rtmp here: the request cannot start, but the URI is kept.
    EXPECT_TRUE(truthy("nc.connect('rtmp://127.0.0.1:1/x') === false && nc.uri == 'rtmp://127.0.0.1:1/x'"));
    EXPECT_TRUE(truthy("nc.close() === 1 && nc.uri === undefined && statuses.length == 0"));
    EXPECT_TRUE(truthy("NetConnection.prototype.close.call({}) === -1"));
    // An argument whose getter throws fails the connect with the script's own error.
    evaluate(std::string(scripttest::kThrowingGetter) + "0");
    EXPECT_TRUE(truthy("raised(function () { nc.connect('rtmp://127.0.0.1:1/x', 1, bad); }) == 'boom'"));
}

TEST_F(NetConnectionTest, HttpConnectCallAndResult) {
    AmfServer server([](const std::string& body) {
        // The response URI (the key) of the request names the result.
        size_t at = body.find("svc.echo");
        if (at == std::string::npos)
            return std::string();
        size_t keyAt = at + 8;
        uint32_t keyLength = (uint8_t(body[keyAt]) << 8) | uint8_t(body[keyAt + 1]);
        std::string key = body.substr(keyAt + 2, keyLength);
        return packet({{key + "/onResult", "", amfString("echoed")}});
    });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("statuses.length == 1 && statuses[0] == 'NetConnection.Connect.Success' && nc.isConnected"));
    EXPECT_TRUE(truthy("nc.uri == '" + httpUri(server.port()) + "'"));
    EXPECT_TRUE(truthy("nc.addHeader('Credentials', true, 'old') && nc.addHeader('Credentials', true, 'new') && "
                       "nc.addHeader('Gone', false, 1) && nc.addHeader('Gone', false) && !nc.addHeader('', false, 1)"));
    EXPECT_TRUE(truthy("res = {onResult: function (v) { results.push(v); }}, nc.call('svc.echo', res, 1, 'a')"));
    ASSERT_TRUE(server.waitForBodies(1));
    std::string header = u16(11) + "Credentials" + "\x01" + u32(6) + amfString("new");
    std::string expected = u16(1) + u16(1) + header + u16(1) + u16(8) + "svc.echo" + u16(1) + "1" + u32(1 + 4 + 9 + 4) +
                           amfStrictArray({amfNumber(1), amfString("a")});
    EXPECT_EQ(server.bodies()[0], expected);
    ASSERT_TRUE(waitFor([&] { return truthy("results.length == 1 && results[0] == 'echoed'"); }));

    // Without a result object nothing is awaited: the response URI is "0".
    EXPECT_TRUE(truthy("nc.call('svc.echo')"));
    ASSERT_TRUE(server.waitForBodies(2));
    EXPECT_EQ(server.bodies()[1],
              u16(1) + u16(1) + header + u16(1) + u16(8) + "svc.echo" + u16(1) + "0" + u32(5) + amfStrictArray({}));

    // Wrong arguments are reported, not sent.
    EXPECT_TRUE(truthy("nc.call(7) === false"));
    EXPECT_TRUE(logged("The call method failed, invalid parameters"));
    // A getter that throws while an argument is written fails the native with the script's own error, and
    // nothing goes out.
    evaluate(std::string(scripttest::kThrowingGetter) + "0");
    EXPECT_TRUE(truthy("raised(function () { nc.call('svc.echo', null, bad); }) == 'boom'"));
    EXPECT_TRUE(truthy("raised(function () { nc.addHeader('Bad', false, bad); }) == 'boom'"));
    EXPECT_EQ(server.bodies().size(), 2u);

    EXPECT_TRUE(truthy("nc.close() === 1 && nc.uri === undefined && !nc.isConnected"));
    EXPECT_TRUE(truthy("statuses[statuses.length - 1] == 'NetConnection.Connect.Closed'"));
}

TEST_F(NetConnectionTest, RepliesReachResultObjectsAndTheConnection) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("r1 = {onResult: function (v) { results.push('r1:' + v); }}, nc.call('a', r1)"));
    EXPECT_TRUE(truthy("r2 = {}, nc.call('b', r2)"));
    EXPECT_TRUE(truthy("r3 = {onResult: function () { throw new Error('no'); }}, nc.call('c', r3)"));
    ASSERT_TRUE(server.waitForBodies(3));

    std::string status = amfObject({{"level", amfString("error")}, {"code", amfString("Remote.Failed")}});
    deliver(packet({{"1/onResult", "", amfString("x")},
                    {"2/onStatus", "", status},
                    {"3/onResult", "", amfNumber(4)},
                    {"_global.System/onStatus", "", amfObject({{"code", amfString("System.Said")}})},
                    {"99/onStatus", "", amfObject({{"code", amfString("Nobody.Waits")}})},
                    {"0/onResult", "", amfNumber(1)}}));
    ASSERT_TRUE(waitFor([&] { return truthy("statuses.indexOf('System.Said') >= 0"); }));
    EXPECT_TRUE(truthy("results.length == 1 && results[0] == 'r1:x'"));
    EXPECT_TRUE(truthy("statuses.indexOf('Remote.Failed') >= 0 && statuses.indexOf('NetConnection.Call.Failed') >= 0"));
    EXPECT_TRUE(truthy("appStatuses.indexOf('Nobody.Waits') >= 0"));

    // The entry went with its reply: a second one is not found.
    deliver(packet({{"1/onResult", "", amfString("again")}}));
    EXPECT_TRUE(logged("Response object not found (1/onResult)"));
    EXPECT_TRUE(truthy("results.length == 1"));
}

TEST_F(NetConnectionTest, RemoteCallsReachOnlyScriptFunctions) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("nc.sum = function (a, b) { return a + b; }, true"));
    deliver(packet({{"sum", "/3", amfStrictArray({amfNumber(2), amfNumber(5)})}}));
    ASSERT_TRUE(server.waitForBodies(1));
    EXPECT_EQ(server.bodies()[0], u16(1) + u16(0) + u16(1) + u16(11) + "/3/onResult" + u16(1) + "0" + u32(14) +
                                      amfStrictArray({amfNumber(7)}));

    // The class's own methods are not the remote side's to run.
    deliver(packet({{"close", "/4", amfStrictArray({})}}));
    ASSERT_TRUE(server.waitForBodies(2));
    EXPECT_EQ(server.bodies()[1], u16(1) + u16(0) + u16(1) + u16(11) + "/4/onStatus" + u16(1) + "0" + u32(6) +
                                      amfStrictArray({std::string("\x06", 1)}));
    EXPECT_TRUE(truthy("nc.isConnected"));
    EXPECT_TRUE(logged("Method not found (close)"));

    deliver(packet({{"sum", "", amfNumber(1)}}));
    EXPECT_TRUE(logged("Invalid parameters to sum method"));
}

TEST_F(NetConnectionTest, HeadersAndVersionsOfReplies) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("nc.setTicket = function (v) { results.push('ticket:' + v); }, true"));
    std::string headers = u16(9) + "setTicket" + "\x01" + u32(4) + amfString("t") + u16(11) + "Credentials" + "\x01" +
                          u32(4) + amfString("c");
    deliver(packet({}, headers, 2));
    ASSERT_TRUE(waitFor([&] { return truthy("statuses.indexOf('Client.Header.MustUnderstand') >= 0"); }));
    EXPECT_TRUE(truthy("results.length == 1 && results[0] == 'ticket:t'"));

    deliver(packet({}, "", 0, 2));
    ASSERT_TRUE(waitFor([&] { return truthy("statuses.indexOf('Client.Header.BadVersion') >= 0"); }));
}

TEST_F(NetConnectionTest, HostileRepliesStopWithoutHarm) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("nc.note = function (v) { results.push(v); }, true"));
    std::string full = packet({{"note", "", amfStrictArray({amfString("whole")})}},
                              u16(4) + "note" + std::string(1, '\0') + u32(6) + amfString("hdr"), 1);
    // Every cut of a good packet, and lengths that claim more than there is.
    for (size_t cut = 0; cut < full.size(); ++cut)
        deliver(full.substr(0, cut));
    deliver(u16(0) + u16(1) + u16(0xFFFF) + "x");
    deliver(u16(0) + u16(0) + u16(5) + u16(0xFFFF) + "abc");
    deliver(u16(0) + u16(0) + u16(1) + u16(4) + "note" + u16(0) + u32(0xFFFFFFFF) + "\x0A" + u32(0x7FFFFFFF));
    deliver(full);
    ASSERT_TRUE(waitFor([&] { return truthy("results.indexOf('whole') >= 0 && results.indexOf('hdr') >= 0"); }));
    EXPECT_TRUE(truthy("nc.isConnected"));
}

TEST_F(NetConnectionTest, AFailedRequestReleasesItsResultObject) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    EXPECT_TRUE(truthy("r = {onResult: function (v) { results.push(v); }}, nc.call('a', r)"));
    ZQNetConnectionPtr nc = connectionOf("nc");
    ASSERT_TRUE(nc.get());
    ZQHttpRequestPtr failed(new ZQHttpRequest(nc, ZQMsgPtr(), nc->getSerial(), 1));
    ASSERT_TRUE(engine->postEvent(kAppEventHttpCallFailed, ZQRefObjectPtr(failed.get()), ZQRefObjectPtr()));
    deliver(packet({{"1/onResult", "", amfString("late")}}));
    EXPECT_TRUE(logged("Response object not found (1/onResult)"));
    EXPECT_TRUE(truthy("results.length == 0"));
}

TEST_F(NetConnectionTest, WithoutOnStatusTheApplicationHearsIt) {
    AmfServer server([](const std::string&) { return std::string(); });
    EXPECT_TRUE(truthy("(nc = new NetConnection(), nc.connect('" + httpUri(server.port()) + "'))"));
    EXPECT_TRUE(truthy("appStatuses.indexOf('NetConnection.Connect.Success') >= 0"));
}

TEST_F(NetConnectionTest, CollectedObjectsLetGoOfTheirConnection) {
    AmfServer server([](const std::string&) { return std::string(); });
    connectHttp(server.port());
    ZQNetConnectionPtr nc = connectionOf("nc");
    ASSERT_TRUE(nc.get());
    EXPECT_TRUE(truthy("nc = null, true"));
    engine->runOnScriptThread([](JSContext* cx) { JS_GC(cx, JS::GCReason::API); });
    EXPECT_EQ(nc->getScriptObject(), nullptr);
    // The next event deletes the wrapper, which closes the connection.
    ASSERT_TRUE(engine->postEvent(kAppEventHttpReply, ZQRefObjectPtr(nc.get()), ZQRefObjectPtr()));
    EXPECT_TRUE(waitFor([&] { return !nc->isConnected(); }));
}

// Takes every message queued to a client.
class TakeAll : public ZQQueuedMessageFilter {
public:
    int visit(const ZQMsgPtr& message) override {
        taken.push_back(message);
        return kDrop;
    }
    std::vector<ZQMsgPtr> taken;
};

// Refuses every flush, so what a client is sent stays in its queues.
class NoFlushes : public ZQClientScheduler {
public:
    NoFlushes() { ZQClient::setScheduler(this); }
    ~NoFlushes() override { ZQClient::setScheduler(nullptr); }
    int64_t schedule(ZQJobFunction, uintptr_t, uintptr_t, int32_t) override { return -1; }
    bool cancelJob(int64_t) override { return false; }
};

TEST_F(NetConnectionTest, AProxiedCallGoesOutOverHttpAndItsReplyComesBackToTheCaller) {
    NoFlushes noFlushes;
    AmfServer server([](const std::string& body) {
        size_t at = body.find("svc.remote");
        if (at == std::string::npos)
            return std::string();
        size_t keyAt = at + 10;
        uint32_t keyLength = (uint8_t(body[keyAt]) << 8) | uint8_t(body[keyAt + 1]);
        return packet({{body.substr(keyAt + 2, keyLength) + "/onResult", "", amfString("done")}});
    });
    connectHttp(server.port());
    evaluate("application.onConnect = function () { return true; }; 1");
    ZQClientPtr caller(new ZQClient(nullptr));
    ZQAmfCommand connect;
    connect.setName("connect");
    engine->postEvent(kAppEventConnect, ZQRefObjectPtr(caller.get()), ZQRefObjectPtr(connect.toMessage().get()));
    ASSERT_TRUE(truthy("application.clients.length == 1"));
    // Accepted without a socket: answers stay in its queue, where the test reads them.
    caller->setState(ZQClient::kAccepted);
    caller->setConnected(true);
    ASSERT_TRUE(truthy("application.registerProxy('svc', nc, 'svc.remote')"));

    ZQAmfCommand call;
    call.setName("svc");
    ZQAmfValue tx, one, text;
    tx.setNumber(7);
    one.setNumber(1);
    text.setString("a");
    call.setTransactionId(tx);
    call.addArg(one);
    call.addArg(text);
    engine->postEvent(kAppEventClientCall, ZQRefObjectPtr(caller.get()), ZQRefObjectPtr(call.toMessage().get()));
    ASSERT_TRUE(server.waitForBodies(1));
    EXPECT_EQ(server.bodies()[0], u16(1) + u16(0) + u16(1) + u16(10) + "svc.remote" + u16(1) + "1" +
                                      u32(1 + 4 + 9 + 4) + amfStrictArray({amfNumber(1), amfString("a")}));

    TakeAll queued;
    ASSERT_TRUE(waitFor([&] {
        caller->filterQueuedMessages(queued);
        return !queued.taken.empty();
    }));
    ZQAmfCommand answer(queued.taken[0]);
    EXPECT_STREQ(answer.name.getString(), "_result");
    EXPECT_EQ(answer.transactionId.number(), 7);
    ASSERT_EQ(answer.args.size(), 1u);
    EXPECT_STREQ(answer.args[0].getString(), "done");
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject global(cx, engine->getGlobal());
        JS::RootedValue value(cx);
        ASSERT_TRUE(JS_GetProperty(cx, global, "nc", &value) && value.isObject());
        JS::RootedObject object(cx, &value.toObject());
        EXPECT_EQ(ZQScriptNetConnection::fromObject(cx, object)->pendingCallCount(), 0u);
    });
    caller->setConnected(false);
}

} // namespace
