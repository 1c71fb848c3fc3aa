#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/ZQString.h"
#include "foundation/ZQTimerScheduler.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamHost.h"

namespace rectest {

// First bytes of the recorded messages the stream tests play: a key frame, an inter frame, AAC sound.
constexpr uint8_t kKey = 0x12;
constexpr uint8_t kInter = 0x22;
constexpr uint8_t kAudio = 0xAF;

// An instance with a streams folder and a cache of its own; timers are kept, never run by the host itself.
class StoreHost : public ZQStreamHost {
public:
    explicit StoreHost(const ZQString& folder) : folder(folder) { cache.open(); }
    ~StoreHost() override { cache.close(); }
    int64_t scheduleTask(const ZQTimerTaskPtr& task, double, bool) override {
        tasks[++nextId] = task;
        return nextId;
    }
    bool cancelTask(int64_t id) override { return tasks.erase(id) > 0; }
    ZQString getStreamsFolder() override { return folder; }
    ZQRecordedStreamCache* getRecordedStreamCache() override { return &cache; }

    ZQString folder;
    ZQRecordedStreamCache cache;
    std::map<int64_t, ZQTimerTaskPtr> tasks;
    int64_t nextId = 0;
};

// The same whose virtual host maps the directory "vod" (and everything below it) to a folder of its own.
class MappedHost : public StoreHost {
public:
    MappedHost(const ZQString& folder, const ZQString& physical) : StoreHost(folder), physical(physical) {}
    ZQString resolveVirtualDirectory(const ZQString& name) override {
        std::string n = name.toUtf8().c_str();
        if (n.rfind("vod/", 0) != 0)
            return ZQString();
        return physical + u"/" + ZQString(n.substr(4).c_str());
    }

    ZQString physical;
};

} // namespace rectest
