// The application's client events without a server: connects, the dense client collection, the replies
// to the script's calls of a client. Clients have no connection, so nothing goes out; what the script sees
// is read back by evaluating code on the engine's thread.

#include "ScriptTestSupport.h"

#include "net/ZQAmfCommand.h"
#include "server/ZQClient.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace scripttest;

ZQAmfValue text(const char* s) {
    ZQAmfValue v;
    v.setString(s);
    return v;
}

ZQAmfValue number(double n) {
    ZQAmfValue v;
    v.setNumber(n);
    return v;
}

ZQMsgPtr command(const char* name, double tx, const std::vector<ZQAmfValue>& args) {
    ZQAmfCommand c;
    c.setName(name);
    c.setTransactionId(number(tx));
    for (const ZQAmfValue& a : args)
        c.addArg(a);
    return c.toMessage();
}

class ScriptApplication : public EngineFixture {
protected:
    ZQClientPtr connect(const char* name) {
        ZQClientPtr client(new ZQClient(nullptr));
        engine->postEvent(kAppEventConnect, ZQRefObjectPtr(client.get()),
                          ZQRefObjectPtr(command("connect", 1, {text(name)}).get()));
        return client;
    }
    void post(uint32_t type, const ZQClientPtr& client, const ZQMsgPtr& message = ZQMsgPtr(nullptr)) {
        engine->postEvent(type, ZQRefObjectPtr(client.get()), ZQRefObjectPtr(message.get()));
    }
    bool holds(const std::string& condition) { return evaluate("(" + condition + ") ? 1 : 0") == 1; }
};

TEST_F(ScriptApplication, TheCollectionStaysDenseAsClientsLeave) {
    makeEngine("var seen = [];\n"
               "application.onConnect = function (c, name) { c.name = name; if (name != 'pending') return true; };\n"
               "application.onDisconnect = function (c) { seen.push(c.name); };\n");
    startEngine();
    ZQClientPtr first = connect("first");
    ZQClientPtr second = connect("second");
    ZQClientPtr third = connect("third");
    ZQClientPtr pending = connect("pending");
    EXPECT_TRUE(holds("application.clients.length == 3"));
    EXPECT_TRUE(holds("application.clients[0].name == 'first' && application.clients[2].name == 'third'"));
    // Reads by name go through the C runtime's number conversion; writes and deletions change nothing.
    EXPECT_TRUE(holds("application.clients['1'] === application.clients[1]"));
    EXPECT_TRUE(holds("application.clients.foo === application.clients[0]"));
    EXPECT_TRUE(holds("application.clients[5] === undefined"));
    EXPECT_TRUE(holds("(function () { application.clients[0] = null; delete application.clients[1];\n"
                      "  return application.clients[0].name == 'first' && application.clients.length == 3; })()"));

    post(kAppEventDisconnect, first);
    EXPECT_TRUE(holds("application.clients.length == 2"));
    EXPECT_TRUE(holds("application.clients[0].name == 'third' && application.clients[1].name == 'second'"));
    // A client that left while pending never joined; it still gets its onDisconnect.
    post(kAppEventDisconnect, pending);
    EXPECT_TRUE(holds("application.clients.length == 2"));
    EXPECT_TRUE(holds("seen.join() == 'first,pending'"));
    EXPECT_EQ(first->scriptObject, nullptr);
    EXPECT_NE(second->scriptObject, nullptr);
}

TEST_F(ScriptApplication, HeldClientsAreAnsweredOnceAndNativesStayNative) {
    makeEngine("var held = null;\n"
               "application.onConnect = function (c) { held = c; };\n");
    startEngine();
    ZQClientPtr client = connect("x");
    EXPECT_TRUE(holds("held instanceof Client && application.clients.length == 0"));
    EXPECT_TRUE(holds("(application.acceptConnection(held), application.acceptConnection(held),\n"
                      "  application.clients.length == 1 && application.clients[0] === held)"));
    // Client objects are made by the server only; the wrong kind of argument answers false.
    // ... and constructing one stops the script code outright, past any catch.
    EXPECT_TRUE(std::isnan(evaluate("(function () { try { new Client(); } catch (e) {} return 1; })()")));
    EXPECT_TRUE(holds("application.acceptConnection({}) === false"));
    EXPECT_TRUE(holds("held.readAccess == '/' && (held.readAccess = 5, held.readAccess == '/') &&\n"
                      "  (held.readAccess = 'a;b', held.readAccess == 'a;b')"));
    EXPECT_EQ(client->readAccessList().size(), 2u);
    EXPECT_TRUE(holds("held.call(5) === false && held.call() === false"));
    EXPECT_TRUE(holds("application.server == 'Quillaro Media Server/1.0'"));
    EXPECT_TRUE(holds("(application.name = 'x', application.server = 'y',\n"
                      "  application.name != 'x' && application.server != 'y')"));
    evaluate("function Point() {}");
    EXPECT_TRUE(holds("application.registerClass('Point', Point) && !application.registerClass('Other', Point)"));
    EXPECT_FALSE(log->find("name mismatch (Other, Point)").empty());
    EXPECT_FALSE(log->find("The call method failed").empty());
}

TEST_F(ScriptApplication, TheApplicationIsOfItsClassAndTheServerObjectIsFixed) {
    makeEngine("function Point() {}\n");
    startEngine();
    const char* cases[] = {
        "application instanceof Application && Object.getPrototypeOf(application) === Application.prototype",
        "typeof Application.prototype.onConnect === 'function' && typeof Application.prototype.getStats === 'function'",
        "typeof Application.prototype.registerClass === 'function' && !application.hasOwnProperty('onConnect')",
        // The values are the application's: its prototype has none.
        "Application.prototype.name === undefined && Application.prototype.clients === undefined",
        "application.clients.length === 0 && Object.create(application).server === application.server",
        "Object.keys(application).length === 0 && 'name' in application",
        // A script's handler is its own and hides the built-in one.
        "(application.onStatus = function () { return 5; }, application.onStatus() === 5 &&\n"
        "  Application.prototype.onStatus() === true)",
        "server.version === '1.0' && (server.version = '2.0', delete server.version, server.version === '1.0')",
        // Only a name mismatch refuses a class.
        "application.registerClass('Point') === true && application.registerClass(5, Point) === true",
        "application.registerClass('Point', 5) === true && application.registerClass('Point', null) === true",
    };
    for (const char* condition : cases)
        EXPECT_TRUE(holds(condition)) << condition;
    // Constructing one stops the script code outright, as for Client.
    EXPECT_TRUE(std::isnan(evaluate("(function () { try { new Application(); } catch (e) {} return 1; })()")));
}

TEST_F(ScriptApplication, RepliesReachTheResultObjectUntilItsCallsAreAnswered) {
    makeEngine("var c = null, got = [];\n"
               "var r = { onResult: function () { got.push(arguments.length); },\n"
               "          onStatus: function () { got.push('s' + arguments.length); } };\n"
               "application.onConnect = function (client) { c = client; return true; };\n");
    startEngine();
    ZQClientPtr client = connect("x");
    // Two calls with one result object share one transaction id: the first, 1.
    EXPECT_TRUE(holds("c.call('f', r, 1, 'a') && c.call('f', r)"));
    post(kAppEventClientCall, client, command("_result", 1, {number(1), number(2), number(3)}));
    post(kAppEventClientCall, client, command("_error", 1, {number(1), number(2)}));
    post(kAppEventClientCall, client, command("_result", 1, {}));
    EXPECT_TRUE(holds("got.join() == '3,s1'"));
    EXPECT_FALSE(log->find("Response object not found (_result:1)").empty());
    // A call without result object goes out with transaction id 0, which nothing answers.
    EXPECT_TRUE(holds("c.call('g')"));
    // A getter that throws while an argument is written fails the call with the script's own error.
    evaluate(std::string(scripttest::kThrowingGetter) + "0");
    EXPECT_TRUE(holds("raised(function () { c.call('g', null, bad); }) == 'boom'"));
    post(kAppEventClientCall, client, command("_result", 0, {}));
    EXPECT_TRUE(holds("got.length == 2"));
    EXPECT_FALSE(log->find("Response object not found (_result:0)").empty());
}

} // namespace
