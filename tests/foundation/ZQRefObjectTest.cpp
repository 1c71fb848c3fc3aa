#include "foundation/ZQRefObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Counted : ZQRefObject {
    explicit Counted(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { m_destroyed->fetch_add(1); }
    std::atomic<int>* m_destroyed;
};

using CountedPtr = ZQRefPtr<Counted>;

TEST(ZQRefObjectTest, CountsReferencesAndDestroysOnce) {
    std::atomic<int> destroyed{0};
    {
        CountedPtr a(new Counted(&destroyed));
        EXPECT_EQ(a->refCount(), 1);
        {
            CountedPtr b(a);
            EXPECT_EQ(a->refCount(), 2);
            CountedPtr c = b;
            EXPECT_EQ(a->refCount(), 3);
        }
        EXPECT_EQ(a->refCount(), 1);
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ZQRefObjectTest, AssignmentCases) {
    std::atomic<int> destroyedA{0}, destroyedB{0};
    CountedPtr a(new Counted(&destroyedA));
    CountedPtr b(new Counted(&destroyedB));

    CountedPtr& alias = a;
    a = alias; // self-assignment leaves the count alone
    EXPECT_EQ(a->refCount(), 1);

    Counted* rawA = a.get();
    b = a; // releases B, adds a reference to A
    EXPECT_EQ(destroyedB.load(), 1);
    EXPECT_EQ(b.get(), rawA);
    EXPECT_EQ(rawA->refCount(), 2);

    b = CountedPtr(); // a null reference releases the old pointee and holds null
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(rawA->refCount(), 1);

    a = a.get(); // re-wrapping the pointer already held keeps it alive
    EXPECT_EQ(rawA->refCount(), 1);
    EXPECT_EQ(destroyedA.load(), 0);

    CountedPtr moved(std::move(a));
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(rawA->refCount(), 1);
    moved = nullptr;
    EXPECT_EQ(destroyedA.load(), 1);
}

TEST(ZQRefObjectTest, ReleaseOfFreshObjectDestroysIt) {
    std::atomic<int> destroyed{0};
    Counted* fresh = new Counted(&destroyed);
    EXPECT_EQ(fresh->refCount(), 0);
    EXPECT_EQ(fresh->release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ZQRefObjectTest, ConvertsToBaseReference) {
    std::atomic<int> destroyed{0};
    CountedPtr p(new Counted(&destroyed));
    ZQRefObjectPtr base(p);
    EXPECT_EQ(p->refCount(), 2);
    p = nullptr;
    EXPECT_EQ(destroyed.load(), 0);
    base = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

// Many threads copy and drop references to one object at once: no early destruction, no leak.
TEST(ZQRefObjectTest, ConcurrentCopiesDestroyExactlyOnce) {
    std::atomic<int> destroyed{0};
    for (int round = 0; round < 20; ++round) {
        CountedPtr shared(new Counted(&destroyed));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([copy = shared, &destroyed, round] {
                for (int i = 0; i < 2000; ++i) {
                    CountedPtr a(copy);
                    CountedPtr b;
                    b = a;
                    EXPECT_GE(b->refCount(), 2);
                }
                EXPECT_EQ(destroyed.load(), round);
            });
        }
        shared = nullptr; // the threads' copies keep it alive
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(destroyed.load(), round + 1);
    }
}

} // namespace
