#include "foundation/ZQStringPool.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Kind = ZQStringPool::Kind;

ZQStringPool* pool() {
    return ZQStringPool::instance();
}

TEST(ZQStringPool, InternedBlocksAreCountedAndKeptUntilASweep) {
    const char16_t* text = u"qzv5x";
    char16_t* a = pool()->intern(text, -1);
    char16_t* b = pool()->intern(text, 5);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ZQStringPool::kindOf(a), Kind::Interned);
    EXPECT_EQ(ZQStringPool::length(a), 5);
    EXPECT_EQ(pool()->countOf(a), 2);
    pool()->release(a);
    pool()->release(b);
    EXPECT_EQ(pool()->countOf(a), 0);
    // A block nobody holds is found again until a sweep frees it.
    char16_t* c = pool()->intern(text, 5);
    EXPECT_EQ(c, a);
    EXPECT_EQ(pool()->countOf(c), 1);
    pool()->release(c);

    EXPECT_GE(ZQStringPool::collectGarbage(), 5u);
    char16_t* d = pool()->intern(text, 5);
    EXPECT_EQ(pool()->countOf(d), 1);
    pool()->release(d);
}

// A copy holds the very block its source holds, counted in it, and a sweep frees the block only after the last
// copy is gone; a private value is copied into a block of the copy's own.
TEST(ZQStringPool, CopiesShareTheBlockUntilTheLastIsGone) {
    auto* a = new ZQMBString("c0py-sh4re");
    const char* chars = a->c_str();
    auto* b = new ZQMBString(*a);
    ZQMBString c;
    c = *b;
    EXPECT_EQ(b->c_str(), chars);
    EXPECT_EQ(c.c_str(), chars);
    EXPECT_EQ(pool()->countOfMB(chars), 3);
    delete a;
    delete b;
    ZQStringPool::collectGarbage();
    EXPECT_EQ(pool()->countOfMB(c.c_str()), 1);
    EXPECT_EQ(c, "c0py-sh4re");

    ZQString wide(u"w1de-sh4re");
    ZQString wideCopy(wide);
    EXPECT_EQ(wideCopy.c_str(), wide.c_str());
    EXPECT_EQ(pool()->countOf(wide.c_str()), 2);

    char* grown = pool()->appendMB(pool()->internMB("pr1v", 4), "ate", 3);
    char* copied = pool()->shareMB(grown);
    EXPECT_EQ(ZQStringPool::kindOf(grown), Kind::Private);
    EXPECT_NE(copied, grown);
    EXPECT_EQ(std::string(copied), "pr1vate");
    pool()->releaseMB(grown);
    pool()->releaseMB(copied);
}

TEST(ZQStringPool, WidthsUseSeparatePools) {
    char* narrow = pool()->internMB("k7q", 3);
    char16_t* wide = pool()->intern(u"k7q", 3);
    EXPECT_NE(static_cast<void*>(narrow), static_cast<void*>(wide));
    EXPECT_EQ(pool()->countOfMB(narrow), 1);
    EXPECT_EQ(pool()->countOf(wide), 1);
    pool()->releaseMB(narrow);
    EXPECT_EQ(pool()->countOfMB(narrow), 0);
    EXPECT_EQ(pool()->countOf(wide), 1);
    pool()->release(wide);
    EXPECT_GE(ZQStringPool::collectGarbage(), 6u);
}

TEST(ZQStringPool, AMoveHandsTheHoldOverAndLeavesTheSourceEmpty) {
    ZQString a(u"m0v3w");
    ZQMBString n("m0v3n");
    const char16_t* chars = a.c_str();
    const char* bytes = n.c_str();
    ZQString b(std::move(a));
    ZQMBString m(std::move(n));
    EXPECT_EQ(b.c_str(), chars);
    EXPECT_EQ(m.c_str(), bytes);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(pool()->countOf(chars), 1); // the one hold, now b's
    EXPECT_EQ(pool()->countOfMB(bytes), 1);

    // A move into a string that holds another value lets go of that one.
    ZQString c(u"0th3r");
    const char16_t* other = c.c_str();
    c = std::move(b);
    EXPECT_EQ(pool()->countOf(other), 0);
    EXPECT_EQ(pool()->countOf(chars), 1);
    ZQString& same = c;
    c = std::move(same);
    EXPECT_EQ(c.c_str(), chars);
    // Long (private) values move their block as well.
    std::string longText(300, 'x');
    ZQMBString big(longText.c_str());
    ZQMBString taken(std::move(big));
    EXPECT_EQ(std::string(taken.c_str()), longText);
    EXPECT_TRUE(big.isEmpty());
}

TEST(ZQStringPool, EmptyAndLongValues) {
    EXPECT_EQ(pool()->intern(u"", -1), ZQStringPool::emptyValue());
    EXPECT_EQ(pool()->intern(nullptr, 3), ZQStringPool::emptyValue());
    EXPECT_EQ(ZQStringPool::kindOf(ZQStringPool::emptyValue()), Kind::Empty);
    EXPECT_EQ(static_cast<void*>(ZQStringPool::emptyValue()), static_cast<void*>(ZQStringPool::emptyValueMB()));
    pool()->release(ZQStringPool::emptyValue());

    std::u16string longText(129, u'w');
    char16_t* p = pool()->intern(longText.c_str(), 129);
    char16_t* q = pool()->intern(longText.c_str(), 129);
    EXPECT_NE(p, q);
    EXPECT_EQ(ZQStringPool::kindOf(p), Kind::Private);
    EXPECT_EQ(ZQStringPool::capacityOf(p), 160);
    EXPECT_EQ(ZQStringPool::length(p), 129);
    EXPECT_EQ(pool()->countOf(p), -1);
    pool()->release(p); // freed at once (ASan would report a leak otherwise)
    pool()->release(q);
}

TEST(ZQStringPool, ClearLeavesHeldBlocksWorkingAndOrphaned) {
    ZQString held(u"orphan-to-be");
    const char16_t* old = held.c_str();
    ZQStringPool::clearAll();
    EXPECT_EQ(held, u"orphan-to-be");
    EXPECT_EQ(pool()->countOf(old), -1);

    ZQString fresh(u"orphan-to-be");
    EXPECT_NE(fresh.c_str(), old);
    EXPECT_EQ(pool()->countOf(fresh.c_str()), 1);
    held.clear(); // the orphan's release must not touch the new block
    EXPECT_EQ(pool()->countOf(fresh.c_str()), 1);
    ZQMBString narrow("still works");
    EXPECT_EQ(pool()->countOfMB(narrow.c_str()), 1);
}

TEST(ZQStringPool, SweepRunsWhileOtherThreadsMakeAndDropStrings) {
    std::vector<ZQString> shared;
    std::vector<ZQMBString> sharedMB;
    for (int len = 1; len <= 40; ++len) {
        shared.emplace_back(std::u16string(size_t(len), char16_t(u'a' + len % 26)).c_str());
        sharedMB.emplace_back(std::string(size_t(len), char('a' + len % 26)).c_str());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread sweeper([&] {
        while (!stop.load())
            ZQStringPool::collectGarbage();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const ZQString& src = shared[size_t((i + t) % shared.size())];
                ZQString copy(src);
                ZQString made(std::u16string(size_t(1 + (i % 40)), u'#').c_str());
                ZQMBString mb(sharedMB[size_t((i * 7 + t) % sharedMB.size())]);
                ZQMBString text = ZQMBString::fromInt(i % 97);
                if (copy != src || made.length() != 1 + (i % 40) || mb.length() == 0 || text.toInt() != i % 97)
                    bad.fetch_add(1);
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    stop.store(true);
    sweeper.join();
    EXPECT_EQ(bad.load(), 0);
    for (size_t i = 0; i < shared.size(); ++i)
        EXPECT_EQ(shared[i].length(), int(i + 1));
    ZQStringPool::collectGarbage();
}

} // namespace
