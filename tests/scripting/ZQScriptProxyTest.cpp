// application.registerProxy and application.clearStreams without a server: the proxy table's answers, a
// proxy that cannot carry a call, and clearing through the script. Forwarding that reaches a peer is
// tested end to end (tests/e2e/ScriptProxyTest.cpp).

#include "ScriptTestSupport.h"

#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSNetConnection.h"
#include "scripting/ZQJSStream.h"
#include "server/ZQClient.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace scripttest;

ZQAmfValue number(double n) {
    ZQAmfValue v;
    v.setNumber(n);
    return v;
}

ZQMsgPtr command(const char* name, double tx) {
    ZQAmfCommand c;
    c.setName(name);
    c.setTransactionId(number(tx));
    return c.toMessage();
}

class ScriptProxy : public EngineFixture {
protected:
    ZQClientPtr connect() {
        ZQClientPtr client(new ZQClient(nullptr));
        engine->postEvent(kAppEventConnect, ZQRefObjectPtr(client.get()), ZQRefObjectPtr(command("connect", 1).get()));
        return client;
    }
    void call(const ZQClientPtr& client, const char* name, double tx) {
        engine->postEvent(kAppEventClientCall, ZQRefObjectPtr(client.get()), ZQRefObjectPtr(command(name, tx).get()));
    }
    bool holds(const std::string& condition) { return evaluate("(" + condition + ") ? 1 : 0") == 1; }
};

TEST_F(ScriptProxy, RegisteringReplacingAndRemoving) {
    makeEngine("var nc = new NetConnection(), other = new NetConnection(), held = null;\n"
               "application.onConnect = function (c) { held = c; return true; };\n");
    startEngine();
    ZQClientPtr client = connect();
    EXPECT_TRUE(holds("application.registerProxy('a', nc) === true"));
    EXPECT_TRUE(holds("application.registerProxy('a', other, 'b') === true"));
    EXPECT_TRUE(holds("application.registerProxy('a', null) === true"));
    EXPECT_TRUE(holds("application.registerProxy('a', null) === false"));
    EXPECT_TRUE(holds("application.registerProxy('c', held) === true && application.registerProxy('c', undefined)"));
    // Wrong arguments change nothing.
    for (const char* bad : {"'a'", "5, nc", "'a', {}", "'a', nc, 5", "'a', 'nc'", "'a', Client.prototype"})
        EXPECT_TRUE(holds(std::string("application.registerProxy(") + bad + ") === false")) << bad;
    EXPECT_TRUE(holds("application.registerProxy('a', null) === false"));
}

TEST_F(ScriptProxy, AProxyThatCannotCarryACallIsDroppedAndTheNameIsLocalAgain) {
    makeEngine("var nc = new NetConnection(), held = null, local = 0;\n"
               "Client.prototype.svc = function () { return ++local; };\n"
               "application.onConnect = function (c) { held = c; return true; };\n");
    startEngine();
    ZQClientPtr caller = connect();
    ZQClientPtr idle = connect(); // never connected: nothing can be sent to it
    // A NetConnection that never connected, and a client that cannot take messages.
    for (const char* target : {"nc", "application.clients[1]"}) {
        {
            std::lock_guard<std::mutex> guard(log->mutex);
            log->lines.clear();
        }
        ASSERT_TRUE(holds(std::string("application.registerProxy('svc', ") + target + ", 'remote')")) << target;
        call(caller, "svc", 7);
        EXPECT_TRUE(holds("local == 0")) << target;
        EXPECT_FALSE(log->find("Invalid proxy object; connection may be lost (svc).").empty()) << target;
        EXPECT_TRUE(holds("application.registerProxy('svc', null) === false")) << target;
        call(caller, "svc", 8);
        EXPECT_TRUE(holds("local == 1")) << target;
        evaluate("local = 0");
    }
}

TEST_F(ScriptProxy, ACallForAConnectionThatLostItsObjectIsDroppedWithTheEntry) {
    makeEngine("var nc = new NetConnection(), local = 0;\n"
               "Client.prototype.svc = function () { return ++local; };\n"
               "application.onConnect = function (c) { return true; };\n");
    startEngine();
    ZQClientPtr caller = connect();
    ASSERT_TRUE(holds("application.registerProxy('svc', nc)"));
    // The object's link to its connection is cut, as when the object goes.
    ZQNetConnectionPtr connection;
    void* object = nullptr;
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject global(cx, engine->getGlobal());
        JS::RootedValue value(cx);
        ASSERT_TRUE(JS_GetProperty(cx, global, "nc", &value) && value.isObject());
        JS::RootedObject nc(cx, &value.toObject());
        connection = ZQNetConnectionPtr(ZQScriptNetConnection::fromObject(cx, nc)->connection());
        object = connection->getScriptObject();
        connection->setScriptObject(nullptr);
    });
    call(caller, "svc", 7);
    EXPECT_TRUE(holds("local == 0"));
    EXPECT_TRUE(log->find("Invalid proxy object").empty());
    call(caller, "svc", 8);
    EXPECT_TRUE(holds("local == 1"));
    engine->runOnScriptThread([&](JSContext*) { connection->setScriptObject(object); });
}

// An instance with a streams folder of its own, for the script's clearing.
class FolderHost : public ZQStreamHost {
public:
    explicit FolderHost(const ZQString& folder) : folder(folder) { cache.open(); }
    ~FolderHost() override { cache.close(); }
    int64_t scheduleTask(const ZQTimerTaskPtr&, double, bool) override { return -1; }
    bool cancelTask(int64_t) override { return false; }
    ZQString getStreamsFolder() override { return folder; }
    ZQRecordedStreamCache* getRecordedStreamCache() override { return &cache; }
    ZQString folder;
    ZQRecordedStreamCache cache;
};

TEST_F(ScriptProxy, ClearStreamsDeletesWhatThePathNamesAndNothingOutside) {
    TempFolder streams;
    ZQRefPtr<FolderHost> host(new FolderHost(ZQString(streams.path().c_str())));
    ZQStreamManagerPtr manager(new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr()));
    std::string outside = folder.write("x.qmr", "Q");
    std::string inside = streams.write("f/a.qmr", "Q");
    std::string kept = streams.write("b.qmr", "Q");
    makeEngine("");
    ZQScriptStream::setManagerForEngine(engine.get(), manager);
    startEngine();
    EXPECT_TRUE(holds("application.clearStreams(5) === false && application.clearStreams() === false"));
    EXPECT_TRUE(holds("application.clearStreams('../x') === false && application.clearStreams('f/../../x') === false"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(holds("application.clearStreams('f/') === true"));
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(streams.path()) / "f"));
    EXPECT_TRUE(std::filesystem::exists(kept));
    ZQScriptStream::setManagerForEngine(engine.get(), ZQStreamManagerPtr());
    engine.reset();
    manager->shutdown();
}

} // namespace
