// The fifth argument of Stream.play: a NetConnection object carries the play to another server; null counts
// as absent, and any other object refuses the play. What the connection brings on a stream id is for the
// script stream playing through it under that id.

#include "StreamScriptSupport.h"

#include <string>

using namespace scripttest;

namespace {

class StreamRemotePlayTest : public StreamEngineFixture {
protected:
    // The server NetStream that plays into the script's stream of that name.
    ZQNetStreamPtr serverStream(const char16_t* name) {
        ZQScriptStream* wrapper = scriptStream(name);
        return wrapper && wrapper->serverStreamId() ? manager->getStream(wrapper->serverStreamId()) : ZQNetStreamPtr();
    }
    ZQScriptStream* scriptStream(const char16_t* name) {
        ZQLiveStreamPtr live = manager->findLiveStream(ZQString(name));
        return live ? static_cast<ZQScriptStream*>(live->getScriptStream()) : nullptr;
    }
    // A status command of the connection on a stream id.
    void postStatus(const ZQNetConnectionPtr& nc, const char* code, int32_t streamId) {
        ZQAmfCommand status;
        status.setName("onStatus");
        ZQAmfValue zero;
        zero.setNumber(0);
        status.setTransactionId(zero);
        status.setStatus("status", code, "", nullptr);
        ZQMsgPtr message = status.toMessage();
        message->setStreamId(uint32_t(streamId));
        ASSERT_TRUE(
            engine->postEvent(kAppEventOutboundCommand, ZQRefObjectPtr(nc.get()), ZQRefObjectPtr(message.get())));
    }
};

TEST_F(StreamRemotePlayTest, TheFifthArgumentPicksTheConnection) {
    start("var s = Stream.get('out'); var other = Stream.get('other'); var nc = new NetConnection();");
    // Objects of other classes refuse the play; null is no connection at all.
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, {}) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, other) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, Object.create(NetConnection.prototype)) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, null) === true"));
    host->runTasks();
    ZQNetStreamPtr stream = serverStream(u"out");
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->getProxyConnection());
    // A live item that nobody publishes yet: the stream waits for it, subscribed.
    EXPECT_TRUE(stream->getSource());

    // The connection behind the object is asked for the stream, nothing local is subscribed; an engine
    // without an instance has no proxy table to carry the call, so the item fails.
    host->codes.clear();
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, nc) === true"));
    host->runTasks();
    EXPECT_FALSE(stream->getSource());
    EXPECT_FALSE(stream->getProxyConnection());
    EXPECT_EQ(host->codes, (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Failed"}));
    EXPECT_TRUE(truthy("s.play(false) === true"));
}

TEST_F(StreamRemotePlayTest, AConnectionsStreamStatusesReachTheStreamPlayingThroughIt) {
    start("var got = [], s = Stream.get('out'), local = Stream.get('local');\n"
          "var nc = new NetConnection(), other = new NetConnection();\n"
          "s.onStatus = function (info) { got.push('s:' + info.code); };\n"
          "local.onStatus = function (info) { got.push('local:' + info.code); };\n"
          "nc.onStatus = function (info) { got.push('nc:' + info.code); };\n"
          "other.onStatus = function (info) { got.push('other:' + info.code); };\n");
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, nc) && local.play('rec')"));
    host->runTasks();
    ZQScriptStream* remote = scriptStream(u"out");
    ZQScriptStream* near = scriptStream(u"local");
    ASSERT_TRUE(remote && near && remote->serverStreamId() > 0 && near->serverStreamId() > 0);
    ZQNetConnectionPtr nc = connectionOf("nc");
    ZQNetConnectionPtr other = connectionOf("other");
    ASSERT_TRUE(nc && other);
    EXPECT_TRUE(truthy("(got.length = 0, true)"));

    postStatus(nc, "NetStream.Play.Start", remote->serverStreamId());
    postStatus(nc, "NetStream.Play.UnpublishNotify", remote->serverStreamId());
    // A stream that does not play through the connection hears nothing of it, nor does the connection.
    postStatus(nc, "NetStream.Play.Foreign", near->serverStreamId());
    postStatus(other, "NetStream.Play.Other", remote->serverStreamId());
    postStatus(nc, "NetStream.Play.Nobody", 0x7FFF);
    EXPECT_TRUE(truthy("got.join() == 's:NetStream.Play.Start,s:NetStream.Play.UnpublishNotify'"));
}

} // namespace
