#include "foundation/ZQRing.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

std::vector<int> contents(ZQRing<int>& ring) {
    std::vector<int> out;
    for (int v : ring)
        out.push_back(v);
    return out;
}

// Every operation, many times over and across growth and wrap-around, against std::deque as the model.
TEST(ZQRingTest, KeepsTheOrderOfADequeThroughEveryOperation) {
    std::mt19937 random(7);
    ZQRing<int> ring;
    std::deque<int> model;
    for (int step = 0; step < 20000; ++step) {
        int op = int(random() % 10);
        if (op < 4 || model.empty()) {
            ring.push_back(step);
            model.push_back(step);
        } else if (op == 4) {
            ring.push_front(step);
            model.push_front(step);
        } else if (op < 8) {
            ring.pop_front();
            model.pop_front();
        } else if (op == 8) {
            size_t i = random() % model.size();
            ring.eraseAt(i);
            model.erase(model.begin() + long(i));
        } else {
            size_t n = 1 + random() % model.size();
            ring.dropFront(n);
            model.erase(model.begin(), model.begin() + long(n));
        }
        ASSERT_EQ(ring.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(ring.front(), model.front());
            ASSERT_EQ(ring.back(), model.back());
        }
    }
    EXPECT_EQ(contents(ring), std::vector<int>(model.begin(), model.end()));

    ZQRing<int> other;
    other.push_back(-1);
    ring.swap(other);
    EXPECT_EQ(contents(ring), std::vector<int>{-1});
    EXPECT_EQ(contents(other), std::vector<int>(model.begin(), model.end()));
}

TEST(ZQRingTest, KeepsItsRoomUpToABoundAndGivesBackMoreOnceEmpty) {
    ZQRing<int> ring;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i)
            ring.push_back(i);
        while (!ring.empty())
            ring.pop_front();
    }
    EXPECT_EQ(ring.capacity(), 128u); // reused, never given back

    for (int i = 0; i < 5000; ++i)
        ring.push_back(i);
    EXPECT_GE(ring.capacity(), 5000u);
    ring.dropFront(4999);
    EXPECT_GE(ring.capacity(), 5000u); // not empty yet
    ring.pop_front();
    EXPECT_EQ(ring.capacity(), 0u);
    ring.push_back(1);
    EXPECT_EQ(contents(ring), std::vector<int>{1});
}

} // namespace
