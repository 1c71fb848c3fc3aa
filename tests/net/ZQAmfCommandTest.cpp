#include "net/ZQAmfCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ZQException.h"
#include "tests/net/TestSupport.h"

namespace {

using nettest::Bytes;
using nettest::hex;

ZQMsgPtr messageOf(const Bytes& body) {
    ZQMsgPtr m;
    m->setType(ZQMsgCommand);
    m->append(body.data(), uint32_t(body.size()));
    return m;
}

Bytes bodyOf(const ZQMsgPtr& m) {
    return Bytes(m->data(), m->data() + m->length());
}

Bytes amfString(const std::string& s) {
    Bytes b;
    b.push_back(0x02);
    b.push_back(uint8_t(s.size() >> 8));
    b.push_back(uint8_t(s.size()));
    for (char c : s)
        b.push_back(uint8_t(c));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        for (uint8_t x : p)
            out.push_back(x);
    return out;
}

const Bytes kOne = hex("00 3F F0 00 00 00 00 00 00");

} // namespace

TEST(ZQAmfCommandTest, ParsesNamesIntoCodes) {
    struct Case {
        const char* name;
        uint32_t code;
    };
    for (Case c : {Case{"connect", 2}, Case{"CONNECT", 2}, Case{"Play", 7}, Case{"seek", 11}, Case{"a", 0},
                   Case{"closeStream", 1}, Case{"receiveVideo", 10}, Case{"myMethod", 0}}) {
        EXPECT_EQ(ZQAmfCommand::lookupCode(c.name), c.code) << c.name;
    }

    ZQAmfCommand connect(messageOf(cat({amfString("connect"), kOne, hex("03 00 03 61 70 70 02 00 01 78 00 00 09")})));
    EXPECT_EQ(connect.code, 2u);
    EXPECT_EQ(connect.transactionId.number(), 1.0);
    ASSERT_EQ(connect.commandObject.type(), ZQAmfValue::Object);
    EXPECT_STREQ(connect.commandObject.object()->get("app").getString(), "x");
    EXPECT_TRUE(connect.args.empty());
    EXPECT_EQ(connect.arg(0).type(), ZQAmfValue::Undefined);

    ZQAmfCommand play(messageOf(amfString("play")));
    EXPECT_EQ(play.code, 7u);
    EXPECT_EQ(play.transactionId.type(), ZQAmfValue::Undefined);
    EXPECT_EQ(play.commandObject.type(), ZQAmfValue::Undefined);
    EXPECT_TRUE(play.args.empty());

    ZQAmfCommand call(messageOf(cat({amfString("foo"), kOne, hex("05"), amfString("x"), hex("01 01")})));
    EXPECT_EQ(call.code, 0u);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_STREQ(call.arg(0).getString(), "x");
    EXPECT_EQ(call.arg(1).boolean(), 1);
    EXPECT_EQ(call.arg(2).type(), ZQAmfValue::Undefined);
}

TEST(ZQAmfCommandTest, RefusesMalformedBodies) {
    Bytes body = cat({amfString("connect"), kOne, hex("03 00 03 61 70 70 02 00 01 78 00 00 09")});
    for (size_t cut = 1; cut < body.size(); ++cut) {
        Bytes part(body.begin(), body.begin() + cut);
        bool complete = cut == 10 || cut == 19; // after the name, after the transaction id
        if (complete)
            continue;
        EXPECT_THROW(ZQAmfCommand{messageOf(part)}, ZQBreakConnection) << "cut at " << cut;
    }
}

TEST(ZQAmfCommandTest, BuildsRepliesByteForByte) {
    ZQAmfCommand fresh;
    ZQMsgPtr m = fresh.toMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), ZQMsgCommand);
    EXPECT_EQ(m->streamId(), 0u);
    EXPECT_EQ(bodyOf(m), cat({amfString("_result"), hex("06 05")}));

    ZQAmfCommand reply;
    reply.setResult();
    ZQAmfValue three;
    three.setNumber(3);
    reply.setTransactionId(three);
    reply.setStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
    Bytes expected = cat({amfString("_result"), hex("00 40 08 00 00 00 00 00 00 05 03"), hex("00 05"),
                          Bytes{'l', 'e', 'v', 'e', 'l'}, amfString("status"), hex("00 04"), Bytes{'c', 'o', 'd', 'e'},
                          amfString("NetConnection.Connect.Success"), hex("00 0B"),
                          Bytes{'d', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n'},
                          amfString("Connection succeeded."), hex("00 00 09")});
    EXPECT_EQ(bodyOf(reply.toMessage()), expected);

    ZQAmfCommand status;
    status.setName("onStatus");
    status.setStatus("error", "X.Y", "", "");
    ZQAmfObject* info = status.arg(0).object();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->count(), 3u);
    EXPECT_STREQ(info->nameAt(size_t(0)).c_str(), "level");
    EXPECT_STREQ(info->nameAt(size_t(1)).c_str(), "code");
    EXPECT_STREQ(info->nameAt(size_t(2)).c_str(), "details");
}

TEST(ZQAmfCommandTest, ParsesWhatItBuilds) {
    ZQAmfCommand out;
    out.setName("createStream");
    ZQAmfValue id;
    id.setNumber(7);
    out.setTransactionId(id);
    ZQAmfValue v;
    v.setString("live");
    out.setObjectProperty("app", v);
    out.addArg(v);
    out.addArg(out.commandObject); // the same object again goes out as a reference
    ZQMsgPtr m = out.toMessage();
    ASSERT_TRUE(m);
    ZQAmfCommand in(m);
    EXPECT_EQ(in.code, 3u);
    EXPECT_EQ(in.transactionId.number(), 7.0);
    EXPECT_STREQ(in.commandObject.object()->get("app").getString(), "live");
    ASSERT_EQ(in.args.size(), 2u);
    EXPECT_STREQ(in.arg(0).getString(), "live");
    EXPECT_EQ(in.arg(1).object(), in.commandObject.object());
}

TEST(ZQAmfCommandTest, RefusesToSendABodyThePeerWouldDrop) {
    ZQAmfCommand big;
    std::string text(70000, 'z');
    ZQAmfValue v;
    v.setString(text.c_str());
    for (int i = 0; i < 160; ++i)
        big.addArg(v);
    EXPECT_FALSE(big.toMessage());
}
