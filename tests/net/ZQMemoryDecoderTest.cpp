#include "net/ZQMemoryDecoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ChunkTestSupport.h"
#include "net/ZQAmfCommand.h"

using namespace chunktest;

namespace {

Bytes fixture(const char* name) {
    std::ifstream in(std::string(QL_SOURCE_DIR) + "/tests/fixtures/rtmp/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Replay {
    std::vector<ZQMsgPtr> messages;
    std::vector<int> events;
    Bytes answer;
    bool error = false;
    int32_t window = 0;
};

// Replays a client's bytes through a client-style decoder whose events reach an accepting writer, reading
// `page` bytes per socket read.
Replay replay(const Bytes& input, size_t page) {
    Replay r;
    ZQMemoryDecoder memory;
    ZQChunkStream writer;
    Sink sink;
    writer.setIOCallback(&Sink::write, &sink);
    Events events;
    events.writer = &writer;
    memory.decoder().setEventCallback(&Events::raise, &events);
    for (size_t at = 0; at < input.size() && !r.error;) {
        size_t n = std::min(page, input.size() - at);
        std::memcpy(memory.page(), input.data() + at, n);
        at += n;
        memory.setFill(uint32_t(n));
        bool more = true;
        while (more && !r.error) {
            if (memory.decode(more, r.error))
                r.messages.push_back(memory.takeMessage());
        }
        memory.decoder().sendAcknowledgement(1);
        writeAll(writer);
    }
    r.events = events.numbers();
    r.answer = sink.bytes;
    r.window = writer.window();
    return r;
}

} // namespace

TEST(ZQMemoryDecoderTest, ReplaysRealClientConnects) {
    struct Case {
        const char* file;
        const char* tcUrl;
        const char* flashVerPrefix;
    };
    const Case cases[] = {
        {"ffmpeg-publish-connect.bin", "rtmp://127.0.0.1:43837/live", "FMLE/3.0 (compatible; Lavf"},
        {"rtmpdump-play-connect.bin", "rtmp://127.0.0.1:34221/live", "LNX 10,0,32,18"},
    };
    for (const Case& c : cases) {
        Bytes input = fixture(c.file);
        ASSERT_GT(input.size(), 3073u) << c.file;
        EXPECT_EQ(input[0], 3) << c.file;
        for (size_t page : {size_t(ZQMemoryDecoder::kPageSize), size_t(1), size_t(7), size_t(1537)}) {
            Replay r = replay(input, page);
            ASSERT_FALSE(r.error) << c.file << " page " << page;
            EXPECT_EQ(r.events, std::vector<int>({6, 7, 8})) << c.file << " page " << page;
            ASSERT_EQ(r.messages.size(), 1u) << c.file << " page " << page;
            ZQMsgPtr m = r.messages[0];
            EXPECT_EQ(m->type(), ZQMsgCommand);
            EXPECT_EQ(m->streamId(), 0u);
            ZQAmfCommand connect(m);
            EXPECT_EQ(connect.code, uint32_t(ZQAmfCommand::kConnect));
            EXPECT_EQ(connect.transactionId.number(), 1.0);
            ZQAmfObject* info = connect.commandObject.object();
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->get("app").getString(), "live");
            EXPECT_STREQ(info->get("tcUrl").getString(), c.tcUrl);
            EXPECT_EQ(std::string(info->get("flashVer").getString()).rfind(c.flashVerPrefix, 0), 0u)
                << info->get("flashVer").getString();

            // Our answer: version 3, our block, the echo of the client's block; then the window that the
            // echo's estimate gives (these clients echo our block unchanged, so the rate is the maximum).
            ASSERT_GE(r.answer.size(), 3073u);
            EXPECT_EQ(r.answer[0], 3);
            EXPECT_TRUE(std::equal(r.answer.begin() + 1537 + 8, r.answer.begin() + 3073, input.begin() + 9));
            EXPECT_GE(r.window, 128000000);
        }
    }
    // rtmpdump also sends its capabilities.
    Replay r = replay(fixture("rtmpdump-play-connect.bin"), ZQMemoryDecoder::kPageSize);
    ZQAmfCommand connect(r.messages.at(0));
    EXPECT_EQ(connect.commandObject.object()->get("audioCodecs").toInt(), 3191);
    EXPECT_EQ(connect.commandObject.object()->get("videoCodecs").toInt(), 252);
    EXPECT_EQ(connect.commandObject.object()->get("fpad").type(), ZQAmfValue::Boolean);
}
