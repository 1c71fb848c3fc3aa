#pragma once

// An engine whose Stream class plays over a stream manager of the test's own: the host keeps the timers
// until the test runs them, and what the script's stream objects would hear.

#include "ScriptTestSupport.h"

#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSStream.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

#include <map>
#include <string>
#include <vector>

namespace scripttest {

// An instance with a streams folder and a recorded-stream table of its own. Timers are kept and run only
// by runTasks, on the caller's thread; the statuses meant for the script's stream objects are kept as codes.
class StreamTestHost : public ZQStreamHost {
public:
    explicit StreamTestHost(const ZQString& folder) : folder(folder) { cache.open(); }
    ~StreamTestHost() override { cache.close(); }
    int64_t scheduleTask(const ZQTimerTaskPtr& task, double, bool) override {
        ZQLockGuard guard(lock);
        tasks[++nextId] = task;
        return nextId;
    }
    bool cancelTask(int64_t id) override {
        ZQLockGuard guard(lock);
        return tasks.erase(id) > 0;
    }
    ZQString getStreamsFolder() override { return folder; }
    ZQRecordedStreamCache* getRecordedStreamCache() override { return &cache; }
    void postStreamStatus(ZQLiveStream*, const ZQMsgPtr& message) override {
        ZQAmfCommand command(message);
        const ZQAmfValue& info = command.arg(0);
        ZQLockGuard guard(lock);
        codes.push_back(info.object() ? info.object()->get("code").getString() : "");
    }
    void runTasks() {
        std::map<int64_t, ZQTimerTaskPtr> due;
        {
            ZQLockGuard guard(lock);
            due.swap(tasks);
        }
        for (auto& [id, task] : due)
            task->run();
    }

    ZQLock lock; // guards tasks and codes
    ZQString folder;
    ZQRecordedStreamCache cache;
    std::map<int64_t, ZQTimerTaskPtr> tasks;
    int64_t nextId = 0;
    std::vector<std::string> codes;
};

class StreamEngineFixture : public EngineFixture {
protected:
    void TearDown() override {
        if (engine)
            ZQScriptStream::setManagerForEngine(engine.get(), ZQStreamManagerPtr());
        EngineFixture::TearDown();
        manager->shutdown();
        // Kept timers hold their streams, which hold the host.
        ZQLockGuard guard(host->lock);
        host->tasks.clear();
    }
    void start(const std::string& source) {
        makeEngine(source);
        ZQScriptStream::setManagerForEngine(engine.get(), manager);
        startEngine();
    }
    bool truthy(const std::string& expression) { return evaluate("(" + expression + ") ? 1 : 0") == 1; }

    TempFolder streams;
    ZQRefPtr<StreamTestHost> host{new StreamTestHost(ZQString(streams.path().c_str()))};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
};

} // namespace scripttest
