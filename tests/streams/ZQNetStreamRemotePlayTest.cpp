// A NetStream that plays into a script's live stream from elsewhere: a stored recording through a loopback
// connection of its own back to the instance, or another server's stream through a script's connection. The
// connection's calls are seen by a fake instance; nothing connects for real.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQNetConnection.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

using namespace rectest;

namespace {

// The instance as an outbound connection sees it: every proxy call is written down.
class RecordingOwner : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return u"app/_definst_"; }
    bool postEvent(int, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override { return false; }
    bool proxyCreateStream(ZQNetConnection*, const ZQProxyStreamArgs& args) override {
        created.push_back(args);
        return acceptCalls;
    }
    bool proxySetBufferTime(ZQNetConnection*, const ZQRefObjectPtr&, uint32_t streamId, uint32_t ms) override {
        bufferTimes.push_back({streamId, ms});
        return true;
    }
    bool proxyDeleteStream(ZQNetConnection*, uint32_t streamId) override {
        deleted.push_back(streamId);
        return true;
    }

    bool acceptCalls = true;
    std::vector<ZQProxyStreamArgs> created;
    std::vector<std::pair<uint32_t, uint32_t>> bufferTimes;
    std::vector<uint32_t> deleted;
};

// An instance with stored streams whose timers are kept until the test runs them, and whose loopback
// connections are made over the recording owner (never connected).
class LoopbackHost : public StoreHost {
public:
    explicit LoopbackHost(const ZQString& folder) : StoreHost(folder) {}
    ZQNetConnectionPtr openLoopbackConnection() override {
        if (!canOpen)
            return ZQNetConnectionPtr();
        ZQNetConnectionPtr connection(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
        connection->setLoopback(true);
        opened.push_back(connection);
        return connection;
    }
    void postStreamStatus(ZQLiveStream*, const ZQMsgPtr& message) override {
        ZQAmfCommand command(message);
        const ZQAmfValue& info = command.arg(0);
        codes.push_back(info.object() ? info.object()->get("code").getString() : "");
    }
    // Runs the timers due now (all of them) until none is left.
    void runTasks() {
        for (int round = 0; round < 20 && !tasks.empty(); ++round) {
            std::map<int64_t, ZQTimerTaskPtr> due;
            due.swap(tasks);
            for (auto& [id, task] : due)
                task->run();
        }
    }

    bool canOpen = true;
    ZQRefPtr<RecordingOwner> owner{new RecordingOwner()};
    std::vector<ZQNetConnectionPtr> opened;
    std::vector<std::string> codes;
};

class NetStreamRemotePlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        id = manager->createStream(ZQStreamClientPtr());
        ASSERT_GT(id, 0);
        ASSERT_TRUE(manager->publish(ZQStreamClientPtr(), id, 0, u"out"));
        stream = manager->getStream(id);
        ASSERT_TRUE(stream);
        // A script object listens to the stream, so that its statuses reach the host.
        ZQLiveStreamPtr live = manager->findLiveStream(u"out");
        ASSERT_TRUE(live);
        live->setScriptStream(&listener);
    }
    void TearDown() override {
        if (ZQLiveStreamPtr live = manager->findLiveStream(u"out"))
            live->setScriptStream(nullptr);
        manager->shutdown();
    }

    void writeClip(const std::string& name, uint32_t durationMs) {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        ASSERT_TRUE(s->open(dir.zq(name), true));
        ASSERT_TRUE(s->record(false));
        for (uint32_t t = 0; t <= durationMs; t += 100)
            ASSERT_TRUE(s->add(message(9, t, 20, t % 500 == 0 ? 0x12 : 0x22)));
        ASSERT_TRUE(s->flush());
    }
    // ZQNetConnection::close moves the serial on; a connection never connected starts at -1.
    static bool wasClosed(const ZQNetConnectionPtr& connection) { return connection->getSerial() >= 0; }

    TempDir dir;
    ZQRefPtr<LoopbackHost> host{new LoopbackHost(ZQString(dir.path.string().c_str()))};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
    int listener = 0;
    int32_t id = 0;
    ZQNetStreamPtr stream;
};

TEST_F(NetStreamRemotePlayTest, ARecordingPlaysThroughALoopbackThatTheStopCloses) {
    writeClip("clip", 1000);
    ASSERT_TRUE(stream->play(u"clip", -2000, -1000, true, false));
    host->runTasks();

    ASSERT_EQ(host->opened.size(), 1u);
    ZQNetConnectionPtr loopback = host->opened[0];
    EXPECT_EQ(stream->getProxyConnection(), loopback);
    EXPECT_TRUE(stream->ownsConnection());
    ASSERT_EQ(host->owner->created.size(), 1u);
    const ZQProxyStreamArgs& asked = host->owner->created[0];
    EXPECT_EQ(std::string(asked.name.c_str()), "clip");
    EXPECT_EQ(asked.publisherStreamId, uint32_t(id));
    // The recording from its start, for the whole of it, reset, with timestamps from the play's position.
    EXPECT_EQ(asked.start, 0);
    EXPECT_EQ(asked.length, 1000);
    EXPECT_TRUE(asked.reset);
    EXPECT_FALSE(asked.zeroTimestamps);
    EXPECT_EQ(asked.timestampBase, 0u);

    // The loopback's player is this server's own: buffer times are not sent over it.
    EXPECT_TRUE(stream->setBufferTime(3000));
    EXPECT_TRUE(host->owner->bufferTimes.empty());

    ASSERT_TRUE(stream->stopPlaying(id, true, true, true));
    EXPECT_EQ(host->owner->deleted, std::vector<uint32_t>{uint32_t(id)});
    EXPECT_TRUE(wasClosed(loopback));
    EXPECT_FALSE(stream->getProxyConnection());
    EXPECT_FALSE(stream->ownsConnection());
    EXPECT_EQ(host->codes.back(), "NetStream.Play.Stop");
}

TEST_F(NetStreamRemotePlayTest, TheRemoteEndOfTheItemClosesTheLoopbackAndPlaysTheNextItem) {
    writeClip("first", 500);
    writeClip("second", 800);
    ASSERT_TRUE(stream->play(u"first", 0, -1000, true, false));
    ASSERT_TRUE(stream->play(u"second", 0, -1000, false, false));
    host->runTasks();
    ASSERT_EQ(host->opened.size(), 1u);

    // The other side reports the end of the first recording.
    ASSERT_TRUE(manager->onRemotePlayStop(ZQStreamClientPtr(), id));
    EXPECT_TRUE(wasClosed(host->opened[0]));
    host->runTasks();
    ASSERT_EQ(host->opened.size(), 2u);
    ASSERT_EQ(host->owner->created.size(), 2u);
    EXPECT_EQ(std::string(host->owner->created[1].name.c_str()), "second");
    // Its timestamps run on from where the first item ended.
    EXPECT_EQ(host->owner->created[1].timestampBase, 500u);
    EXPECT_FALSE(wasClosed(host->opened[1]));

    ASSERT_TRUE(manager->onRemotePlayStop(ZQStreamClientPtr(), id));
    EXPECT_TRUE(wasClosed(host->opened[1]));
    EXPECT_EQ(host->codes.back(), "NetStream.Play.Stop");
    EXPECT_TRUE(stream->getState() & ZQNetStream::kIdle);
    EXPECT_EQ(host->owner->deleted.size(), 2u);
}

TEST_F(NetStreamRemotePlayTest, AScriptConnectionCarriesTheItemAndItsBufferTimesAndStaysOpen) {
    ZQNetConnectionPtr remote(new ZQNetConnection(ZQNetConnectionOwnerPtr(host->owner.get())));
    ASSERT_TRUE(stream->setBufferTime(1500));
    ASSERT_TRUE(stream->play(u"cam", remote, -2000, -1000, true, true));
    host->runTasks();

    EXPECT_TRUE(host->opened.empty());
    ASSERT_EQ(host->owner->created.size(), 1u);
    const ZQProxyStreamArgs& asked = host->owner->created[0];
    EXPECT_EQ(std::string(asked.name.c_str()), "cam");
    // The other server decides what the name stands for there.
    EXPECT_EQ(asked.start, -2000);
    EXPECT_EQ(asked.length, -1000);
    EXPECT_TRUE(asked.zeroTimestamps);
    EXPECT_EQ(asked.bufferTime, 1500u);
    EXPECT_EQ(stream->getProxyConnection(), remote);
    EXPECT_FALSE(stream->ownsConnection());

    host->owner->bufferTimes.clear();
    EXPECT_TRUE(stream->setBufferTime(2500));
    EXPECT_EQ(host->owner->bufferTimes, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(id), 2500u}}));

    ASSERT_TRUE(stream->stopPlaying(id, true, true, true));
    EXPECT_EQ(host->owner->deleted, std::vector<uint32_t>{uint32_t(id)});
    // The script's connection is the script's to close.
    EXPECT_FALSE(wasClosed(remote));
}

TEST_F(NetStreamRemotePlayTest, ItemsThatCannotBeAskedForAreReportedAndSkipped) {
    writeClip("clip", 500);
    host->canOpen = false;
    ASSERT_TRUE(stream->play(u"clip", 0, -1000, true, false));
    ZQNetConnectionPtr remote(new ZQNetConnection(ZQNetConnectionOwnerPtr(host->owner.get())));
    host->owner->acceptCalls = false;
    ASSERT_TRUE(stream->play(u"cam", remote, -1000, -1000, false, false));
    host->runTasks();

    EXPECT_EQ(host->codes, (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Failed", "NetStream.Failed"}));
    EXPECT_FALSE(stream->getProxyConnection());
    EXPECT_TRUE(stream->isPlayListDone());
}

TEST_F(NetStreamRemotePlayTest, DeletingTheStreamClosesItsLoopback) {
    writeClip("clip", 500);
    ASSERT_TRUE(stream->play(u"clip", 0, -1000, true, false));
    host->runTasks();
    ASSERT_EQ(host->opened.size(), 1u);
    ZQNetConnectionPtr loopback = host->opened[0];
    stream = nullptr;
    ASSERT_TRUE(manager->deleteStream(ZQStreamClientPtr(), id));
    EXPECT_TRUE(wasClosed(loopback));
    EXPECT_EQ(host->owner->deleted.size(), 1u);
}

} // namespace

namespace {

// Nothing here knows a remote item: it opens as asked, even with nothing of its name stored or published.
TEST(PlayListRemoteItem, OpensUnchangedWithoutALocalLookup) {
    ZQRefPtr<RecordingOwner> owner(new RecordingOwner());
    ZQNetConnectionPtr remote(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
    ZQPlayList list(nullptr);
    list.add(u"cam", ZQPlayItem::kDefaultStart, ZQPlayItem::kLive, 0, remote);
    list.add(u"clip", 0, 2000, 0, remote);
    ZQPlayItem item;
    ASSERT_EQ(list.nextItem(item), ZQPlayList::kOpened);
    EXPECT_EQ(item.start, ZQPlayItem::kDefaultStart);
    EXPECT_EQ(item.length, ZQPlayItem::kLive);
    EXPECT_EQ(item.connection, remote);
    ASSERT_EQ(list.nextItem(item), ZQPlayList::kOpened);
    EXPECT_EQ(item.start, 0);
    EXPECT_EQ(item.length, 2000);
    EXPECT_EQ(list.nextItem(item), ZQPlayList::kNothing);
    EXPECT_EQ(list.size(), 2u);
}

} // namespace
