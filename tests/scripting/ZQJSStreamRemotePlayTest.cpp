// The fifth argument of Stream.play: a NetConnection object carries the play to another server; null counts
// as absent, and any other object refuses the play.

#include "StreamScriptSupport.h"

#include <string>

using namespace scripttest;

namespace {

class StreamRemotePlayTest : public StreamEngineFixture {
protected:
    // The server NetStream that plays into the script's stream of that name.
    ZQNetStreamPtr serverStream(const char16_t* name) {
        ZQLiveStreamPtr live = manager->findLiveStream(ZQString(name));
        auto* wrapper = live ? static_cast<ZQScriptStream*>(live->getScriptStream()) : nullptr;
        return wrapper && wrapper->serverStreamId() ? manager->getStream(wrapper->serverStreamId()) : ZQNetStreamPtr();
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

} // namespace
