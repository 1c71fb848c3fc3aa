#include "adminserver/ZQAdminCommandDispatch.h"

#include "net/ZQAmfCommand.h"
#include "platform/PlatformService.h"
#include "tests/adminserver/AdminTestTree.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using adminbtest::utf8;

namespace {

// Records what the dispatch sends either way instead of writing to sockets.
class RecordingDispatch : public ZQAdminCommandDispatch {
public:
    using ZQAdminCommandDispatch::ZQAdminCommandDispatch;
    bool forward(const ZQAdminServerLinkPtr& link, const ZQMsgPtr& message) override {
        if (!forwardWorks)
            return false;
        forwarded.push_back(message);
        return ZQAdminCommandDispatch::forward(link, message);
    }
    bool send(const ZQAdminClientPtr&, const ZQMsgPtr& reply) override {
        replies.push_back(reply);
        return true;
    }
    bool forwardWorks = true;
    std::vector<ZQMsgPtr> forwarded;
    std::vector<ZQMsgPtr> replies;
};

// A main-server service whose state the test scripts.
class FakeServiceControl : public ZQAdminServiceControl {
public:
    bool open(const std::string& service) override {
        opened = service;
        if (throwOnOpen)
            throw std::runtime_error("unexpected");
        return openWorks;
    }
    bool queryState(const std::string&, uint32_t& out) override {
        out = state;
        if (stopping && --stopping == 0)
            state = platform::kServiceStopped;
        return true;
    }
    bool stop(const std::string&) override {
        if (onStop)
            onStop();
        ++stops;
        if (!stopWorks)
            return false;
        stopping = 3; // stops after a few polls
        return true;
    }
    bool start(const std::string&, uint32_t& error) override {
        ++starts;
        if (state == platform::kServiceRunning) {
            error = platform::kErrorServiceAlreadyRunning;
            return false;
        }
        if (startError) {
            error = startError;
            return false;
        }
        state = platform::kServiceRunning;
        return true;
    }
    void sleepMs(uint32_t) override { ++sleeps; }

    std::function<void()> onStop;
    std::string opened;
    uint32_t state = platform::kServiceRunning;
    int stopping = 0;
    bool openWorks = true;
    bool stopWorks = true;
    bool throwOnOpen = false;
    uint32_t startError = 0;
    int stops = 0;
    int starts = 0;
    int sleeps = 0;
};

ZQMsgPtr request(const char* name, std::initializer_list<ZQAmfValue> args = {}, double id = 7) {
    ZQAmfCommand command;
    command.setName(name);
    ZQAmfValue txid;
    txid.setNumber(id);
    command.setTransactionId(txid);
    for (const ZQAmfValue& a : args)
        command.addArg(a);
    return command.toMessage();
}

ZQAmfValue str(const char* text) {
    ZQAmfValue v;
    v.setString(text);
    return v;
}

ZQAmfValue num(double n) {
    ZQAmfValue v;
    v.setNumber(n);
    return v;
}

std::string member(const ZQAmfValue& object, const char* name) {
    if (!object.object())
        return "(none)";
    const ZQAmfValue& v = object.object()->get(name);
    return v.type() == ZQAmfValue::String && v.getString() ? v.getString() : "(none)";
}

// One administrator logged in with a link whose main-server connection is up.
struct Admin {
    Admin(ZQAdminAdaptor& adaptor, const char16_t* type, const char16_t* vhost = u"_defaultVHost_",
          const char16_t* service = u"Quillaro") {
        client = ZQAdminClientPtr(new ZQAdminClient(nullptr));
        client->setServiceName(service);
        client->setAdminType(type);
        client->setAdaptorName(u"_defaultRoot_");
        client->setVHostName(vhost);
        client->setState(ZQAdminClient::kLoggedIn);
        link = ZQAdminServerLinkPtr(new ZQAdminServerLink(client));
        server = link->setServerClient(nullptr);
        server->setState(ZQAdminClient::kLoggedIn);
        adaptor.links.set(client, link);
    }
    ZQAdminClientPtr client;
    ZQAdminServerLinkPtr link;
    ZQAdminClientPtr server;
};

class ZQAdminCommandDispatchTest : public ::testing::Test {
protected:
    ZQAmfCommand lastReply() {
        EXPECT_FALSE(dispatch.replies.empty());
        return ZQAmfCommand(dispatch.replies.empty() ? ZQMsgPtr(nullptr) : dispatch.replies.back());
    }

    adminbtest::AdminTestTree tree; // keeps the event log of these tests in a file of their own
    std::shared_ptr<FakeServiceControl> control = std::make_shared<FakeServiceControl>();
    RecordingDispatch dispatch{control};
    ZQAdminAdaptor adaptor;
};

TEST(ZQAdminCommandDispatchNames, WhitelistLocalCommandsAndLogStreams) {
    // The ends of the table and the neighbours whose order depends on comparing without case: a table out
    // of order hides some of them from the search.
    const char* const whitelisted[] = {"@getClientID",
                                       "addAdmin",
                                       "getInstanceStats",
                                       "getIOStats",
                                       "getLiveStreams",
                                       "getLiveStreamStats",
                                       "getSharedObjects",
                                       "getSharedObjectStats",
                                       "getUsers",
                                       "getUserStats",
                                       "ping",
                                       "setConfig",
                                       "stopServer",
                                       "unloadApp"};
    for (const char* name : whitelisted) {
        EXPECT_TRUE(ZQAdminCommandDispatch::isWhitelisted(name)) << name;
        std::string upper(name);
        for (char& c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(ZQAdminCommandDispatch::isWhitelisted(upper.c_str())) << upper;
    }
    for (const char* name : {"connect", "publish", "play", "getAppz", "", "getApps ", "shutdown"})
        EXPECT_FALSE(ZQAdminCommandDispatch::isWhitelisted(name)) << name;

    for (const char* name :
         {"startServer", "@GETCLIENTID", "getAdminContext", "restartvhost", "startVHost", "stopVHost"})
        EXPECT_TRUE(ZQAdminCommandDispatch::isLocalCommand(name)) << name;
    for (const char* name : {"stopServer", "getApps", "ping"})
        EXPECT_FALSE(ZQAdminCommandDispatch::isLocalCommand(name)) << name;

    struct Case {
        const char* name;
        bool log;
    } streams[] = {{"logs/system", true},         {"LOGS/ACCESS", true},      {"logs/application/live", true},
                   {"logs/Application/x", false}, {"mylogs/system", false},   {"Logs/application/x", false},
                   {"logs/system/more", false},   {"logs/application", false}};
    for (const Case& c : streams)
        EXPECT_EQ(ZQAdminCommandDispatch::isLogStreamName(c.name), c.log) << c.name;
}

TEST(ZQAdminCommandDispatchNames, VirtualHostTargets) {
    struct Case {
        const char* argument;
        const char* adaptor;
        const char* vhost;
    } cases[] = {
        {"_defaultRoot_/myhost", "_defaultRoot_", "myhost"},
        {"/myhost", "ownA", "myhost"},
        {"myhost/", "myhost", "ownV"},
        {"myhost", "ownA", "myhost"},
        {nullptr, "ownA", "ownV"},
    };
    for (const Case& c : cases) {
        ZQString adaptor(u"ownA");
        ZQString vhost(u"ownV");
        ZQAdminCommandDispatch::parseVHostTarget(c.argument ? str(c.argument) : num(3), adaptor, vhost);
        EXPECT_EQ(utf8(adaptor), c.adaptor) << (c.argument ? c.argument : "(number)");
        EXPECT_EQ(utf8(vhost), c.vhost) << (c.argument ? c.argument : "(number)");
    }
}

TEST_F(ZQAdminCommandDispatchTest, ForwardsRefusesOrAnswersEachCommand) {
    Admin admin(adaptor, u"server");
    const char* const kForward = nullptr;
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* description; // kForward: forwarded unchanged
    } cases[] = {
        {"getApps", {}, kForward},
        {"GETSERVERSTATS", {}, kForward},
        {"stopServer", {str("normal")}, kForward},
        {"createStream", {}, kForward},
        {"closeStream", {}, kForward},
        {"deleteStream", {num(1)}, kForward},
        {"play", {str("logs/system")}, kForward},
        {"play", {str("LOGS/ACCESS")}, kForward},
        {"play", {str("logs/application/live")}, kForward},
        {"play", {str("logs/Application/x")}, "Invalid stream name (logs/Application/x)."},
        {"play", {str("mylogs/system")}, "Invalid stream name (mylogs/system)."},
        {"play", {num(1)}, "Invalid parameters to play method."},
        {"play", {}, "Invalid parameters to play method."},
        {"publish", {str("logs/system")}, "Invalid admin command : publish."},
        {"connect", {}, "Invalid admin command : connect."},
        {"seek", {num(0)}, "Invalid admin command : seek."},
        {"shutdown", {}, "Invalid admin command : shutdown."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch.forwarded.clear();
        dispatch.replies.clear();
        ZQAmfCommand built;
        built.setName(c.name);
        built.setTransactionId(num(9));
        for (const ZQAmfValue& a : c.args)
            built.addArg(a);
        ZQMsgPtr message = built.toMessage();
        dispatch.dispatch(adaptor, admin.client, message);
        if (!c.description) {
            ASSERT_EQ(dispatch.forwarded.size(), 1u);
            EXPECT_EQ(dispatch.forwarded[0].get(), message.get()); // the very message, unchanged
            EXPECT_TRUE(dispatch.replies.empty());
            continue;
        }
        EXPECT_TRUE(dispatch.forwarded.empty());
        ZQAmfCommand reply = lastReply();
        EXPECT_STREQ(reply.name.getString(), "_result");
        EXPECT_EQ(reply.transactionId.toNumber(), 9.0);
        EXPECT_EQ(member(reply.arg(0), "level"), "error");
        EXPECT_EQ(member(reply.arg(0), "code"), "NetConnection.Admin.CommandFailed");
        EXPECT_EQ(member(reply.arg(0), "description"), c.description);
    }
}

TEST_F(ZQAdminCommandDispatchTest, AnswersClientIdAndContextLocally) {
    Admin first(adaptor, u"server");
    Admin second(adaptor, u"vhost", u"studio");
    dispatch.dispatch(adaptor, first.client, request("@getClientID"));
    double firstId = lastReply().arg(0).toNumber();
    dispatch.dispatch(adaptor, second.client, request("@GetClientId"));
    EXPECT_NE(lastReply().arg(0).toNumber(), firstId);
    EXPECT_TRUE(dispatch.forwarded.empty());

    dispatch.dispatch(adaptor, second.client, request("getAdminContext"));
    ZQAmfCommand reply = lastReply();
    EXPECT_EQ(member(reply.arg(0), "code"), "NetConnection.Call.Success");
    const ZQAmfValue& data = reply.arg(0).object()->get("data");
    EXPECT_EQ(member(data, "admin_type"), "vhost");
    EXPECT_EQ(member(data, "adaptor"), "_defaultRoot_");
    EXPECT_EQ(member(data, "vhost"), "studio");
    EXPECT_EQ(member(data, "connected"), "true");

    second.server->setState(ZQAdminClient::kClosed);
    dispatch.dispatch(adaptor, second.client, request("getAdminContext"));
    EXPECT_EQ(member(lastReply().arg(0).object()->get("data"), "connected"), "false");
}

TEST_F(ZQAdminCommandDispatchTest, VirtualHostAdministratorsStayInTheirHost) {
    Admin admin(adaptor, u"vhost", u"studio");
    std::string before = tree.events();
    dispatch.dispatch(adaptor, admin.client, request("startServer"));
    EXPECT_EQ(member(lastReply().arg(0), "description"),
              "Insufficient admin privileges to perform startServer command.");
    EXPECT_EQ(control->starts, 0);
    EXPECT_NE(tree.events().substr(before.size()).find("0xc000045e"), std::string::npos);

    for (const char* target : {"_defaultRoot_/other", "other", "second/"}) {
        for (const char* command : {"restartVHost", "startVHost"}) {
            dispatch.replies.clear();
            dispatch.dispatch(adaptor, admin.client, request(command, {str(target)}));
            EXPECT_EQ(member(lastReply().arg(0), "description"),
                      std::string("Insufficient admin privileges to perform ") + command + " command.")
                << command << " " << target;
        }
    }
    EXPECT_TRUE(dispatch.forwarded.empty());
    EXPECT_EQ(admin.link->reconnectOnLoss.load(), 0);

    // Its own host, named or implied, is forwarded and marked for the reconnection.
    dispatch.dispatch(adaptor, admin.client, request("restartVHost", {str("_defaultRoot_/STUDIO")}, 12));
    ASSERT_EQ(dispatch.forwarded.size(), 1u);
    EXPECT_EQ(admin.link->restartReplyPending, 1);
    EXPECT_EQ(admin.link->pendingTransactionId, 12);
    EXPECT_EQ(admin.link->reconnectOnLoss.load(), 1);
    dispatch.dispatch(adaptor, admin.client, request("startVHost"));
    EXPECT_EQ(dispatch.forwarded.size(), 2u);
}

TEST_F(ZQAdminCommandDispatchTest, RestartMarksEveryLinkOfTheVirtualHost) {
    Admin server(adaptor, u"server");
    Admin sameHost(adaptor, u"vhost", u"studio");
    Admin otherHost(adaptor, u"vhost", u"other");
    dispatch.dispatch(adaptor, server.client, request("restartVHost", {str("studio")}));
    EXPECT_EQ(dispatch.forwarded.size(), 1u);
    EXPECT_EQ(sameHost.link->reconnectOnLoss.load(), 1);
    EXPECT_EQ(otherHost.link->reconnectOnLoss.load(), 0);

    // Without the main server nothing is forwarded, the marks are taken back and the owed reply dropped.
    sameHost.link->reconnectOnLoss = 0;
    server.link->setServerClient(nullptr); // a fresh connection that has not been accepted
    dispatch.forwarded.clear();
    dispatch.dispatch(adaptor, server.client, request("restartVHost", {str("studio")}));
    EXPECT_TRUE(dispatch.forwarded.empty());
    EXPECT_EQ(sameHost.link->reconnectOnLoss.load(), 0);
    EXPECT_EQ(server.link->restartReplyPending, 0);
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Failed to execute admin command : restartVHost");
}

TEST_F(ZQAdminCommandDispatchTest, StopVHostOwesItsReplyUntilForwarded) {
    Admin admin(adaptor, u"server");
    dispatch.dispatch(adaptor, admin.client, request("stopVHost", {}, 21));
    EXPECT_EQ(dispatch.forwarded.size(), 1u);
    EXPECT_EQ(admin.link->stopReplyPending, 1);
    EXPECT_EQ(admin.link->pendingTransactionId, 21);

    dispatch.forwardWorks = false;
    dispatch.dispatch(adaptor, admin.client, request("stopVHost", {}, 22));
    EXPECT_EQ(admin.link->stopReplyPending, 0);
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Failed to execute admin command : stopVHost");
}

TEST_F(ZQAdminCommandDispatchTest, StartServerDrivesTheService) {
    Admin admin(adaptor, u"server", u"_defaultVHost_", u"Alpha");
    Admin sameService(adaptor, u"vhost", u"studio", u"ALPHA");
    Admin otherService(adaptor, u"server", u"_defaultVHost_", u"Quillaro");

    // Running already: the start fails with 1056, which counts as success; no stop.
    dispatch.dispatch(adaptor, admin.client, request("STARTSERVER"));
    ZQAmfCommand reply = lastReply();
    EXPECT_EQ(member(reply.arg(0), "code"), "NetConnection.Call.Success");
    EXPECT_EQ(member(reply.arg(0), "data"), "success");
    EXPECT_EQ(control->opened, "Alpha");
    EXPECT_EQ(control->stops, 0);
    EXPECT_TRUE(dispatch.forwarded.empty());

    // "restart" (later arguments ignored): stop, wait, start, and mark the service's links.
    dispatch.dispatch(adaptor, admin.client, request("startServer", {str("Restart"), str("x")}));
    EXPECT_EQ(member(lastReply().arg(0), "data"), "success");
    EXPECT_EQ(control->stops, 1);
    EXPECT_EQ(control->state, platform::kServiceRunning);
    EXPECT_GT(control->sleeps, 0);
    EXPECT_EQ(admin.link->reconnectOnLoss.load(), 1);
    EXPECT_EQ(sameService.link->reconnectOnLoss.load(), 1);
    EXPECT_EQ(otherService.link->reconnectOnLoss.load(), 0);

    dispatch.dispatch(adaptor, admin.client, request("startServer", {str("now")}));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Invalid parameters to startServer method.");
    dispatch.dispatch(adaptor, admin.client, request("startServer", {num(1)}));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Invalid parameters to startServer method.");

    // A stop that fails takes the marks back.
    admin.link->reconnectOnLoss = 0;
    sameService.link->reconnectOnLoss = 0;
    control->stopWorks = false;
    dispatch.dispatch(adaptor, admin.client, request("startServer", {str("restart")}));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Failed to start server.");
    EXPECT_EQ(sameService.link->reconnectOnLoss.load(), 0);

    control->state = platform::kServiceStopped;
    control->startError = platform::kErrorServiceDoesNotExist;
    dispatch.dispatch(adaptor, admin.client, request("startServer"));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Failed to start server.");

    control->openWorks = false;
    dispatch.dispatch(adaptor, admin.client, request("startServer"));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Failed to start server.");

    // A local command that breaks unexpectedly is left to the main server.
    control->throwOnOpen = true;
    size_t replies = dispatch.replies.size();
    ZQMsgPtr message = request("startServer");
    dispatch.dispatch(adaptor, admin.client, message);
    ASSERT_EQ(dispatch.forwarded.size(), 1u);
    EXPECT_EQ(dispatch.forwarded[0].get(), message.get());
    EXPECT_EQ(dispatch.replies.size(), replies);
}

TEST_F(ZQAdminCommandDispatchTest, StatesOtherThanLoggedInAreNotDispatched) {
    Admin admin(adaptor, u"server");
    admin.client->setState(ZQAdminClient::kRefused);
    dispatch.dispatch(adaptor, admin.client, request("getApps"));
    EXPECT_TRUE(dispatch.forwarded.empty());
    EXPECT_TRUE(dispatch.replies.empty());

    // Logged in but without a link: the connection is closed.
    ZQAdminClientPtr orphan(new ZQAdminClient(nullptr));
    orphan->setState(ZQAdminClient::kLoggedIn);
    dispatch.dispatch(adaptor, orphan, request("getApps"));
    EXPECT_EQ(orphan->getState(), ZQAdminClient::kClosed);
    EXPECT_TRUE(dispatch.forwarded.empty());

    // Not a command: ignored.
    admin.client->setState(ZQAdminClient::kLoggedIn);
    ZQMsgPtr data = request("getApps");
    data->setType(18);
    dispatch.dispatch(adaptor, admin.client, data);
    EXPECT_TRUE(dispatch.forwarded.empty());
}

TEST_F(ZQAdminCommandDispatchTest, LoginRepliesSetTheStateFirst) {
    ZQAdminClientPtr client(new ZQAdminClient(nullptr));
    dispatch.rejectLogin(client, num(1), u"Admin user requires valid username and password.");
    EXPECT_EQ(client->getState(), ZQAdminClient::kRefused);
    ZQAmfCommand refused = lastReply();
    EXPECT_STREQ(refused.name.getString(), "_error");
    EXPECT_EQ(member(refused.arg(0), "code"), "NetConnection.Connect.Rejected");
    EXPECT_EQ(member(refused.arg(0), "description"), "Admin user requires valid username and password.");

    ZQAdminClientPtr other(new ZQAdminClient(nullptr));
    dispatch.acceptLogin(other, num(1));
    EXPECT_EQ(other->getState(), ZQAdminClient::kLoggedIn);
    ZQAmfCommand accepted = lastReply();
    EXPECT_STREQ(accepted.name.getString(), "_result");
    EXPECT_EQ(member(accepted.arg(0), "code"), "NetConnection.Connect.Success");
    EXPECT_EQ(member(accepted.arg(0), "description"), "Connection succeeded.");
}

} // namespace

namespace {

TEST_F(ZQAdminCommandDispatchTest, FirstMessageLogsInAndSetsUpTheLink) {
    tree.registerService("Quillaro", "");
    tree.write("prog/conf/Server.xml", R"(<Root><Admin><Server><UserList>
        <User name="root"><Password>rootpw</Password></User></UserList></Server></Admin></Root>)");
    tree.write("prog/conf/_defaultRoot_/Adaptor.xml",
               "<Adaptor><HostPortList><HostPort>:19350</HostPort></HostPortList></Adaptor>");
    auto connect = [](const char* user, const char* password) {
        ZQAmfCommand command;
        command.setName("connect");
        command.setTransactionId(num(1));
        command.setObjectProperty("app", str("admin"));
        command.addArg(str(user));
        command.addArg(str(password));
        return command.toMessage();
    };

    // A silent failure leaves the client waiting; the next message is a new attempt.
    ZQAdminClientPtr client(new ZQAdminClient(nullptr));
    dispatch.dispatch(adaptor, client, request("ping"));
    EXPECT_EQ(client->getState(), ZQAdminClient::kNew);

    dispatch.dispatch(adaptor, client, connect("_defaultRoot_/root", "rootpw"));
    EXPECT_EQ(client->getState(), ZQAdminClient::kLoggedIn);
    EXPECT_EQ(member(lastReply().arg(0), "code"), "NetConnection.Connect.Success");
    EXPECT_EQ(utf8(client->getAdminType()), "server");
    EXPECT_EQ(utf8(client->getServiceName()), "Quillaro");
    EXPECT_EQ(utf8(client->getVHostName()), "_defaultVHost_");
    ZQAdminServerLinkPtr link = adaptor.links.find(client);
    ASSERT_TRUE(link);
    EXPECT_STREQ(link->getUserName().c_str(), "root"); // the plain name, for the main server's own check
    EXPECT_STREQ(link->getUserAdminType().c_str(), "server");
    EXPECT_STREQ(link->getConnectHost().c_str(), "127.0.0.1");
    EXPECT_EQ(link->getPort(), 19350);

    // Once logged in, a connect is just a refused command.
    dispatch.dispatch(adaptor, client, connect("root", "rootpw"));
    EXPECT_EQ(member(lastReply().arg(0), "description"), "Invalid admin command : connect.");

    // A wrong password refuses the connection for good: no second attempt on it.
    ZQAdminClientPtr wrong(new ZQAdminClient(nullptr));
    dispatch.dispatch(adaptor, wrong, connect("root", "nope"));
    EXPECT_EQ(wrong->getState(), ZQAdminClient::kRefused);
    EXPECT_STREQ(lastReply().name.getString(), "_error");
    EXPECT_FALSE(adaptor.links.find(wrong));
    size_t replies = dispatch.replies.size();
    dispatch.dispatch(adaptor, wrong, connect("root", "rootpw"));
    EXPECT_EQ(dispatch.replies.size(), replies);
    EXPECT_EQ(wrong->getState(), ZQAdminClient::kRefused);

    // No reply and no log line carries a password back.
    dispatch.dispatch(adaptor, client, request("getAdminContext"));
    for (const ZQMsgPtr& reply : dispatch.replies) {
        std::string body(reinterpret_cast<const char*>(reply->data()), reply->length());
        EXPECT_EQ(body.find("rootpw"), std::string::npos);
        EXPECT_EQ(body.find("nope"), std::string::npos);
    }
    EXPECT_EQ(tree.events().find("rootpw"), std::string::npos);
    EXPECT_EQ(tree.events().find("nope"), std::string::npos);
}

} // namespace

namespace {

// Administrator A restarts the service (its link's lock held while the service stops) while administrator
// B restarts a virtual host whose marks reach A's link. Marking must not need A's lock.
TEST_F(ZQAdminCommandDispatchTest, MarkingAnotherLinkNeverWaitsForItsLock) {
    Admin a(adaptor, u"server", u"studio");
    Admin b(adaptor, u"server");
    std::mutex mutex;
    std::condition_variable changed;
    bool aHoldsItsLock = false;
    bool bDone = false;
    control->onStop = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        aHoldsItsLock = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return bDone; });
    };
    std::thread first([&] { dispatch.dispatch(adaptor, a.client, request("startServer", {str("restart")})); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return aHoldsItsLock; }));
    }
    auto second = std::async(std::launch::async,
                             [&] { dispatch.dispatch(adaptor, b.client, request("restartVHost", {str("studio")})); });
    bool finished = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bDone = true;
        changed.notify_all();
    }
    first.join();
    second.wait();
    EXPECT_TRUE(finished);
    EXPECT_EQ(a.link->reconnectOnLoss.load(), 1);
}

} // namespace
