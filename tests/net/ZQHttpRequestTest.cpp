#include "net/ZQHttpRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/ZQHttpConnector.h"
#include "tests/net/OutboundTestSupport.h"

using namespace outboundtest;

namespace {

ZQMsgPtr bodyOf(const std::string& text) {
    ZQMsgPtr body;
    body->append(text.data(), uint32_t(text.size()));
    return body;
}

std::string bytesOf(const ZQMsgPtr& m) {
    return m ? std::string(reinterpret_cast<const char*>(m->data()), m->length()) : std::string();
}

// A request of a connection to uri whose head is built but that reads a reply at once.
struct Exchange {
    ZQRefPtr<ZQNetConnection> nc;
    ZQHttpRequestPtr request;
    std::vector<std::string> cookies;

    explicit Exchange(const char* uri = "http://example.com:8080/gw", const std::string& body = "hello") {
        nc = ZQRefPtr<ZQNetConnection>(new ZQNetConnection(ZQNetConnectionOwnerPtr(new FakeInstance)));
        nc->connect(ZQMBString(uri), nullptr, 0);
        request = ZQHttpRequestPtr(new ZQHttpRequest(ZQNetConnectionPtr(nc.get()), bodyOf(body), nc->getSerial(), 7));
        request->setTarget(nc->getHost(), nc->getPort(), nc->getPath());
        request->setCookieCallbacks(&Exchange::cookieHeader, &Exchange::recordCookie, this);
        request->setState(ZQHttpRequest::kSent);
    }
    static bool cookieHeader(void* context, ZQMBString& out) {
        return static_cast<Exchange*>(context)->nc->buildCookieHeader(out);
    }
    static void recordCookie(void* context, const char* value) {
        static_cast<Exchange*>(context)->cookies.push_back(value);
    }

    // Feeds the reply in reads of at most `slice` bytes (and never more than a read buffer); returns
    // whether the reply completed, and sets refused as the last parse did.
    bool feed(const std::string& reply, size_t slice, bool& refused) {
        bool complete = false;
        refused = false;
        size_t at = 0;
        while (at < reply.size() && !complete && !refused) {
            size_t n = std::min({slice, reply.size() - at, size_t(ZQHttpRequest::kReadSize)});
            std::memcpy(request->readBuffer(), reply.data() + at, n);
            request->setFill(uint32_t(n));
            complete = request->parse(refused);
            at += n;
        }
        return complete;
    }
};

} // namespace

TEST(ZQHttpRequest, HeadIsWrittenByteExact) {
    TestEnvironment environment;
    Exchange ex;
    ex.nc->storeCookie("s=abc");
    ex.nc->storeCookie("a=1");
    ASSERT_TRUE(ex.request->buildHead());
    EXPECT_EQ(bytesOf(ex.request->head()), "POST /gw HTTP/1.1\r\n"
                                           "Host: example.com:8080\r\n"
                                           "Accept: */*\r\n"
                                           "Connection: Keep-Alive\r\n"
                                           "User-Agent: Quillaro/1.0\r\n"
                                           "Content-Type: application/x-amf\r\n"
                                           "Content-Length: 5\r\n"
                                           "Cookie: a=1;s=abc\r\n"
                                           "\r\n");

    // Without cookies there is no Cookie line.
    Exchange plain("http://h/x", "");
    ASSERT_TRUE(plain.request->buildHead());
    EXPECT_EQ(bytesOf(plain.request->head()), "POST /x HTTP/1.1\r\nHost: h:80\r\nAccept: */*\r\nConnection: "
                                              "Keep-Alive\r\nUser-Agent: Quillaro/1.0\r\nContent-Type: "
                                              "application/x-amf\r\nContent-Length: 0\r\n\r\n");
}

TEST(ZQHttpRequest, TextThatWouldEndALineIsRefusedBeforeAnySend) {
    TestEnvironment environment;
    ZQHttpConnector connector((ZQXmlElementPtr()));
    environment.connectors["http"] = &connector;
    for (const char* uri : {"http://h/gw\r\nX-Injected: 1", "http://h/a b", "http://h\nX: 1/gw", "http://h/\x7f"}) {
        SCOPED_TRACE(uri);
        ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(ZQNetConnectionOwnerPtr(new FakeInstance)));
        ASSERT_TRUE(nc->connect(ZQMBString(uri), nullptr, 0));
        EXPECT_FALSE(nc->sendHttpRequest(bodyOf("x"), 0));
        // The request itself refuses it too, whoever made it.
        ZQHttpRequest request(ZQNetConnectionPtr(nc.get()), bodyOf("x"), nc->getSerial(), 0);
        request.setTarget(nc->getHost(), nc->getPort(), nc->getPath());
        EXPECT_FALSE(request.buildHead());
    }
    // A sound one goes to the connector.
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(ZQNetConnectionOwnerPtr(new FakeInstance)));
    ASSERT_TRUE(nc->connect(ZQMBString("http://h/gw"), nullptr, 0));
    EXPECT_TRUE(nc->sendHttpRequest(bodyOf("x"), 0));
    connector.stop(); // drops the queued request
}

TEST(ZQHttpRequest, RepliesParseAtEverySplitPoint) {
    struct Case {
        const char* name;
        std::string reply;
        bool complete;
        std::string body;
        bool keepAlive;
    };
    const Case cases[] = {
        {"continue then ok", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
         "hello", true},
        {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "abc", false},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, "ok", false},
        {"keep-alive any case", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true, "ok",
         true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, "hello",
         true},
        {"two chunks with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
         true, "abc0123456789", true},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "", true},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 1\n\nz", true, "z", true},
        {"no length runs to the close", "HTTP/1.1 200 OK\r\n\r\nsome bytes", false, "some bytes", false},
    };
    for (const Case& c : cases) {
        for (size_t slice = 1; slice <= c.reply.size(); ++slice) {
            SCOPED_TRACE(std::string(c.name) + " in reads of " + std::to_string(slice));
            TestEnvironment environment;
            Exchange ex;
            bool refused = true;
            EXPECT_EQ(ex.feed(c.reply, slice, refused), c.complete);
            EXPECT_FALSE(refused);
            EXPECT_EQ(bytesOf(ex.request->takeReply()), c.body);
            EXPECT_EQ(ex.request->keepAlive(), c.keepAlive);
        }
    }
}

TEST(ZQHttpRequest, SurplusBodyIsDroppedAndStopsReuse) {
    TestEnvironment environment;
    {
        Exchange ex;
        bool refused;
        EXPECT_TRUE(ex.feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcde", 4096, refused));
        EXPECT_EQ(bytesOf(ex.request->takeReply()), "abc");
        EXPECT_FALSE(ex.request->keepAlive());
    }
    {
        // The body spans reads: what the reply holds counts against the length.
        Exchange ex;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b') + "0123456789";
        bool refused;
        EXPECT_TRUE(ex.feed(reply, 4096, refused));
        EXPECT_EQ(ex.request->takeReply()->length(), 5000u);
        EXPECT_FALSE(ex.request->keepAlive());
    }
}

TEST(ZQHttpRequest, RefusedStatusKeepsItsLine) {
    TestEnvironment environment;
    for (const char* status : {"HTTP/1.1 404 Not Found", "HTTP/1.1 302 Found", "HTTP/1.1 2000 OK", "garbage 200"}) {
        SCOPED_TRACE(status);
        Exchange ex;
        bool refused = false;
        EXPECT_FALSE(ex.feed(std::string(status) + "\r\nContent-Length: 0\r\n\r\n", 4096, refused));
        EXPECT_TRUE(refused);
        EXPECT_EQ(ex.request->state(), ZQHttpRequest::kRefused);
        EXPECT_EQ(std::string(ex.request->line().c_str()), status);
        // Later reads of the same reply are refused at once.
        EXPECT_FALSE(ex.feed("more", 4096, refused));
        EXPECT_TRUE(refused);
    }
}

TEST(ZQHttpRequest, HostileRepliesFailTheExchange) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    std::string manyHeaders = ok;
    for (int i = 0; i < 200; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"negative length", ok + "Content-Length: -5\r\n\r\nabc"},
        {"hex length", ok + "Content-Length: 0x10\r\n\r\nabc"},
        {"length past the bound", ok + "Content-Length: 99999999999\r\n\r\n"},
        {"negative chunk", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\nabc"},
        {"prefixed chunk", ok + "Transfer-Encoding: chunked\r\n\r\n0x10\r\nabc"},
        {"huge chunk", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nabc"},
        {"chunk not ended", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\naXYZ\r\n"},
        {"1 MB line", ok + "X: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
        {"1 MB status line", "HTTP/1.1 200 " + std::string(1 << 20, 'a')},
        {"too many headers", manyHeaders + "\r\n"},
        {"endless body", ok + "\r\n" + std::string(ZQHttpRequest::kMaxReply + 4096, 'x')},
    };
    TestEnvironment environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        bool refused = false;
        EXPECT_FALSE(ex.feed(c.reply, 4096, refused));
        EXPECT_TRUE(refused);
        EXPECT_EQ(ex.request->state(), ZQHttpRequest::kBadReply);
        EXPECT_FALSE(ex.request->keepAlive());
        EXPECT_LE(ex.request->replyBytes(), ZQHttpRequest::kMaxReply);
        EXPECT_LE(ex.request->line().length(), ZQHttpRequest::kMaxLine + 64);
    }
}

TEST(ZQHttpRequest, SetCookieHeadersReachTheJar) {
    TestEnvironment environment;
    Exchange ex;
    bool refused;
    EXPECT_TRUE(ex.feed("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/gw\r\nset-cookie:b=2\r\nContent-Length: 0\r\n\r\n",
                        4096, refused));
    EXPECT_EQ(ex.cookies, (std::vector<std::string>{"a=1; path=/gw", "b=2"}));
}
