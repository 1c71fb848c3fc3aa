#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StreamsFakes.h"
#include "streams/ZQReceiveFilter.h"

namespace {

TEST(ReceiveFilterTest, NewFilterWaitsForKeyWithoutLimit) {
    ZQReceiveFilter f;
    EXPECT_EQ(f.flags.load(), 0u);
    EXPECT_EQ(f.waitingForKeyFrame.load(), 1);
    EXPECT_EQ(f.minVideoInterval(), 0);
    EXPECT_EQ(f.batchPosition(), -1);
}

TEST(ReceiveFilterTest, FrameRateTable) {
    struct Case {
        double rate;
        bool limited;
        uint16_t interval;
    } cases[] = {
        {10, true, 100},          {0, false, 0},         {-5, false, 0},
        {std::nan(""), false, 0}, {1e-300, true, 65535}, {std::numeric_limits<double>::infinity(), true, 0},
        {30, true, 33},
    };
    for (auto& c : cases) {
        ZQReceiveFilter f;
        f.setFlag(ZQReceiveFilter::kVideoOff);
        f.setFrameRate(c.rate);
        EXPECT_EQ(f.hasFlag(ZQReceiveFilter::kFrameRateLimit), c.limited) << c.rate;
        EXPECT_EQ(f.minVideoInterval(), c.interval) << c.rate;
        // A limit switches video on; removing the limit leaves the switch as it was.
        EXPECT_EQ(f.hasFlag(ZQReceiveFilter::kVideoOff), !c.limited) << c.rate;
    }
}

TEST(ReceiveFilterTest, KeyFrameRestartsTheBatch) {
    ZQReceiveFilter f;
    f.setFrameRate(10);
    ZQMsgPtr out(nullptr);
    EXPECT_TRUE(f.addVideo(1000, makeMessage(ZQMsgVideo, 0x22, 4)));
    EXPECT_FALSE(f.addVideo(1050, makeMessage(ZQMsgVideo, 0x22, 4)));
    ZQMsgPtr key = makeMessage(ZQMsgVideo, 0x12, 4);
    EXPECT_TRUE(f.addVideo(1100, key));
    ASSERT_TRUE(f.nextVideo(out));
    EXPECT_EQ(out.get(), key.get());
    EXPECT_FALSE(f.nextVideo(out));
}

TEST(ReceiveFilterTest, BacklogWithoutKeyFramesIsCapped) {
    ZQReceiveFilter f;
    f.setFrameRate(1);
    f.waitingForKeyFrame = 0;
    f.addVideo(0, makeMessage(ZQMsgVideo, 0x12, 4));
    for (size_t i = 0; i < ZQReceiveFilter::kMaxBatch + 10; ++i)
        f.addVideo(uint32_t(i), makeMessage(ZQMsgVideo, 0x22, 4));
    EXPECT_LE(f.batchSize(), ZQReceiveFilter::kMaxBatch);
    EXPECT_EQ(f.waitingForKeyFrame.load(), 1);
}

} // namespace
