#include "StreamScriptSupport.h"

#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSStream.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"
#include "tests/streams/FakeStreamClient.h"

#include <cmath>
#include <filesystem>
#include <map>

using namespace scripttest;

namespace {

using StreamScriptTest = StreamEngineFixture;

TEST_F(StreamScriptTest, GetGivesOneObjectPerNameAndRefusesBadNames) {
    start("var keep = Stream.get('live1');");
    EXPECT_TRUE(truthy("Stream.get('live1') === keep"));
    EXPECT_TRUE(truthy("Stream.get('live1').name === 'live1'"));
    EXPECT_TRUE(truthy("Stream.get('live2') !== keep"));
    for (const char* bad : {"'../up'", "''", "'a//b'", "'a/..'"})
        EXPECT_TRUE(truthy(std::string("Stream.get(") + bad + ") === null")) << bad;
    EXPECT_TRUE(truthy("Stream.get(5) === undefined && Stream.get() === undefined"));
    // Construction fails without an exception the script could catch: the evaluation stops there.
    EXPECT_TRUE(std::isnan(evaluate("new Stream(); 1")));
    EXPECT_TRUE(truthy("Stream.get('live1') === keep"));
    EXPECT_TRUE(manager->findLiveStream(ZQString(u"live1")));
    // A stream whose object is referenced is not collected by the manager.
    manager->removeUnusedStreams();
    EXPECT_TRUE(manager->findLiveStream(ZQString(u"live1")));
}

TEST_F(StreamScriptTest, BufferTimeAndLength) {
    start("var s = Stream.get('b');");
    EXPECT_TRUE(truthy("s.bufferTime === 0"));
    EXPECT_TRUE(truthy("s.setBufferTime(2.5) === true && s.bufferTime === 2.5"));
    EXPECT_TRUE(truthy("s.setBufferTime('3') === false && s.bufferTime === 2.5"));
    EXPECT_TRUE(truthy("s.setBufferTime(NaN) === true && s.bufferTime === 0"));
    EXPECT_TRUE(truthy("Stream.length('nothing') === 0 && Stream.length(3) === undefined"));
}

TEST_F(StreamScriptTest, SendReachesEverySubscriber) {
    start("var s = Stream.get('feed');");
    ZQRefPtr<FakeStreamClient> viewer(new FakeStreamClient(7));
    ZQLiveStreamPtr live = manager->findLiveStream(ZQString(u"feed"));
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->subscribe(ZQStreamClientPtr(viewer.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 3));
    EXPECT_TRUE(truthy("s.send('onMsg', {a: 1}) !== false"));
    EXPECT_TRUE(truthy("s.send(5) === false && s.send() === false"));
    // A getter that throws while an argument is written fails the native with the script's own error.
    evaluate(std::string(scripttest::kThrowingGetter) + "0");
    EXPECT_TRUE(truthy("raised(function () { s.send('onMsg', bad); }) == 'boom'"));
    ZQMsgPtr got;
    {
        ZQLockGuard guard(viewer->lock);
        ASSERT_EQ(viewer->sent.size(), 1u);
        EXPECT_EQ(viewer->sent[0].type, 18);
        got = viewer->lastMessage;
    }
    ZQAmfArchive archive(got->data(), got->length());
    ZQAmfValue first, second;
    archive.serialize(first, false);
    archive.serialize(second, false);
    EXPECT_EQ(std::string(first.getString()), "onMsg");
    EXPECT_TRUE(second.isObjectLike());
}

TEST_F(StreamScriptTest, RecordModesAndClear) {
    start("var s = Stream.get('rec'); var statuses = [];"
          "s.onStatus = function(info) { statuses.push(info.code + '/' + info.level); };");
    EXPECT_TRUE(truthy("s.record('save') === false"));
    EXPECT_TRUE(truthy("s.record() === true"));
    EXPECT_TRUE(truthy("s.send('onData', 1) !== false"));
    EXPECT_TRUE(truthy("s.record(false) === true"));
    EXPECT_TRUE(truthy("s.record('APPEND') === true"));
    std::filesystem::path file = std::filesystem::path(streams.path()) / "rec.qmr";
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(truthy("s.clear() === true"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(truthy("statuses.length === 1 && statuses[0] === 'NetStream.Clear.Success/status'"));
    // Nothing left to delete is no failure.
    EXPECT_TRUE(truthy("s.clear() === true && statuses[1] === 'NetStream.Clear.Success/status'"));
}

TEST_F(StreamScriptTest, PlayArgumentsAndStop) {
    start("var s = Stream.get('out');");
    // Nothing plays yet, so stopping has nothing to stop.
    EXPECT_TRUE(truthy("s.play(false) === false"));
    EXPECT_TRUE(truthy("s.play() === false && s.play(7) === false"));
    EXPECT_TRUE(truthy("s.play('src', 0, -1, false, {}) === false"));
    // Playing a live name publishes the script's stream from a server NetStream.
    evaluate("s.play('src', -1, -1, true, null)");
    ZQLiveStreamPtr live = manager->findLiveStream(ZQString(u"out"));
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->isPublishedByServer());
    EXPECT_TRUE(truthy("s.play(true) === true"));
    EXPECT_FALSE(live->isPublished());
    evaluate("s.play('src', 0, -1, 3)");
    EXPECT_TRUE(live->isPublishedByServer());
}

TEST_F(StreamScriptTest, LiveStreamStatusReachesOnStatus) {
    start("var s = Stream.get('st'); var got = '';"
          "s.onStatus = function(info) { got = [info.level, info.code, info.description, info.details].join('|'); };");
    ZQLiveStreamPtr live = manager->findLiveStream(ZQString(u"st"));
    ASSERT_TRUE(live);
    ZQAmfCommand command;
    command.setName("onStatus");
    command.setStatus("status", "NetStream.Play.Start", "Started", "st");
    ASSERT_TRUE(engine->postEvent(kAppEventStreamStatus, ZQRefObjectPtr(live.get()),
                                  ZQRefObjectPtr(command.toMessage().get())));
    ZQAmfCommand other;
    other.setName("onOther");
    other.setStatus("status", "X", "Y", "Z");
    ASSERT_TRUE(
        engine->postEvent(kAppEventStreamStatus, ZQRefObjectPtr(live.get()), ZQRefObjectPtr(other.toMessage().get())));
    ASSERT_TRUE(waitFor([&] { return truthy("got !== ''"); }));
    EXPECT_TRUE(truthy("got === 'status|NetStream.Play.Start|Started|st'"));
}

TEST_F(StreamScriptTest, UnreferencedObjectIsCollectedAndFreesTheStream) {
    start("Stream.get('gone').play('src');");
    ZQLiveStreamPtr live = manager->findLiveStream(ZQString(u"gone"));
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->getScriptStream());
    engine->runOnScriptThread([&](JSContext* cx) {
        JS_GC(cx, JS::GCReason::API);
        ZQScriptStream::deleteFinalized(engine.get());
    });
    EXPECT_FALSE(live->getScriptStream());
    EXPECT_FALSE(live->isPublished());
}

} // namespace
