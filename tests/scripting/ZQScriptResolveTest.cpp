// The __resolve fallback of Client and NetConnection objects and of the script's own objects: a name that
// the object and its whole prototype chain lack is answered by the object's __resolve function; everything
// that exists reads as before.

#include "ScriptTestSupport.h"

#include "net/ZQAmfCommand.h"
#include "server/ZQClient.h"

#include <string>

namespace {

using namespace scripttest;

ZQMsgPtr command(const char* name, double tx) {
    ZQAmfCommand c;
    c.setName(name);
    ZQAmfValue id;
    id.setNumber(tx);
    c.setTransactionId(id);
    return c.toMessage();
}

class ScriptResolve : public EngineFixture {
protected:
    void SetUp() override {
        makeEngine("var held = [], calls = [];\n"
                   "Client.prototype.sum = function (a, b) { return a + b; };\n"
                   "application.onConnect = function (c) { held.push(c); return true; };\n"
                   "var bang = function (n) { return n + '!'; };\n");
        startEngine();
        for (ZQClientPtr& client : clients) {
            client = ZQClientPtr(new ZQClient(nullptr));
            engine->postEvent(kAppEventConnect, ZQRefObjectPtr(client.get()),
                              ZQRefObjectPtr(command("connect", 1).get()));
        }
        ASSERT_EQ(evaluate("held.length"), 2);
        evaluate("var c = held[0], plain = held[1]; c.__resolve = bang; c.real = 1;"
                 "var nc = new NetConnection(); nc.__resolve = bang; 1");
    }
    bool holds(const std::string& condition) { return evaluate("(" + condition + ") ? 1 : 0") == 1; }

    ZQClientPtr clients[2];
};

TEST_F(ScriptResolve, OnlyNamesMissingOnTheWholeChainAreResolved) {
    const char* cases[] = {
        // Missing names are asked of __resolve; what exists is read as it is.
        "c.missing === 'missing!' && c.real === 1 && c.sum(1, 2) === 3",
        "typeof c.call === 'function' && typeof c.hasOwnProperty === 'function' && c.readAccess === '/'",
        "typeof c.ip === 'string' && c.__resolve === bang",
        // Asking is not having: `in`, instanceof and string conversion are unchanged.
        "!('missing' in c) && c instanceof Client && c instanceof Object && String(c) === '[object Object]'",
        "(c.later = 5, c.later === 5 && c.hasOwnProperty('later'))",
        // An object without __resolve reads undefined as before.
        "plain.missing === undefined && Client.prototype.missing === undefined",
        "nc.missing === 'missing!' && nc.isConnected === false && nc.uri === undefined",
        "typeof nc.connect === 'function' && nc instanceof NetConnection && !('missing' in nc)",
    };
    for (const char* condition : cases)
        EXPECT_TRUE(holds(condition)) << condition;
}

TEST_F(ScriptResolve, TheScriptsOwnObjectsResolveOnceTheyAreGivenAResolve) {
    evaluate("var o = {real: 1}; o.__resolve = bang;\n"
             "function K() { this.own = 2; } K.prototype.kept = 3; K.prototype.__resolve = bang;\n"
             "var k = new K(), a = [7]; a.__resolve = bang;\n"
             "var twice = {}; twice.__resolve = bang; twice.__resolve = function (n) { return n + '?'; };\n"
             "var frozen = Object.freeze({}); frozen.__resolve = bang; 1");
    const char* cases[] = {
        "o.missing === 'missing!' && o.real === 1 && typeof o.hasOwnProperty === 'function'",
        "!('missing' in o) && o instanceof Object && String(o) === '[object Object]' && o.__resolve === bang",
        "o.hasOwnProperty('__resolve') && Object.keys(o).join() === 'real,__resolve'",
        // A class's prototype serves every instance, made before or after.
        "k.missing === 'missing!' && k.own === 2 && k.kept === 3 && k instanceof K",
        "new K().other === 'other!'",
        "a.missing === 'missing!' && a[0] === 7 && a.length === 1 && a.map(function (x) { return x; })[0] === 7",
        "Array.isArray(a) && a[5] === '5!'",
        // The latest function answers; one link is enough.
        "twice.x === 'x?' && Object.getPrototypeOf(Object.getPrototypeOf(twice)) === Object.prototype",
        // Objects that were never given one read undefined as before.
        "({}).missing === undefined && [].missing === undefined && new Object().__resolve === undefined",
        "Object.keys(Object.prototype).length === 0 && frozen.missing === undefined && frozen.__resolve === undefined",
        // Forms the assignment does not see stay outside.
        "({__resolve: bang}).missing === undefined",
    };
    for (const char* condition : cases)
        EXPECT_TRUE(holds(condition)) << condition;
}

TEST_F(ScriptResolve, AFailingResolveLeavesTheValueUndefinedAndTheScriptGoesOn) {
    EXPECT_TRUE(holds("(plain.__resolve = function () { throw new Error('no'); }, plain.missing === undefined)"));
    EXPECT_FALSE(log->find("no").empty());
    EXPECT_TRUE(holds("plain.sum(2, 2) === 4"));
}

TEST_F(ScriptResolve, AClientCallReachesAMethodThatResolveGives) {
    evaluate("c.__resolve = function (n) { return function (v) { calls.push(n + ':' + v); }; }; 1");
    ZQAmfCommand call;
    call.setName("dynamic");
    ZQAmfValue tx, arg;
    tx.setNumber(0);
    arg.setNumber(4);
    call.setTransactionId(tx);
    call.addArg(arg);
    engine->postEvent(kAppEventClientCall, ZQRefObjectPtr(clients[0].get()), ZQRefObjectPtr(call.toMessage().get()));
    EXPECT_TRUE(holds("calls.join() == 'dynamic:4'"));
}

} // namespace
