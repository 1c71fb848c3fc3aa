#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "streams/ZQPlayList.h"

namespace {

class FakeSource : public ZQPlayListSource {
public:
    bool isLivePublished(const ZQString& name) override { return published.count(key(name)) > 0; }
    bool hasRecorded(const ZQString& name) override { return durations.count(key(name)) > 0; }
    uint32_t recordedDuration(const ZQString& name) override {
        auto it = durations.find(key(name));
        return it == durations.end() ? 0 : it->second;
    }
    bool isRecording(const ZQString& name) override { return recording.count(key(name)) > 0; }
    static std::string key(const ZQString& name) { return name.toUtf8().c_str(); }

    std::set<std::string> published;
    std::map<std::string, uint32_t> durations;
    std::set<std::string> recording;
};

class PlayListTest : public ::testing::Test {
protected:
    FakeSource source;
    ZQPlayList list{&source};
    ZQPlayItem item;
};

TEST_F(PlayListTest, DefaultStartIsDecidedWhenOpened) {
    struct Case {
        bool published;
        bool stored;
        int32_t start;
    } cases[] = {{true, true, ZQPlayItem::kLive}, {false, true, 0}, {false, false, ZQPlayItem::kLive}};
    for (auto& c : cases) {
        source = FakeSource();
        if (c.published)
            source.published.insert("cam");
        if (c.stored)
            source.durations["cam"] = 9000;
        list.clear();
        list.add(u"cam", ZQPlayItem::kDefaultStart, ZQPlayItem::kLive, 0);
        ASSERT_EQ(list.nextItem(item), ZQPlayList::kOpened);
        EXPECT_EQ(item.start, c.start);
    }
}

TEST_F(PlayListTest, MissingRecordingIsRemovedAndNamed) {
    source.durations["b"] = 1000;
    list.add(u"a", 0, -1000, 0);
    list.add(u"b", 0, -1000, 0);
    EXPECT_EQ(list.nextItem(item), ZQPlayList::kNotFound);
    EXPECT_TRUE(item.name.equals(u"a"));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.nextItem(item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"b"));
    EXPECT_EQ(item.length, 1000);
    EXPECT_EQ(list.nextItem(item), ZQPlayList::kNothing);
}

TEST_F(PlayListTest, GrowingRecordingKeepsPlayingOnlyAsLastItem) {
    source.durations["rec"] = 4000;
    source.recording.insert("rec");
    list.add(u"rec", 0, -1000, 0);
    ASSERT_EQ(list.nextItem(item), ZQPlayList::kOpened);
    EXPECT_EQ(item.length, -1000);
    list.clear();
    list.add(u"rec", 0, -1000, 0);
    list.add(u"rec", 0, -1000, 0);
    ASSERT_EQ(list.nextItem(item), ZQPlayList::kOpened);
    EXPECT_EQ(item.length, 4000);
}

TEST_F(PlayListTest, OpenAtWalksTheItems) {
    source.durations["a"] = 30000;
    source.durations["b"] = 30000;
    list.add(u"a", 0, 10000, 0);
    list.add(u"b", 0, 20000, 0);
    uint32_t t = 15000;
    ASSERT_EQ(list.openAt(t, item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"b"));
    EXPECT_EQ(item.start, 5000);
    EXPECT_EQ(item.length, 15000);
    EXPECT_EQ(t, 15000u);
    t = 0;
    ASSERT_EQ(list.openAt(t, item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"a"));
    EXPECT_EQ(item.start, 0);
    EXPECT_EQ(list.current(), 1);

    // Beyond the total: the end of the last recording, and the time becomes the total.
    t = 90000;
    ASSERT_EQ(list.openAt(t, item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"b"));
    EXPECT_EQ(item.start, 30000);
    EXPECT_EQ(item.length, -1000);
    EXPECT_EQ(t, 30000u);
}

TEST_F(PlayListTest, LiveItemsInTheWalk) {
    list.add(u"live", ZQPlayItem::kLive, -1000, 0);
    uint32_t t = 123456;
    ASSERT_EQ(list.openAt(t, item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"live"));
    list.clear();
    list.add(u"live", ZQPlayItem::kLive, 5000, 0);
    list.add(u"next", ZQPlayItem::kLive, 5000, 0);
    t = 7000;
    ASSERT_EQ(list.openAt(t, item), ZQPlayList::kOpened);
    EXPECT_TRUE(item.name.equals(u"next"));
    EXPECT_EQ(item.length, 3000);
}

TEST_F(PlayListTest, AddAndClearMoveCurrent) {
    EXPECT_EQ(list.current(), -1);
    list.add(u"x", ZQPlayItem::kLive, -1000, 0);
    EXPECT_EQ(list.current(), 0);
    list.clear();
    EXPECT_EQ(list.current(), -1);
    EXPECT_EQ(list.nextItem(item), ZQPlayList::kNothing);
    uint32_t t = 0;
    EXPECT_EQ(list.openAt(t, item), ZQPlayList::kNothing);
}

} // namespace
