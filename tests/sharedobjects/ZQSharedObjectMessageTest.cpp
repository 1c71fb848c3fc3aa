#include "sharedobjects/ZQSharedObjectMessage.h"

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "foundation/ZQException.h"

using namespace sotest;

TEST(ZQSharedObjectMessage, WalksEventsAndStartsAgain) {
    Body body("chat", 7, kZQSOPersistent | 0x100, 42);
    body.event(ZQSOEventUse).named(ZQSOEventRequestChange, "x", amfNumber(1)).event(ZQSOEventRelease);
    ZQMsgPtr m = body.message();
    ZQSharedObjectMessage reader(m.get());
    EXPECT_EQ(std::string(reader.name().c_str()), "chat");
    EXPECT_EQ(reader.version(), 7u);
    EXPECT_EQ(reader.flags(), kZQSOPersistent | 0x100);
    EXPECT_EQ(reader.reserved(), 42u);
    for (int walk = 0; walk < 2; ++walk) {
        EXPECT_EQ(reader.first(), ZQSOEventUse);
        EXPECT_EQ(reader.eventBodySize(), 4u);
        // An empty event is 5 bytes long.
        EXPECT_EQ(reader.next(), ZQSOEventRequestChange);
        ZQMBString name;
        reader.eventName(name);
        EXPECT_EQ(std::string(name.c_str()), "x");
        EXPECT_EQ(reader.eventBodySize(), 4u + 2 + 1 + 9);
        EXPECT_EQ(u32At(reader.eventBody()), 12u);
        EXPECT_EQ(reader.next(), ZQSOEventRelease);
        EXPECT_EQ(reader.next(), ZQSharedObjectMessage::kEnd);
        EXPECT_EQ(reader.next(), ZQSharedObjectMessage::kEnd);
    }
}

TEST(ZQSharedObjectMessage, HeaderOnlyAndEmptyBodies) {
    Body header("", 0, 0);
    ZQMsgPtr m = header.message();
    ZQSharedObjectMessage reader(m.get());
    EXPECT_TRUE(reader.name().isEmpty());
    EXPECT_EQ(reader.first(), ZQSharedObjectMessage::kEnd);

    ZQSharedObjectMessage empty(nullptr, 0);
    EXPECT_TRUE(empty.name().isEmpty());
    EXPECT_EQ(empty.version(), 0xFFFFFFFFu);
    EXPECT_EQ(empty.flags(), 0u);
    EXPECT_EQ(empty.first(), ZQSharedObjectMessage::kEnd);
}

TEST(ZQSharedObjectMessage, RefusesMalformedBodies) {
    auto withTail = [](const Bytes& tail) {
        Body b("so", 1, 0);
        b.bytes.insert(b.bytes.end(), tail.begin(), tail.end());
        return b.bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool failsOnName;
    };
    Bytes shortName{0, 9, 'a', 'b'};
    Bytes shortHeader = Body("so", 1, 0).bytes;
    shortHeader.pop_back();
    const Case cases[] = {
        {"one byte", {0}, false},
        {"name past the end", shortName, false},
        {"header cut short", shortHeader, false},
        {"event type alone", withTail({3}), false},
        {"length cut short", withTail({3, 0, 0}), false},
        {"length past the end", withTail({3, 0, 0, 0, 9, 0, 1}), false},
        {"length 0xFFFFFFFF", withTail({6, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), false},
        {"name longer than the event", withTail({10, 0, 0, 0, 3, 0, 5, 'a'}), true},
        {"name prefix cut", withTail({10, 0, 0, 0, 1, 0}), true},
        {"NUL inside the name", withTail({10, 0, 0, 0, 4, 0, 2, 'a', 0}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.failsOnName) {
            try {
                ZQSharedObjectMessage reader(c.bytes.data(), uint32_t(c.bytes.size()));
                ADD_FAILURE() << "accepted";
            } catch (const ZQBreakConnection& e) {
                EXPECT_EQ(e.messageId(), 0xc0000405u);
            }
            continue;
        }
        ZQSharedObjectMessage reader(c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_EQ(reader.first(), ZQSOEventRequestRemove);
        ZQMBString name;
        EXPECT_THROW(reader.eventName(name), ZQBreakConnection);
    }
    Bytes nulName{0, 2, 'a', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(ZQSharedObjectMessage(nulName.data(), uint32_t(nulName.size())), ZQBreakConnection);
}

TEST(ZQSharedObjectMessage, WritesWhatItReads) {
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, ZQMBString("room/a"), kZQSOPersistent, 5);
    EXPECT_EQ(end, 2u + 6 + 12);
    writeStatusEvent(out, "SharedObject.NoObjectFound", "error");
    writeEmptyEvent(out, ZQSOEventClear);
    writeNameEvent(out, ZQSOEventRemove, ZQMBString("gone"));
    writeSlotVersionEvent(out, ZQMBString("v"), 77);
    Bytes body = slotBody("s", amfString("hi"));
    writeBodyEvent(out, ZQSOEventChange, body.data(), uint32_t(body.size()));
    ZQMsgPtr m = buildSharedObjectMessage(out, end, 9);
    ASSERT_TRUE(m.get());
    EXPECT_EQ(m->type(), 19);
    EXPECT_EQ(m->streamId(), 0u);

    Decoded d = decode(m);
    EXPECT_EQ(d.name, "room/a");
    EXPECT_EQ(d.version, 9u);
    EXPECT_EQ(d.flags, kZQSOPersistent);
    EXPECT_EQ(d.reserved, 5u);
    ASSERT_EQ(d.types(), (std::vector<uint8_t>{7, 8, 9, 12, 4}));
    EXPECT_EQ(d.events[0].payload.size(), 35u);
    EXPECT_EQ(d.events[1].payload.size(), 0u);
    EXPECT_EQ(d.events[2].name(), "gone");
    EXPECT_EQ(d.events[2].payload.size(), 6u);
    EXPECT_EQ(d.events[3].payload.size(), 2u + 1 + 4);

    ZQSharedObjectMessage reader(m.get());
    reader.first();
    for (int i = 0; i < 3; ++i)
        reader.next();
    EXPECT_EQ(reader.eventSlotVersion(), 77u);
    EXPECT_EQ(reader.next(), ZQSOEventChange);
    EXPECT_EQ(Bytes(reader.eventBody(), reader.eventBody() + reader.eventBodySize()), body);

    ZQSharedObjectMessage::setVersion(m->data(), 0xABCDEF01u);
    ZQSharedObjectMessage::setFlags(m->data(), 0x12, 0x34);
    Decoded patched = decode(m);
    EXPECT_EQ(patched.version, 0xABCDEF01u);
    EXPECT_EQ(patched.flags, 0x12u);
    EXPECT_EQ(patched.reserved, 0x34u);
    EXPECT_EQ(patched.events.size(), 5u);
}

TEST(ZQSharedObjectMessage, NamesThatCannotReadBackAreNotWritten) {
    ZQByteStream out;
    std::string longName(70000, 'n');
    writeMessageHeader(out, ZQMBString(longName.c_str()), 0, 0);
    EXPECT_TRUE(out.failed());
    EXPECT_FALSE(buildSharedObjectMessage(out, 14, 1).get());
}
