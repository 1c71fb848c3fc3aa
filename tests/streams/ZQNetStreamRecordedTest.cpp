#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FakeStreamClient.h"
#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "WriterQueueClient.h"
#include "net/ZQAmfCommand.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamCommands.h"
#include "streams/ZQStreamManager.h"

using namespace rectest;

namespace {

// A client whose play queue reports full after every n-th media message.
class QueueClient : public FakeStreamClient {
public:
    using FakeStreamClient::FakeStreamClient;
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t streamId, int64_t ts, ZQKeyFrameHolder* h) override {
        FakeStreamClient::sendMessage(m, streamId, ts, h);
        ++count;
        return fullEvery <= 0 || count % fullEvery != 0;
    }
    int fullEvery = 0;
    int count = 0;
};

struct Media {
    uint8_t type;
    int64_t timestamp;
    uint8_t first;
    bool operator==(const Media& o) const { return type == o.type && timestamp == o.timestamp && first == o.first; }
};

class NetStreamRecordedTest : public ::testing::Test {
protected:
    TempDir dir;
    ZQRefPtr<StoreHost> host{new StoreHost(ZQString(dir.path.string().c_str()))};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
    ZQRefPtr<QueueClient> viewer{new QueueClient(2)};
    ZQRefPtr<FakeStreamClient> pub{new FakeStreamClient(1)};

    // The publisher's "publish" command with a type; returns the stream id it publishes on.
    int32_t publish(const char* name, const char* type) {
        manager->attachClient(ZQStreamClientPtr(pub.get()));
        int32_t id = manager->createStream(ZQStreamClientPtr(pub.get()));
        ZQAmfCommand cmd;
        cmd.setName("publish");
        ZQAmfValue txn, n, t;
        txn.setNumber(3);
        n.setString(name);
        t.setString(type);
        cmd.setTransactionId(txn);
        cmd.addArg(n);
        cmd.addArg(t);
        ZQMsgPtr m = cmd.toMessage();
        m->setStreamId(uint32_t(id));
        ZQStreamCommands::handleStreamCommand(*manager, ZQStreamClientPtr(pub.get()), m);
        return id;
    }
    // The publisher sends pictures every 100 ms from `from`, key frames every 500 ms.
    void sendPictures(int32_t id, uint32_t from, uint32_t to, uint32_t length = 20) {
        for (uint32_t t = from; t <= to; t += 100) {
            ZQMsgPtr m = message(9, t, length, t % 500 == 0 ? kKey : kInter, uint32_t(id));
            manager->deliverPublished(ZQStreamClientPtr(pub.get()), m);
        }
    }
    void unpublish(int32_t id) { manager->closeStream(ZQStreamClientPtr(pub.get()), id, 4); }
    // Plays the name to its end from the start; the pictures that arrived.
    std::vector<Media> playAll(const char16_t* name) {
        int32_t id = create();
        viewer->reset();
        EXPECT_TRUE(manager->play(ZQStreamClientPtr(viewer.get()), id, 0, name, 0, -1, true, false));
        EXPECT_TRUE(refillToEnd(id));
        std::vector<Media> out;
        for (auto& m : media())
            if (m.type == 9)
                out.push_back(m);
        return out;
    }

    void TearDown() override { manager->shutdown(); }

    // Video every 100 ms up to durationMs, key frames every 500 ms, audio 50 ms after each picture.
    void writeClip(const std::string& name, uint32_t durationMs, uint32_t videoLength = 20) {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        ASSERT_TRUE(s->open(dir.zq(name), true));
        ASSERT_TRUE(s->record(false));
        for (uint32_t t = 0; t <= durationMs; t += 100) {
            ASSERT_TRUE(s->add(message(9, t, videoLength, t % 500 == 0 ? kKey : kInter)));
            if (t + 50 <= durationMs) {
                ASSERT_TRUE(s->add(message(8, t + 50, 10, kAudio)));
            }
        }
        ASSERT_TRUE(s->flush());
    }
    int32_t create() {
        manager->attachClient(ZQStreamClientPtr(viewer.get()));
        return manager->createStream(ZQStreamClientPtr(viewer.get()));
    }
    void refill(int32_t id) { viewer->refillCallback(viewer->refillContext, viewer.get(), uint32_t(id)); }
    // Refills as the play queue would until one reports the end; false when that never came.
    bool refillToEnd(int32_t id, int bound = 200) {
        std::string ended = "refillDone:" + std::to_string(id) + ":1";
        for (int i = 0; i < bound; ++i) {
            refill(id);
            if (!viewer->calls.empty() && viewer->calls.back() == ended)
                return true;
        }
        return false;
    }
    std::vector<Media> media() {
        std::vector<Media> out;
        for (auto& s : viewer->sent)
            if (s.length > 0)
                out.push_back({s.type, s.timestamp, s.firstByte});
        return out;
    }
};

TEST_F(NetStreamRecordedTest, PlaysAStoredRecordingInOrderWithItsStatuses) {
    writeClip("clip", 1000);
    viewer->fullEvery = 4; // the queue fills now and then: the item goes on at the next refill
    int32_t id = create();
    viewer->reset();
    ASSERT_TRUE(manager->play(ZQStreamClientPtr(viewer.get()), id, 0, u"clip", -2000, -1, true, false));
    ASSERT_TRUE(refillToEnd(id));
    EXPECT_EQ(viewer->codes(),
              (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Play.Start", "NetStream.Play.Stop"}));
    EXPECT_NE(std::find(viewer->calls.begin(), viewer->calls.end(), "paced:" + std::to_string(id) + ":0"),
              viewer->calls.end());
    std::vector<Media> expected;
    for (int64_t t = 0; t <= 1000; t += 100) {
        expected.push_back({9, t, uint8_t(t % 500 == 0 ? kKey : kInter)});
        if (t + 50 <= 1000)
            expected.push_back({8, t + 50, kAudio});
    }
    EXPECT_EQ(media(), expected);
    // The stop is stamped just past the end of what was played.
    EXPECT_EQ(viewer->statuses.back().timestamp, 1001);
}

TEST_F(NetStreamRecordedTest, StartAndLengthPickTheKeyFrameAndBoundTheItem) {
    writeClip("clip", 2000);
    int32_t id = create();
    viewer->reset();
    ASSERT_TRUE(manager->play(ZQStreamClientPtr(viewer.get()), id, 0, u"clip", 1000, 500, true, false));
    ASSERT_TRUE(refillToEnd(id));
    std::vector<Media> got = media();
    ASSERT_FALSE(got.empty());
    // Starts on the key frame at 1000, its timestamps running from the list's position 0.
    EXPECT_EQ(got.front(), (Media{9, 0, kKey}));
    for (auto& m : got)
        EXPECT_LE(m.timestamp, 500);
    EXPECT_EQ(got.back().timestamp, 500);
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Stop");
}

TEST_F(NetStreamRecordedTest, PauseSeekAndUnpauseOfARecordedPlay) {
    writeClip("clip", 3000);
    viewer->fullEvery = 3;
    int32_t id = create();
    ZQStreamClientPtr client(viewer.get());
    ASSERT_TRUE(manager->play(client, id, 0, u"clip", -2000, -1, true, false));
    refill(id);
    viewer->reset();

    manager->pause(client, id, 1, 700, 5);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Pause.Notify"});
    // Paused: a seek repositions and shows the picture there, and no further refill is asked for.
    viewer->reset();
    ASSERT_TRUE(manager->seek(client, id, 2000, 6));
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Seek.Notify"});
    refill(id);
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Start");
    std::vector<Media> picture = media();
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(picture[0], (Media{9, 2000, kKey}));
    EXPECT_EQ(viewer->calls.back(), "refillDone:" + std::to_string(id) + ":0");

    viewer->reset();
    manager->pause(client, id, 0, 2000, 7);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Unpause.Notify"});
    EXPECT_NE(std::find(viewer->calls.begin(), viewer->calls.end(), "restart:" + std::to_string(id) + ":2000"),
              viewer->calls.end());
    ASSERT_TRUE(refillToEnd(id));
    std::vector<Media> rest = media();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), (Media{9, 2000, kKey}));
    EXPECT_EQ(rest.back(), (Media{9, 3000, kKey}));
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Stop");
}

TEST_F(NetStreamRecordedTest, CloseDuringARecordedPlayStopsItAndALaterPlayStartsAfresh) {
    writeClip("clip", 3000);
    viewer->fullEvery = 3;
    int32_t id = create();
    ZQStreamClientPtr client(viewer.get());
    ASSERT_TRUE(manager->play(client, id, 0, u"clip", 0, -1, true, false));
    refill(id);
    ASSERT_TRUE(manager->getStream(id)->getState() & ZQNetStream::kSuspended);
    viewer->reset();
    ASSERT_TRUE(manager->closeStream(client, id, 0));
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Play.Stop"});
    refill(id);
    EXPECT_TRUE(media().empty());
    EXPECT_EQ(viewer->calls.back(), "refillDone:" + std::to_string(id) + ":1");

    viewer->reset();
    ASSERT_TRUE(manager->play(client, id, 0, u"clip", 2500, -1, true, false));
    ASSERT_TRUE(refillToEnd(id));
    std::vector<Media> got = media();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (Media{9, 0, kKey}));
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Stop");
}

TEST_F(NetStreamRecordedTest, ItemsFollowOneAnotherAndMissingNamesAreReported) {
    writeClip("a", 400);
    writeClip("sub/b", 400);
    int32_t id = create();
    ZQStreamClientPtr client(viewer.get());
    viewer->reset();
    ASSERT_TRUE(manager->play(client, id, 0, u"a", 0, -1, true, false));
    ASSERT_TRUE(manager->play(client, id, 0, u"../escape", 0, -1, false, false));
    ASSERT_TRUE(manager->play(client, id, 0, u"sub/b", 0, -1, false, false));
    ASSERT_TRUE(refillToEnd(id));
    EXPECT_EQ(viewer->codes(),
              (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Play.Start", "NetStream.Play.StreamNotFound",
                                        "NetStream.Play.Start", "NetStream.Play.Stop"}));
    std::vector<Media> got = media();
    ASSERT_FALSE(got.empty());
    // The second recording runs on from the first one's end.
    EXPECT_EQ(got.back().timestamp, 800);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const Media& x, const Media& y) { return x.timestamp < y.timestamp; }));
}

TEST_F(NetStreamRecordedTest, TheStopFollowsTheLastMessageThroughThePlayQueue) {
    // Pictures of many chunks: the writer is still sending the last one after its lane has emptied.
    writeClip("a", 2000, 3000);
    writeClip("b", 1000, 3000);
    ZQRefPtr<WriterQueueClient> player(new WriterQueueClient(1, 3));
    ZQStreamClientPtr client(player.get());
    manager->attachClient(client);
    int32_t id = manager->createStream(client);
    ASSERT_TRUE(manager->play(client, id, 0, u"a", 0, -1, true, false));
    ASSERT_TRUE(manager->play(client, id, 0, u"b", 0, -1, false, false));
    size_t refillsSeen = 0;
    for (int step = 0; step < 50000 && player->endedAt < 0; ++step) {
        if (player->owner.refills.size() > refillsSeen) {
            refillsSeen = player->owner.refills.size();
            player->refillCallback(player->refillContext, player.get(), uint32_t(id));
        }
        player->writeRound();
        player->owner.tick += 10;
    }
    ASSERT_GE(player->endedAt, 0);
    for (int step = 0; step < 100; ++step)
        player->writeRound();
    int stop = player->indexOf("NetStream.Play.Stop");
    ASSERT_GE(stop, 0);
    EXPECT_GT(stop, player->lastMedia());
    EXPECT_GT(player->endedAt, stop);
    size_t pictures = 0;
    for (auto& d : player->delivered)
        pictures += d.type == 9 ? 1 : 0;
    EXPECT_EQ(pictures, 21u + 11u);
    EXPECT_EQ(player->codes(), (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Play.Start",
                                                         "NetStream.Play.Start", "NetStream.Play.Stop"}));
    EXPECT_EQ(player->statuses.back().timestamp, 3001);
}

TEST_F(NetStreamRecordedTest, MediaOfEachItemFollowsItsStartStatusThroughThePlayQueue) {
    // The statuses take two chunks each, which the writer interleaves with media of other lanes; a player
    // drops media that it gets before "NetStream.Play.Start". The items are told apart by picture size.
    writeClip("a", 1000, 300);
    writeClip("b", 1000, 700);
    ZQRefPtr<WriterQueueClient> player(new WriterQueueClient(1, 3));
    ZQStreamClientPtr client(player.get());
    manager->attachClient(client);
    int32_t id = manager->createStream(client);
    ASSERT_TRUE(manager->play(client, id, 0, u"a", 0, -1, true, false));
    ASSERT_TRUE(manager->play(client, id, 0, u"b", 0, -1, false, false));
    size_t refillsSeen = 0;
    for (int step = 0; step < 50000 && player->endedAt < 0; ++step) {
        if (player->owner.refills.size() > refillsSeen) {
            refillsSeen = player->owner.refills.size();
            player->refillCallback(player->refillContext, player.get(), uint32_t(id));
        }
        player->writeRound();
        player->owner.tick += 10;
    }
    ASSERT_GE(player->endedAt, 0);
    std::vector<int> starts;
    for (size_t i = 0; i < player->delivered.size(); ++i)
        if (player->delivered[i].code == "NetStream.Play.Start")
            starts.push_back(int(i));
    ASSERT_EQ(starts.size(), 2u);
    size_t pictures[2] = {0, 0};
    for (size_t i = 0; i < player->delivered.size(); ++i) {
        const auto& d = player->delivered[i];
        if (d.type != 9)
            continue;
        int item = d.length == 300 ? 0 : 1;
        ++pictures[item];
        EXPECT_GT(int(i), starts[size_t(item)]) << "a picture of item " << item << " before its start status";
        if (item == 0) {
            EXPECT_LT(int(i), starts[1]) << "a picture of the first item after the second one's start";
        }
    }
    // Every picture once: nothing is lost or sent again while the media waits.
    EXPECT_EQ(pictures[0], 11u);
    EXPECT_EQ(pictures[1], 11u);
    EXPECT_GT(player->endedAt, player->indexOf("NetStream.Play.Stop"));
}

TEST_F(NetStreamRecordedTest, HostileRecordingsEndThePlay) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes header = {'Q', 'M', 'R', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
    Bytes huge = header;
    // A tag that claims far more body than the file has.
    for (uint8_t b : {uint8_t(9), uint8_t(0xFF), uint8_t(0xFF), uint8_t(0xFF), uint8_t(0), uint8_t(0), uint8_t(0),
                      uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(0x12)})
        huge.push_back(b);
    std::vector<Case> cases = {
        {"empty", {}},
        {"garbage", Bytes(300, 0xEE)},
        {"header", header},
        {"torn", huge},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.str(std::string(c.name) + ".qmr"), c.bytes);
        int32_t id = create();
        viewer->reset();
        ASSERT_TRUE(manager->play(ZQStreamClientPtr(viewer.get()), id, 0, ZQString(c.name), 0, -1, true, false));
        EXPECT_TRUE(refillToEnd(id, 20));
    }
}

TEST_F(NetStreamRecordedTest, PublishRecordWritesWhatIsPublishedAndPlaysItBack) {
    int32_t id = publish("show", "RECORD");
    sendPictures(id, 1000, 1900);
    unpublish(id);
    EXPECT_EQ(pub->codes(), (std::vector<std::string>{"NetStream.Publish.Start", "NetStream.Record.Start",
                                                      "NetStream.Record.Stop", "NetStream.Unpublish.Success"}));
    EXPECT_TRUE(std::filesystem::exists(dir.str("show.qmr")));

    std::vector<Media> played = playAll(u"show");
    ASSERT_EQ(played.size(), 10u);
    // Stored relative to the first message.
    EXPECT_EQ(played.front(), (Media{9, 0, kKey}));
    EXPECT_EQ(played.back(), (Media{9, 900, kInter}));
}

TEST_F(NetStreamRecordedTest, AppendRunsOnAndLiveKeepsWhatIsStored) {
    int32_t id = publish("show", "record");
    sendPictures(id, 0, 400);
    unpublish(id);
    id = publish("show", "append");
    sendPictures(id, 5000, 5400);
    unpublish(id);
    std::vector<Media> played = playAll(u"show");
    ASSERT_EQ(played.size(), 10u);
    // The appended part starts where the stored one ended, whatever its source timestamps were.
    for (size_t i = 1; i < played.size(); ++i)
        EXPECT_GE(played[i].timestamp, played[i - 1].timestamp);
    EXPECT_EQ(played[5].timestamp, 400);
    EXPECT_EQ(played.back().timestamp, 800);

    // A live publish of the name neither records nor deletes the stored stream.
    pub->reset();
    id = publish("show", "live");
    sendPictures(id, 9000, 9400);
    unpublish(id);
    EXPECT_EQ(pub->codes(), (std::vector<std::string>{"NetStream.Publish.Start", "NetStream.Unpublish.Success"}));
    EXPECT_EQ(playAll(u"show").size(), 10u);

    // A new "record" starts the file over.
    id = publish("show", "record");
    sendPictures(id, 0, 200);
    unpublish(id);
    EXPECT_EQ(playAll(u"show").size(), 3u);
}

TEST_F(NetStreamRecordedTest, NamesOutsideTheFolderAndFailedWritesStopTheRecording) {
    // A name that would climb out of the streams folder is refused, by the command or by the manager.
    pub->reset();
    int32_t id = publish("../outside", "record");
    unpublish(id);
    manager->attachClient(ZQStreamClientPtr(pub.get()));
    id = manager->createStream(ZQStreamClientPtr(pub.get()));
    EXPECT_FALSE(manager->publish(ZQStreamClientPtr(pub.get()), id, 3, u"a/../../outside", u"record"));
    EXPECT_EQ(pub->codes().back(), "NetStream.Record.NoAccess");
    unpublish(id);
    std::vector<std::string> refused = pub->codes();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), "NetStream.Record.Start"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path.parent_path() / "outside.qmr"));

    pub->reset();
    id = publish("full", "record");
    {
        FileSizeLimit limit(20000);
        sendPictures(id, 0, 6000, 10000);
    }
    std::vector<std::string> codes = pub->codes();
    // The publisher hears that the recording failed, then that it stopped.
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[1], "NetStream.Record.Start");
    EXPECT_EQ(codes[2], "NetStream.Record.NoAccess");
    EXPECT_EQ(codes[3], "NetStream.Record.Stop");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "NetStream.Record.Stop"), 1);
    unpublish(id);
    // What was written before the failure still plays, and no torn tag is left.
    EXPECT_LE(std::filesystem::file_size(dir.str("full.qmr")), 20000u);
    playAll(u"full");
}

} // namespace
