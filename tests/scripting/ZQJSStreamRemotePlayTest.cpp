// The fifth argument of Stream.play: a NetConnection object carries the play to another server; null counts
// as absent, and any other object refuses the play.

#include "ScriptTestSupport.h"

#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSStream.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

#include <map>
#include <string>
#include <vector>

using namespace scripttest;

namespace {

// An instance whose timers wait until the test runs them, on the script's thread.
class TaskHost : public ZQStreamHost {
public:
    int64_t scheduleTask(const ZQTimerTaskPtr& task, double, bool) override {
        ZQLockGuard guard(lock);
        tasks[++nextId] = task;
        return nextId;
    }
    bool cancelTask(int64_t id) override {
        ZQLockGuard guard(lock);
        return tasks.erase(id) > 0;
    }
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

    ZQLock lock;
    std::map<int64_t, ZQTimerTaskPtr> tasks;
    int64_t nextId = 0;
    std::vector<std::string> codes;
};

class StreamRemotePlayTest : public EngineFixture {
protected:
    void TearDown() override {
        if (engine)
            ZQScriptStream::setManagerForEngine(engine.get(), ZQStreamManagerPtr());
        EngineFixture::TearDown();
        manager->shutdown();
        ZQLockGuard guard(host->lock);
        host->tasks.clear();
    }
    void start(const std::string& source) {
        makeEngine(source);
        ZQScriptStream::setManagerForEngine(engine.get(), manager);
        startEngine();
    }
    bool truthy(const std::string& expression) { return evaluate("(" + expression + ") ? 1 : 0") == 1; }
    // The server NetStream that plays into the script's stream of that name.
    ZQNetStreamPtr serverStream(const char16_t* name) {
        ZQLiveStreamPtr live = manager->findLiveStream(ZQString(name));
        auto* wrapper = live ? static_cast<ZQScriptStream*>(live->getScriptStream()) : nullptr;
        return wrapper && wrapper->serverStreamId() ? manager->getStream(wrapper->serverStreamId()) : ZQNetStreamPtr();
    }

    ZQRefPtr<TaskHost> host{new TaskHost()};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
};

TEST_F(StreamRemotePlayTest, TheFifthArgumentPicksTheConnection) {
    start("var s = Stream.get('out'); var other = Stream.get('other'); var nc = new NetConnection();");
    // Objects of other classes refuse the play; null is no connection at all.
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, {}) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, other) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, Object.create(NetConnection.prototype)) === false"));
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, null) === true"));
    host->runTasks();
    ZQNetStreamPtr stream = serverStream(u"out");
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->getProxyConnection());
    // A live item that nobody publishes yet: the stream waits for it, subscribed.
    EXPECT_TRUE(stream->getSource());

    // The connection behind the object is asked for the stream, nothing local is subscribed; an engine
    // without an instance has no proxy table to carry the call, so the item fails.
    host->codes.clear();
    EXPECT_TRUE(truthy("s.play('cam', -1, -1, true, nc) === true"));
    host->runTasks();
    EXPECT_FALSE(stream->getSource());
    EXPECT_FALSE(stream->getProxyConnection());
    EXPECT_EQ(host->codes, (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Failed"}));
    EXPECT_TRUE(truthy("s.play(false) === true"));
}

} // namespace
