// Live fan-out and play-queue throughput: how many media messages a second one publisher's stream can
// hand to N subscribers' play queues, and how fast one queue takes in and gives out live media.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net/ZQChunkChannel.h"
#include "streams/ZQLiveStream.h"
#include "streams/ZQPlayQueue.h"

namespace {

// A subscriber whose play queue is drained at once, as a writer keeping up would.
class DrainedClient : public ZQStreamClient, public ZQPlayQueueOwner {
public:
    DrainedClient() : queue(*this, 1) {}

    ZQLock& queueLock() override { return lock; }
    void addChannel(ZQChunkChannel* c, uint32_t, uint32_t argument) override {
        c->argument = argument;
        channels.emplace_back(c);
    }
    void closeChannel(ZQChunkChannel* c) override { c->closed = 1; }
    void sendUserControl(const uint8_t*, uint32_t) override {}
    void requestRefill(uint32_t) override {}
    void scheduleFlush(int32_t) override {}

    uint64_t clientId() const override { return 1; }
    bool sendMessage(const ZQMsgPtr& m, int32_t, int64_t ts, ZQKeyFrameHolder* h) override {
        ZQLockGuard g(lock);
        bool full = false;
        queue.enqueue(m, int32_t(ts), h, full);
        for (auto& c : channels)
            while (ZQMsgBuffer* out = c->pull())
                releaseMsgBuffer(out);
        return true;
    }
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t s, int64_t ts, ZQKeyFrameHolder* h) override {
        return sendMessage(m, s, ts, h);
    }
    bool sendStatus(int32_t, double, const ZQString&, const char*, const char*, int64_t) override { return true; }
    bool sendError(int32_t, double, const ZQString&, const char*, const char*, int64_t) override { return true; }
    void logInfo(const ZQString&) override {}
    void restartStreamAt(uint32_t, uint32_t) override {}
    void setStreamLive(uint32_t, bool) override {}
    uint32_t stopStream(uint32_t) override { return 0; }
    bool isRefillPending(uint32_t) override { return false; }
    bool isStreamWriting(uint32_t) override { return false; }
    uint32_t streamQueuedBytes(uint32_t) override { return 0; }
    bool dropStreamKind(uint32_t, int) override { return true; }
    void refillDone(uint32_t, bool) override {}
    bool removeStreamQueue(uint32_t) override { return true; }
    void sendStreamDry(uint32_t) override {}
    void sendEmptyAudio(int32_t, int64_t) override {}
    bool ping(uint32_t, bool) override { return true; }
    bool canRead(const ZQString&) override { return true; }
    bool canWrite(const ZQString&) override { return true; }
    void setRefillCallback(RefillCallback, uintptr_t) override {}
    void dropForBadData() override {}

    ZQLock lock;
    // Declared before the queue, so they outlive its closing them.
    std::vector<std::unique_ptr<ZQChunkChannel>> channels;
    ZQPlayQueue queue;
};

class NoHost : public ZQStreamHost {
public:
    int64_t scheduleTask(const ZQTimerTaskPtr&, double, bool) override { return -1; }
    bool cancelTask(int64_t) override { return false; }
};

ZQMsgPtr media(uint8_t type, uint8_t first, uint32_t length, uint32_t ts) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(type);
    m->resize(length);
    m->data()[0] = first;
    m->setTimestamp(ts);
    return m;
}

void BM_LiveFanOut(benchmark::State& state) {
    ZQLiveStreamPtr stream(new ZQLiveStream(u"bench", ZQStreamHostPtr(new NoHost())));
    std::vector<ZQRefPtr<DrainedClient>> clients;
    for (int i = 0; i < state.range(0); ++i) {
        clients.emplace_back(new DrainedClient());
        stream->subscribe(ZQStreamClientPtr(clients.back().get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 1);
    }
    stream->publish(nullptr, 1, -1, nullptr);
    uint32_t ts = 0;
    for (auto _ : state) {
        ts += 20;
        bool video = (ts / 20) % 2 == 0;
        uint8_t first = video ? ((ts / 20) % 60 == 0 ? 0x12 : 0x22) : 0xAF;
        stream->deliverMessage(nullptr, media(video ? 9 : 8, first, video ? 4000 : 200, ts), -1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LiveFanOut)->Arg(1)->Arg(10)->Arg(100);

void BM_PlayQueueLive(benchmark::State& state) {
    ZQRefPtr<DrainedClient> client(new DrainedClient());
    ZQMsgPtr audio = media(8, 0xAF, 200, 0);
    uint32_t ts = 0;
    for (auto _ : state) {
        ts += 20;
        client->sendMessage(audio, 1, ts, nullptr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlayQueueLive);

} // namespace

BENCHMARK_MAIN();
