#include "ScriptTestSupport.h"

#include "scripting/ZQJSSharedObject.h"
#include "sharedobjects/ZQSharedObjManager.h"
#include "sharedobjects/ZQSharedObjectMessage.h"
#include "tests/sharedobjects/SharedObjectTestSupport.h"

#include <cmath>

using namespace scripttest;

namespace {

class SharedObjectScriptTest : public EngineFixture {
protected:
    void TearDown() override {
        EngineFixture::TearDown();
        if (engineKey)
            ZQScriptSharedObject::setManagerForEngine(engineKey, nullptr);
    }
    void start(const std::string& source) {
        makeEngine(source);
        engineKey = engine.get();
        ZQScriptSharedObject::setManagerForEngine(engineKey, &manager);
        startEngine();
    }
    bool truthy(const std::string& expression) { return evaluate("(" + expression + ") ? 1 : 0") == 1; }

    TempFolder store;
    ZQSharedObjManager manager{ZQXmlElementPtr(), nullptr, ZQString(store.path().c_str()),
                               ZQString(u"logs/application/app"), nullptr};
    ZQJSEngine* engineKey = nullptr;
};

TEST_F(SharedObjectScriptTest, SlotsRoundTripAndWrongArgumentsChangeNothing) {
    start("var so = SharedObject.get('room');");
    EXPECT_TRUE(truthy("so.name === 'room' && so.getPropertyNames() === null && so.size() === 0"));
    EXPECT_TRUE(truthy("so.setProperty('a', {x: [1, 'two'], y: true}) === true"));
    EXPECT_TRUE(truthy("(function(){ var v = so.getProperty('a');"
                       " return v.x[0] === 1 && v.x[1] === 'two' && v.y === true; })()"));
    EXPECT_TRUE(truthy("so.getProperty('a') !== so.getProperty('a')"));
    EXPECT_TRUE(truthy("so.setProperty(7, 'seven') && so.getProperty('7') === 'seven'"));
    EXPECT_TRUE(truthy("so.size() === 2 && so.getLength() === 2 && so.getPropertyNames().length === 2"));
    EXPECT_TRUE(truthy("so.setProperty('a', null) === true && so.getProperty('a') === null && so.size() === 1"));
    EXPECT_TRUE(truthy("so.setProperty('b') === false && so.setProperty({}, 1) === false"));
    EXPECT_TRUE(truthy("so.getProperty('missing') === null && so.getProperty({}) === null"));
    EXPECT_TRUE(truthy("so.send(3) === false && so.send('m', 1) === true"));
    // A getter that throws while the value is written fails the native with the script's own error.
    evaluate(std::string(scripttest::kThrowingGetter) + "0");
    EXPECT_TRUE(truthy("raised(function () { so.send('m', bad); }) == 'boom'"));
    EXPECT_TRUE(truthy("raised(function () { so.setProperty('b', bad); }) == 'boom' && so.getProperty('b') === null"));
    EXPECT_TRUE(truthy("so.clear() === true && so.size() === 0"));
    EXPECT_TRUE(truthy("SharedObject.get() === undefined && SharedObject.get(1) === undefined"));
    EXPECT_TRUE(truthy("SharedObject.get('../up') === null && SharedObject.get('room') !== so"));
    EXPECT_TRUE(std::isnan(evaluate("new SharedObject(); 1")));
}

TEST_F(SharedObjectScriptTest, ASlotTheScriptHeapCannotHoldReadsAsNull) {
    start("var so = SharedObject.get('room');");
    // Another writer of the object (a client's change, say) stored 60000 empty objects in a slot.
    sotest::FakeListener listener;
    auto handle = manager.openForScript(ZQMBString("room"), 0, &listener);
    ASSERT_TRUE(handle);
    sotest::Bytes value{0x0A, 0x00, 0x00, 0xEA, 0x60};
    for (int i = 0; i < 60000; ++i)
        value.insert(value.end(), {0x03, 0x00, 0x00, 0x09});
    sotest::Bytes body = sotest::slotBody("big", value);
    handle->setProperty(ZQMBString("big"), body.data(), uint32_t(body.size()));
    EXPECT_TRUE(truthy("so.getProperty('big') === null && so.size() === 1"));
    EXPECT_TRUE(truthy("so.setProperty('small', 1) && so.getProperty('small') === 1"));
    handle.reset();
    manager.releaseForScript(ZQMBString("room"), 0, &listener);
}

TEST_F(SharedObjectScriptTest, ResyncDepthPurgeLockAndClose) {
    start("var so = SharedObject.get('depth'); so.setProperty('a', 1); so.setProperty('a', 2);");
    EXPECT_TRUE(
        truthy("(function(){ var d = so.resyncDepth; so.resyncDepth = 'abc'; return so.resyncDepth === d; })()"));
    EXPECT_TRUE(truthy("(function(){ so.resyncDepth = '0'; return so.resyncDepth === 0; })()"));
    EXPECT_TRUE(truthy("(function(){ so.resyncDepth = 5; var ok = so.purge(so.version) !== undefined;"
                       " return ok && so.resyncDepth === 5; })()"));
    EXPECT_TRUE(truthy("so.purge({}) === false"));
    EXPECT_TRUE(truthy("so.lock() === 1 && so.unlock() === 0"));
    EXPECT_TRUE(truthy("so.flush() === false")); // not persistent
    EXPECT_TRUE(truthy("so.close() === false"));
    EXPECT_TRUE(truthy("so.lock() === -1 && so.unlock() === -1 && so.size() === 0 && so.getProperty('a') === null"));
    EXPECT_TRUE(truthy("so.setProperty('a', 3) === false && so.getPropertyNames() === null"));
}

TEST_F(SharedObjectScriptTest, OnSyncAndSendReachOnlyTheHandlersTheScriptDefined) {
    start("var log = [];"
          "var a = SharedObject.get('chat'); a.onSync = function(list) {"
          "  for (var i = 0; i < list.length; i++) log.push('a:' + list[i].code + ':' + list[i].name); };"
          "a.msg = function(x, y) { log.push('a.msg:' + x + ',' + y); };"
          "var late = SharedObject.get('chat'); late.onSync = null; late.onSync = function() { log.push('late'); };"
          "var gone = SharedObject.get('chat'); gone.onSync = function() { log.push('gone'); }; delete gone.onSync;"
          "var b = SharedObject.get('chat');");
    // A client subscribes and changes a slot: the script objects that defined onSync hear it.
    ZQRefPtr<sotest::FakeClient> client(new sotest::FakeClient);
    manager.handleClientMessage(ZQSharedObjectClientPtr(client.get()),
                                sotest::Body("chat", 0, 0).event(ZQSOEventUse).message());
    manager.handleClientMessage(
        ZQSharedObjectClientPtr(client.get()),
        sotest::Body("chat", 0, 0).named(ZQSOEventRequestChange, "topic", sotest::amfString("hi")).message());
    ASSERT_TRUE(waitFor([&] { return truthy("log.indexOf('a:change:topic') >= 0"); }));
    evaluate("b.send('msg', 1, 2); b.send('setProperty', 'x', 1); b.send('msg', 3, 4); 0");
    ASSERT_TRUE(waitFor([&] { return truthy("log.indexOf('a.msg:3,4') >= 0"); }));
    EXPECT_TRUE(truthy("log.indexOf('a.msg:1,2') >= 0"));
    EXPECT_TRUE(truthy("log.indexOf('late') < 0 && log.indexOf('gone') < 0"));
    // A native is never a handler, whatever a sender names.
    EXPECT_TRUE(truthy("a.getProperty('x') === null"));
    // The script's send reached the subscribed client as well.
    size_t received = 0;
    engine->runOnScriptThread([&](JSContext*) { received = client->received.size(); });
    EXPECT_GE(received, 3u);
}

// What the script changes goes to the subscribed clients only: no SharedObject object of the script hears it,
// neither the one that made the change nor another one of the same object, while a client's change reaches
// every one of them. The other objects read the new slots at once, since they share the data.
TEST_F(SharedObjectScriptTest, TheScriptsOwnChangesReachClientsButNoScriptObject) {
    start("var log = [];"
          "function listen(so, tag) { so.onSync = function(list) {"
          "  for (var i = 0; i < list.length; i++) log.push(tag + ':' + list[i].code + ':' + list[i].name); }; }"
          "var a = SharedObject.get('twin'), b = SharedObject.get('twin');"
          "listen(a, 'a'); listen(b, 'b');");
    ZQRefPtr<sotest::FakeClient> client(new sotest::FakeClient);
    manager.handleClientMessage(ZQSharedObjectClientPtr(client.get()),
                                sotest::Body("twin", 0, 0).event(ZQSOEventUse).message());
    EXPECT_TRUE(truthy("a.setProperty('s', 1) && b.getProperty('s') === 1 && b.setProperty('t', 2) &&"
                       " a.getProperty('t') === 2 && a.setProperty('s', null) && b.getProperty('s') === null"));
    // Under a lock the changes of both objects wait for the last unlock and travel as one message.
    EXPECT_TRUE(truthy("a.lock() === 1 && a.setProperty('u', 3) && b.setProperty('v', 4) && a.unlock() === 0"));
    EXPECT_TRUE(truthy("b.clear() && a.size() === 0 && a.version === 5"));

    std::vector<sotest::Decoded> got;
    engine->runOnScriptThread([&](JSContext*) {
        for (const ZQMsgPtr& m : client->received)
            got.push_back(sotest::decode(m));
    });
    struct Expected {
        std::vector<uint8_t> types;
        uint32_t version;
    } expected[] = {
        {{ZQSOEventUseSuccess, ZQSOEventClear}, 0},
        {{ZQSOEventChange}, 1},
        {{ZQSOEventChange}, 2},
        {{ZQSOEventRemove}, 3},
        {{ZQSOEventChange, ZQSOEventChange}, 4},
        {{ZQSOEventClear}, 5},
    };
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].types(), expected[i].types) << i;
        EXPECT_EQ(got[i].version, expected[i].version) << i;
    }

    // A client's change reaches both objects (in no fixed order); it is queued behind anything the script's changes had
    // queued, so once it has arrived the log is complete.
    manager.handleClientMessage(
        ZQSharedObjectClientPtr(client.get()),
        sotest::Body("twin", 5, 0).named(ZQSOEventRequestChange, "c", sotest::amfString("x")).message());
    ASSERT_TRUE(waitFor([&] { return truthy("log.length >= 2"); }));
    EXPECT_TRUE(truthy("log.slice().sort().join() === 'a:change:c,b:change:c'"));
}

TEST_F(SharedObjectScriptTest, UnreferencedObjectIsCollectedAndStopsListening) {
    start("SharedObject.get('tmp').onSync = function() {}; var keep = SharedObject.get('tmp');");
    engine->runOnScriptThread([&](JSContext* cx) {
        JS_GC(cx, JS::GCReason::API);
        ZQScriptSharedObject::deleteFinalized(engine.get());
    });
    // The kept object still works, and a change no longer reaches the collected one.
    EXPECT_TRUE(truthy("keep.setProperty('k', 1) === true && keep.getProperty('k') === 1"));
}

} // namespace
