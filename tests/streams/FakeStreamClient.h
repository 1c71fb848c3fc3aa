#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "foundation/ZQLock.h"
#include "streams/ZQStreamClient.h"

// A client that records what the streams send it.
class FakeStreamClient : public ZQStreamClient {
public:
    struct Sent {
        int32_t streamId;
        uint8_t type;
        int64_t timestamp;
        uint8_t firstByte;
        uint32_t length;
    };
    struct Status {
        int32_t streamId;
        std::string level;
        std::string code;
        std::string description;
        double transactionId;
        int64_t timestamp;
    };

    explicit FakeStreamClient(uint64_t id = 1) : id(id) {}

    uint64_t clientId() const override { return id; }
    bool sendMessage(const ZQMsgPtr& m, int32_t streamId, int64_t timestamp, ZQKeyFrameHolder*) override {
        ZQLockGuard g(lock);
        sent.push_back({streamId, m->type(), timestamp, m->length() ? m->data()[0] : uint8_t(0), m->length()});
        lastMessage = m;
        return true;
    }
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t streamId, int64_t ts, ZQKeyFrameHolder* h) override {
        return sendMessage(m, streamId, ts, h);
    }
    bool sendStatus(int32_t streamId, double txn, const ZQString& d, const char* code, const char*,
                    int64_t ts) override {
        ZQLockGuard g(lock);
        statuses.push_back({streamId, "status", code, d.toUtf8().c_str(), txn, ts});
        return true;
    }
    bool sendError(int32_t streamId, double txn, const ZQString& d, const char* code, const char*,
                   int64_t ts) override {
        ZQLockGuard g(lock);
        statuses.push_back({streamId, "error", code, d.toUtf8().c_str(), txn, ts});
        return true;
    }
    void logInfo(const ZQString& text) override {
        ZQLockGuard g(lock);
        logs.push_back(text.toUtf8().c_str());
    }
    void restartStreamAt(uint32_t sid, uint32_t ts) override { record("restart", sid, ts); }
    void setStreamLive(uint32_t sid, bool live) override { record(live ? "live" : "paced", sid, 0); }
    uint32_t stopStream(uint32_t sid) override {
        record("stop", sid, 0);
        return 0;
    }
    bool isRefillPending(uint32_t) override { return refillPending; }
    bool isStreamWriting(uint32_t) override { return false; }
    uint32_t streamQueuedBytes(uint32_t) override { return queuedBytes; }
    bool dropStreamKind(uint32_t sid, int kind) override {
        record("drop", sid, uint32_t(kind));
        return true;
    }
    void refillDone(uint32_t sid, bool ended) override { record("refillDone", sid, ended ? 1 : 0); }
    bool removeStreamQueue(uint32_t sid) override {
        record("removeQueue", sid, 0);
        return true;
    }
    void sendStreamDry(uint32_t sid) override { record("dry", sid, 0); }
    void sendEmptyAudio(int32_t sid, int64_t ts) override {
        ZQLockGuard g(lock);
        sent.push_back({sid, 8, ts, 0, 0});
    }
    bool ping(uint32_t limit, bool) override {
        record("ping", 0, limit);
        return true;
    }
    bool canRead(const ZQString&) override { return readable; }
    bool canWrite(const ZQString&) override { return writable; }
    void setRefillCallback(RefillCallback cb, uintptr_t ctx) override {
        refillCallback = cb;
        refillContext = ctx;
    }
    void dropForBadData() override { dropped = true; }

    // Operations recorded as "name:stream id:value".
    void record(const char* what, uint32_t sid, uint32_t value) {
        ZQLockGuard g(lock);
        calls.push_back(std::string(what) + ":" + std::to_string(sid) + ":" + std::to_string(value));
    }
    std::vector<std::string> codes() {
        ZQLockGuard g(lock);
        std::vector<std::string> out;
        for (auto& s : statuses)
            out.push_back(s.code);
        return out;
    }
    std::vector<Sent> sentOfType(uint8_t type) {
        ZQLockGuard g(lock);
        std::vector<Sent> out;
        for (auto& s : sent)
            if (s.type == type)
                out.push_back(s);
        return out;
    }
    void reset() {
        ZQLockGuard g(lock);
        sent.clear();
        statuses.clear();
        calls.clear();
        logs.clear();
    }

    ZQLock lock;
    ZQMsgPtr lastMessage{nullptr};
    uint64_t id;
    std::vector<Sent> sent;
    std::vector<Status> statuses;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    bool readable = true;
    bool writable = true;
    bool refillPending = false;
    std::atomic<uint32_t> queuedBytes{0};
    bool dropped = false;
    RefillCallback refillCallback = nullptr;
    uintptr_t refillContext = 0;
};
