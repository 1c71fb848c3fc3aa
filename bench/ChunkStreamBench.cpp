// Chunk writer plus decoder throughput for a typical live mix: one audio frame of 200 bytes every 23 ms,
// one video frame every 40 ms (a 24000-byte key frame every 50 frames, 4000-byte frames between), and a
// small data message now and then, on three lanes of one connection. Reports the media bytes that went
// through both halves per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "net/ZQChunkDecoder.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMsgBuffer.h"

namespace {

struct Lane {
    std::deque<ZQMsgBuffer*> queue;
    static ZQMsgBuffer* source(void* context, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
        auto* self = static_cast<Lane*>(context);
        if (self->queue.empty())
            return nullptr;
        ZQMsgBuffer* m = self->queue.front();
        self->queue.pop_front();
        streamId = m->streamId();
        timestamp = m->timestamp();
        return m;
    }
};

struct Wire {
    std::vector<uint8_t> bytes;
    size_t readAt = 0;
    static uint32_t write(void* context, const uint8_t* data, uint32_t count) {
        auto* self = static_cast<Wire*>(context);
        self->bytes.insert(self->bytes.end(), data, data + count);
        return count;
    }
    static uint32_t read(void* context, uint8_t* destination, uint32_t count, bool& more) {
        auto* self = static_cast<Wire*>(context);
        size_t left = self->bytes.size() - self->readAt;
        uint32_t n = left < count ? uint32_t(left) : count;
        std::memcpy(destination, self->bytes.data() + self->readAt, n);
        self->readAt += n;
        more = self->readAt < self->bytes.size();
        return n;
    }
};

ZQMsgBuffer* makeMessage(uint8_t type, uint32_t timestamp, uint32_t size, const std::vector<uint8_t>& fill) {
    ZQMsgBuffer* m = newMsgBuffer();
    m->setType(type);
    m->setStreamId(1);
    m->setTimestamp(timestamp);
    m->append(fill.data(), size);
    return m;
}

void ChunkWriteAndDecode(benchmark::State& state) {
    const int seconds = 10; // of media per iteration
    std::vector<uint8_t> fill(24000);
    for (size_t i = 0; i < fill.size(); ++i)
        fill[i] = uint8_t(i * 31);
    uint64_t mediaBytes = 0;
    uint64_t decoded = 0;
    uint64_t queued = 0;
    for (auto _ : state) {
        ZQChunkStream writer;
        Wire wire;
        writer.setIOCallback(&Wire::write, &wire);
        writer.onPeerEvent(ZQPeerVersion, 1, 0); // a version 1 peer: the answer is one byte, no blocks
        writer.setBandwidth(0x7FFFFFFF, 0, 0);
        Lane audio, video, data;
        for (Lane* lane : {&audio, &video, &data}) {
            auto* channel = new ZQChunkChannel;
            channel->setSource(&Lane::source, lane);
            writer.addChannel(channel, lane == &data ? 1 : 2, 0);
        }
        wire.bytes.reserve(size_t(seconds) * 120000);
        ZQChunkDecoder decoder;
        decoder.setIOCallback(&Wire::read, &wire);
        uint64_t bytes = 0;
        for (uint32_t t = 0; t < uint32_t(seconds) * 1000; t += 1) {
            if (t % 23 == 0) {
                audio.queue.push_back(makeMessage(ZQMsgAudio, t + 1, 200, fill));
                bytes += 200;
            }
            if (t % 40 == 0) {
                uint32_t size = (t / 40) % 50 == 0 ? 24000 : 4000;
                video.queue.push_back(makeMessage(ZQMsgVideo, t + 1, size, fill));
                bytes += size;
            }
            if (t % 1000 == 0) {
                data.queue.push_back(makeMessage(ZQMsgData, t + 1, 120, fill));
                bytes += 120;
            }
            if (t % 40 != 39)
                continue;
            bool more = true;
            while (more) {
                ZQMsgBuffer* sent = writer.writeNext(more);
                if (sent)
                    sent->release();
            }
            bool again = true;
            while (again) {
                ZQMsgBuffer* m = decoder.decodeNext(again);
                if (!m)
                    break;
                ++decoded;
                m->release();
            }
            wire.bytes.clear();
            wire.readAt = 0;
        }
        mediaBytes += bytes;
        queued += uint64_t(seconds) * 1000 / 23 + 1 + uint64_t(seconds) * 1000 / 40 + uint64_t(seconds);
        benchmark::DoNotOptimize(decoder.received());
    }
    state.SetBytesProcessed(int64_t(mediaBytes));
    // Every message that went in came out again; a lower figure means the decoder fell behind.
    state.counters["delivered"] = queued ? double(decoded) / double(queued) : 0;
}

} // namespace

BENCHMARK(ChunkWriteAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
