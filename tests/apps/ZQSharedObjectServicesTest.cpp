// Shared objects inside a running virtual host: type-19 messages of the instance's clients reach its manager,
// leaving clients are released, the host's limit applies, persistent objects are written when the instance
// goes; and the statistics commands that read streams and shared objects, with their exact replies.

#include "server/ZQSharedObjectServices.h"
#include "server/ZQStreamServices.h"
#include "server/admin/ZQAdminAppCommands.h"
#include "server/admin/ZQAdminStatsCommands.h"
#include "tests/apps/AppsTestSupport.h"
#include "tests/server/AdminTestSupport.h"
#include "tests/support/SharedObjectWire.h"

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace appstest;
using admintest::Amf;
using admintest::Answer;
using admintest::boolean;
using admintest::keysOf;
using admintest::num;
using admintest::resultBytes;
using admintest::str;
using admintest::stringsOf;
using qltest::SoEvent;
using qltest::SoMessage;
namespace SoEventType = qltest::SoEventType;

namespace {

class SharedObjectServicesTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        savedFactory = getInstanceServiceFactory();
        installStreamServices();
        installSharedObjectServices();
    }
    void TearDown() override {
        HostFixture::TearDown();
        other.reset();
        setInstanceServiceFactory(savedFactory);
    }

    TestClientPtr connectLive(const char* app = "live") {
        TestClientPtr client = newClient();
        host->connect(z(app), client, appConnect(app));
        EXPECT_EQ(client->getState(), ZQClient::kAccepted);
        replies(*client);
        return client;
    }

    ZQAppInstancePtr instanceOf(const ZQClientPtr& client) {
        ZQClientOwnerPtr owner = client->getInstance();
        return ZQAppInstancePtr(dynamic_cast<ZQAppInstance*>(owner.get()));
    }

    void sendSo(const ZQClientPtr& client, const SoMessage& message) {
        instanceOf(client)->onMessage(client, clienttest::makeMessage(19, 0, message.encode()));
    }

    static SoMessage use(const std::string& name, uint32_t flags = 0) {
        return SoMessage{name, 0, flags, 0, {SoEvent::of(SoEventType::Use)}};
    }
    static SoMessage change(const std::string& name, const std::string& slot, const qltest::Amf0Value& value,
                            uint32_t flags = 0) {
        return SoMessage{name, 0, flags, 0, {SoEvent::slot(SoEventType::RequestChange, slot, value)}};
    }

    // The shared-object messages the client wrote since the last call.
    std::vector<SoMessage> soMessages(TestClient& client) {
        size_t seen = client.writesPosted.size();
        for (int i = 0; i < 20; ++i) {
            scheduler.runPosted();
            if (client.writesPosted.size() == seen)
                break;
            seen = client.writesPosted.size();
            client.onWriteDone();
        }
        std::vector<SoMessage> out;
        for (auto& m : reader.take(client))
            if (m.type == 19)
                if (auto decoded = SoMessage::decode(m.body))
                    out.push_back(*decoded);
        return out;
    }

    static ZQMsgPtr command(const char* name, uint32_t streamId, std::vector<ZQAmfValue> args) {
        ZQAmfCommand c;
        c.setName(name);
        c.setTransactionId(num(streamId == 0 ? 2 : 0));
        c.commandObject.setNull();
        for (const ZQAmfValue& a : args)
            c.addArg(a);
        ZQMsgPtr m = c.toMessage();
        m->setStreamId(streamId);
        return m;
    }
    void streamCommand(const ZQClientPtr& client, const char* name, uint32_t streamId,
                       std::vector<ZQAmfValue> args = {}) {
        instanceOf(client)->onMessage(client, command(name, streamId, std::move(args)));
    }

    // A host command run as the host's command table runs it, for a virtual-host administrator.
    Answer call(ZQVirtualHost& on, const char* name, std::vector<ZQAmfValue> args) {
        ZQVirtualHostAppHost adapter(on);
        size_t count = 0;
        const ZQAdminCommandSpec* specs = hostAdminCommands(count);
        for (size_t i = 0; i < count; ++i)
            if (std::strcmp(specs[i].name, name) == 0)
                return admintest::run(specs[i].handler, static_cast<ZQAdminAppHost*>(&adapter),
                                      admintest::makeClient(2), name, args);
        ADD_FAILURE() << "no handler " << name;
        return Answer();
    }
    Answer call(const char* name, std::vector<ZQAmfValue> args) { return call(*host, name, std::move(args)); }

    static double field(const Answer& a, const char* key) {
        return a.data() && a.data()->object() ? a.data()->object()->get(key).number() : -99;
    }

    ZQInstanceServiceFactory* savedFactory = nullptr;
    std::unique_ptr<ZQVirtualHost> other;
};

TEST_F(SharedObjectServicesTest, ClientsShareChangesAndALeavingClientIsReleased) {
    makeHost();
    TestClientPtr alice = connectLive(), bob = connectLive();
    for (TestClientPtr* c : {&alice, &bob}) {
        sendSo(*c, use("doc"));
        auto answer = soMessages(**c);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_NE(answer[0].find(SoEventType::UseSuccess), nullptr);
    }
    sendSo(alice, change("doc", "x", qltest::Amf0Value(7.0)));
    auto toAlice = soMessages(*alice);
    ASSERT_EQ(toAlice.size(), 1u);
    ASSERT_NE(toAlice[0].find(SoEventType::Success), nullptr);
    auto toBob = soMessages(*bob);
    ASSERT_EQ(toBob.size(), 1u);
    const SoEvent* heard = toBob[0].find(SoEventType::Change);
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->name(), "x");
    EXPECT_EQ(*heard->value(), qltest::Amf0Value(7.0));

    Answer stats = call("getSharedObjectStats", {str("live/_definst_"), str("doc"), boolean(false)});
    ASSERT_EQ(stats.level(), "status") << stats.description();
    EXPECT_EQ(field(stats, "connected"), 2);

    // Bob leaves: his use goes with him, and his later messages find nothing of him.
    EXPECT_TRUE(host->disconnect(bob));
    stats = call("getSharedObjectStats", {str("live/_definst_"), str("doc"), boolean(false)});
    EXPECT_EQ(field(stats, "total_connects"), 2);
    EXPECT_EQ(field(stats, "total_disconnects"), 1);
    EXPECT_EQ(field(stats, "connected"), 1);
    sendSo(alice, change("doc", "x", qltest::Amf0Value(8.0)));
    EXPECT_TRUE(soMessages(*bob).empty());

    // The last release lets the object go.
    sendSo(alice, SoMessage{"doc", 0, 0, 0, {SoEvent::of(SoEventType::Release)}});
    Answer names = call("getSharedObjects", {str("live/_definst_")});
    EXPECT_EQ(stringsOf(&names.data()->object()->get("volatile")), std::vector<std::string>{});
}

namespace {

// The script's side of a proxy copy: its outbound connection to the owner is a recording fake.
class OwnerChannel : public ZQSharedObjectOwnerChannel {
public:
    bool send(const ZQMsgPtr& message) override {
        sent.push_back(message);
        return true;
    }
    bool isConnected() override { return true; }
    ZQMBString uri() override { return ZQMBString("rtmp://owner/app"); }
    ZQRefObjectPtr peer() override { return peer_; }
    std::vector<ZQMsgPtr> sent;
    ZQRefObjectPtr peer_{new ZQRefObject};
};

class ProxyScript : public ZQSharedObjectListener {
public:
    void onChange(const ZQSharedObjectSyncList& changes) override { kinds.push_back(changes.kind()); }
    ZQSharedObjectOwnerChannelPtr ownerChannel() override { return channel; }
    ZQSharedObjectOwnerChannelPtr channel;
    std::vector<uint16_t> kinds;
};

} // namespace

TEST_F(SharedObjectServicesTest, AProxyCopyTakesItsOwnersMessagesThroughTheInstance) {
    makeHost();
    TestClientPtr alice = connectLive();
    ZQAppInstancePtr instance = instanceOf(alice);
    ZQRefPtr<OwnerChannel> owner(new OwnerChannel);
    ProxyScript script;
    script.channel = ZQSharedObjectOwnerChannelPtr(owner.get());
    std::unique_ptr<ZQSharedObjectHandle> handle;
    ASSERT_TRUE(withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) {
        handle = service.manager().openForScript(ZQMBString("remote"), 0, &script);
    }));
    ASSERT_TRUE(handle);
    ASSERT_EQ(owner->sent.size(), 1u);

    // Alice's use waits for the owner's answer, which only the linked connection may give.
    sendSo(alice, use("remote"));
    EXPECT_TRUE(soMessages(*alice).empty());
    SoMessage synced{
        "remote",
        3,
        0x10,
        0,
        {SoEvent::of(SoEventType::UseSuccess), SoEvent::slot(SoEventType::Change, "x", qltest::Amf0Value(5.0))}};
    ZQMsgPtr message = clienttest::makeMessage(19, 0, synced.encode());
    EXPECT_FALSE(deliverRemoteSharedObject(*instance, ZQRefObjectPtr(new ZQRefObject), message));
    EXPECT_TRUE(deliverRemoteSharedObject(*instance, owner->peer(), message));
    auto answer = soMessages(*alice);
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_NE(answer[0].find(SoEventType::UseSuccess), nullptr);
    const SoEvent* slot = answer[0].find(SoEventType::Change);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot->value(), qltest::Amf0Value(5.0));

    EXPECT_EQ(reportSharedObjectOwnerLost(*instance, owner->peer()), 1);
    auto lost = soMessages(*alice);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find(SoEventType::Status), nullptr);
    handle.reset();
}

// A use of the instance's service holds no lock that another thread needs: a closing link that holds its
// connection's lock may be waiting to report its loss while a message of the owner is being applied. A
// service that goes meanwhile leaves the table at once and is destroyed only once the use has ended.
TEST_F(SharedObjectServicesTest, AServiceInUseHoldsUpNoOtherUseAndOutlivesIt) {
    using namespace std::chrono_literals;
    makeHost();
    TestClientPtr alice = connectLive();
    ZQAppInstancePtr instance = instanceOf(alice);
    qltest::TestInstallation install{"ql-so-inuse"};
    // The newest service under the instance's URI is the one the uses find.
    auto newer = std::make_unique<ZQInstanceSharedObjectService>(
        ZQXmlElementPtr(), ZQVirtualDirectoryMapPtr(), z(install.path("so").string()), instance->getUri(),
        makeResourceLimits(ZQXmlElement::parse(u"<ResourceLimits/>")));
    ZQInstanceSharedObjectService* newest = newer.get();

    std::promise<void> entered, go;
    std::shared_future<void> released = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) {
            EXPECT_EQ(&service, newest);
            entered.set_value();
            released.wait();
        });
    });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] { return withSharedObjectService(*instance, [](auto&) {}); });
    if (second.wait_for(30s) != std::future_status::ready) {
        go.set_value();
        FAIL() << "a second use waited for the first";
    }
    EXPECT_TRUE(second.get());

    auto departure = std::async(std::launch::async, [&] { newer.reset(); });
    ZQInstanceSharedObjectService* found = newest;
    for (auto end = std::chrono::steady_clock::now() + 30s; found == newest && std::chrono::steady_clock::now() < end;)
        withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) { found = &service; });
    EXPECT_NE(found, newest) << "the departing service is still found";
    EXPECT_EQ(departure.wait_for(0s), std::future_status::timeout) << "destroyed during its use";
    go.set_value();
    EXPECT_TRUE(first.get());
    departure.get();
}

TEST_F(SharedObjectServicesTest, TheHostLimitRefusesNewObjectsAndHostileNamesAreRefused) {
    limitsXml = "<ResourceLimits><MaxSharedObjects>1</MaxSharedObjects></ResourceLimits>";
    makeHost();
    TestClientPtr alice = connectLive();
    sendSo(alice, use("one"));
    ASSERT_EQ(soMessages(*alice).size(), 1u);
    EXPECT_EQ(limits->getSharedObjectCount(), 1);

    struct Case {
        const char* name;
        uint32_t flags;
        const char* code;
    } cases[] = {
        {"two", 0, "SharedObject.ObjectCreationFailed"},
        {"../x", qltest::kSoPersistent, "SharedObject.InvalidName"},
        {"a/../../x", qltest::kSoPersistent, "SharedObject.InvalidName"},
    };
    for (const Case& c : cases) {
        sendSo(alice, use(c.name, c.flags));
        auto answer = soMessages(*alice);
        ASSERT_EQ(answer.size(), 1u) << c.name;
        const SoEvent* status = answer[0].find(SoEventType::Status);
        ASSERT_NE(status, nullptr) << c.name;
        EXPECT_EQ(status->name(), c.code) << c.name;
    }
    EXPECT_EQ(limits->getSharedObjectCount(), 1);
    EXPECT_TRUE(host->disconnect(alice));
    EXPECT_EQ(limits->getSharedObjectCount(), 0);
}

TEST_F(SharedObjectServicesTest, PersistentObjectsAreWrittenWhenTheInstanceGoesAndReadBack) {
    makeHost();
    TestClientPtr alice = connectLive();
    sendSo(alice, use("keep/notes", qltest::kSoPersistent));
    sendSo(alice, change("keep/notes", "line", qltest::Amf0Value("first"), qltest::kSoPersistent));
    ASSERT_EQ(soMessages(*alice).size(), 2u);
    std::filesystem::path file = install.path("host/live/sharedobjects/_definst_/keep/notes.qso");
    EXPECT_FALSE(std::filesystem::exists(file));

    // The client is still subscribed when the host stops.
    host->stop();
    host.reset();
    EXPECT_TRUE(std::filesystem::exists(file));

    makeHost();
    TestClientPtr bob = connectLive();
    sendSo(bob, use("keep/notes", qltest::kSoPersistent));
    auto answer = soMessages(*bob);
    ASSERT_EQ(answer.size(), 1u);
    const SoEvent* slot = answer[0].find(SoEventType::Change);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->name(), "line");
    EXPECT_EQ(*slot->value(), qltest::Amf0Value("first"));
}

TEST_F(SharedObjectServicesTest, SharedObjectListsAndStatsAnswerExactly) {
    makeHost();
    TestClientPtr alice = connectLive();
    sendSo(alice, use("p1", qltest::kSoPersistent));
    sendSo(alice, use("v1"));
    sendSo(alice, change("v1", "a", qltest::Amf0Value(1.0)));
    sendSo(alice, change("v1", "b", qltest::Amf0Value(2.0)));
    soMessages(*alice);

    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0);
    expected.key("persistent").ecma(0).key("0").string("p1").end();
    expected.key("volatile").ecma(0).key("0").string("v1").end().end().end();
    EXPECT_EQ(resultBytes(call("getSharedObjects", {str("live/_definst_")}).reply, 1), expected.b);

    // Without the namespace argument the persistent objects are searched.
    Answer stats = call("getSharedObjectStats", {str("live/_definst_"), str("v1"), boolean(false)});
    Amf golden;
    golden.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0);
    golden.key("total_connects").number(1).key("total_disconnects").number(0).key("connected").number(1);
    golden.key("msg_in").number(3).key("msg_out").number(0).key("version").number(2);
    golden.key("num_properties").number(2).key("resync_depth").number(-1).end().end();
    EXPECT_EQ(resultBytes(stats.reply, 1), golden.b);
    EXPECT_EQ(call("getSharedObjectStats", {str("live/_definst_"), str("p1")}).level(), "status");

    struct Case {
        std::vector<ZQAmfValue> args;
        const char* description;
    } cases[] = {
        {{str("live/_definst_"), str("v1")}, "Invalid shared object (v1)."},
        {{str("live/_definst_"), str("p1"), boolean(false)}, "Invalid shared object (p1)."},
        {{str("live/_definst_")}, "Invalid parameters to getSharedObjectStats method."},
        {{num(1), str("v1")}, "Invalid parameters to getSharedObjectStats method."},
        {{str("live/_definst_"), num(1)}, "Invalid parameters to getSharedObjectStats method."},
        {{str("live/other"), str("v1")}, "Invalid application name (live/other)."},
    };
    for (const Case& c : cases) {
        Answer a = call("getSharedObjectStats", c.args);
        EXPECT_EQ(a.level(), "error") << c.description;
        EXPECT_EQ(a.code(), "NetConnection.Call.BadValue") << c.description;
        EXPECT_EQ(a.description(), c.description);
        EXPECT_EQ(a.data(), nullptr) << c.description;
    }
}

TEST_F(SharedObjectServicesTest, UsersAndNetStreamsListTheInstanceWide) {
    makeHost();
    TestClientPtr alice = connectLive(), bob = connectLive();
    streamCommand(alice, "createStream", 0);
    streamCommand(alice, "createStream", 0);
    streamCommand(bob, "createStream", 0);
    streamCommand(alice, "deleteStream", 0, {num(1)});
    replies(*alice);
    replies(*bob);

    Answer users = call("getUsers", {str("live/_definst_")});
    ASSERT_EQ(users.level(), "status");
    EXPECT_EQ(users.data()->type(), ZQAmfValue::EcmaArray);
    EXPECT_EQ(keysOf(users.data()), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(stringsOf(users.data()),
              (std::vector<std::string>{std::to_string(alice->getId()), std::to_string(bob->getId())}));

    Amf ids;
    ids.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0);
    ids.key("0").number(-1).key("1").number(2).key("2").number(3).end().end();
    Answer streams = call("getNetStreams", {str("live/_definst_")});
    EXPECT_EQ(resultBytes(streams.reply, 1), ids.b);

    // The user's statistics carry the same instance-wide list last.
    Answer user = call("getUserStats", {str("live/_definst_"), num(double(bob->getId()))});
    std::vector<std::string> keys = keysOf(user.data());
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "stream_ids");
    EXPECT_EQ(stringsOf(&user.data()->object()->get("stream_ids")), stringsOf(streams.data()));

    // -1 lists every live slot; a list skips unknown ids; other kinds list nothing.
    auto streamIds = [&](std::vector<ZQAmfValue> args) {
        std::vector<double> out;
        Answer a = call("getNetStreamStats", args);
        if (const ZQAmfValue* d = a.data())
            for (size_t i = 0; i < d->object()->count(); ++i)
                out.push_back(d->object()->valueAt(i).object()->get("stream_id").number());
        return out;
    };
    EXPECT_EQ(streamIds({str("live/_definst_"), num(-1)}), (std::vector<double>{2, 3}));
    ZQRefPtr<ZQAmfObject> list(new ZQAmfObject);
    list->append("0", num(3));
    list->append("1", num(9));
    list->append("2", num(2));
    EXPECT_EQ(streamIds({str("live/_definst_"), ZQAmfValue(list.get(), ZQAmfValue::EcmaArray)}),
              (std::vector<double>{3, 2}));
    EXPECT_EQ(streamIds({str("live/_definst_"), str("2")}), std::vector<double>{});
    Answer one = call("getNetStreamStats", {str("live/_definst_"), num(2)});
    EXPECT_EQ(keysOf(&one.data()->object()->valueAt(0)),
              (std::vector<std::string>{"name", "time", "type", "client", "stream_id"}));

    Answer unknown = call("getNetStreamStats", {str("live/_definst_"), num(7)});
    EXPECT_EQ(unknown.description(), "Invalid NetStream ID (7).");
    ASSERT_NE(unknown.data(), nullptr);
    EXPECT_EQ(unknown.data()->object()->count(), 0u);
    // Too few arguments: success without data.
    Answer bare = call("getNetStreamStats", {str("live/_definst_")});
    EXPECT_EQ(bare.level(), "status");
    EXPECT_EQ(bare.data(), nullptr);
}

TEST_F(SharedObjectServicesTest, LiveStreamsListPublisherAndSubscribers) {
    makeHost();
    TestClientPtr alice = connectLive(), bob = connectLive();
    streamCommand(alice, "createStream", 0);
    streamCommand(bob, "createStream", 0);
    streamCommand(alice, "publish", 1, {str("cam"), str("live")});
    streamCommand(bob, "play", 2, {str("cam")});
    streamCommand(bob, "createStream", 0);
    streamCommand(bob, "play", 3, {str("later")});
    replies(*alice);
    replies(*bob);

    Answer names = call("getLiveStreams", {str("live/_definst_")});
    ASSERT_EQ(names.level(), "status");
    EXPECT_EQ(names.data()->type(), ZQAmfValue::EcmaArray);
    EXPECT_EQ(stringsOf(names.data()), (std::vector<std::string>{"cam", "later"}));

    Answer cam = call("getLiveStreamStats", {str("live/_definst_"), str("cam")});
    ASSERT_EQ(cam.level(), "status") << cam.description();
    EXPECT_EQ(keysOf(cam.data()), (std::vector<std::string>{"publisher", "subscribers"}));
    ZQAmfObject* data = cam.data()->object();
    EXPECT_EQ(data->get("publisher").object()->get("client").number(), double(alice->getId()));
    const ZQAmfValue& subscribers = data->get("subscribers");
    EXPECT_EQ(subscribers.type(), ZQAmfValue::EcmaArray);
    ASSERT_EQ(keysOf(&subscribers), std::vector<std::string>{"0"});
    const ZQAmfValue& first = subscribers.object()->valueAt(0);
    EXPECT_EQ(keysOf(&first), (std::vector<std::string>{"client", "subscribe_time"}));
    EXPECT_EQ(first.object()->get("client").number(), double(bob->getId()));
    EXPECT_EQ(first.object()->get("subscribe_time").type(), ZQAmfValue::Date);

    // Not published: subscribers only.
    Answer later = call("getLiveStreamStats", {str("live/_definst_"), str("later")});
    EXPECT_EQ(keysOf(later.data()), std::vector<std::string>{"subscribers"});

    struct Case {
        std::vector<ZQAmfValue> args;
        const char* description;
    } cases[] = {
        {{str("live/_definst_"), str("none")}, "Invalid stream name (none)."},
        {{str("live/_definst_")}, "Invalid stream name ()."},
        {{str("live/gone"), str("cam")}, "Invalid application name (live/gone)."},
    };
    for (const Case& c : cases) {
        Answer a = call("getLiveStreamStats", c.args);
        EXPECT_EQ(a.code(), "NetConnection.Call.BadValue") << c.description;
        EXPECT_EQ(a.description(), c.description);
    }
}

TEST_F(SharedObjectServicesTest, ScriptFiguresAreZeroWithoutAScriptAndInstanceCommandsRefuseBadNames) {
    makeHost();
    connectLive();
    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").object();
    expected.key("time_high_water_mark").number(0).key("queue_size").number(0).key("total_processed").number(0);
    expected.key("queue_high_water_mark").number(0).key("total_process_time").number(0).end().end();
    EXPECT_EQ(resultBytes(call("getScriptStats", {str("live/_definst_")}).reply, 1), expected.b);

    Answer instance = call("getInstanceStats", {str("live/_definst_")});
    std::vector<std::string> keys = keysOf(instance.data());
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "script");
    EXPECT_EQ(keysOf(&instance.data()->object()->get("script")),
              (std::vector<std::string>{"time_high_water_mark", "queue_size", "total_processed",
                                        "queue_high_water_mark", "total_process_time"}));

    for (const char* name : {"getScriptStats", "getUsers", "getNetStreams", "getLiveStreams", "getSharedObjects"}) {
        for (const char* target : {"live", "live/none", "admin", ""}) {
            Answer a = call(name, {str(target)});
            EXPECT_EQ(a.code(), "NetConnection.Call.BadValue") << name << " " << target;
            EXPECT_EQ(a.description(), "Invalid application name (" + std::string(target) + ").") << name;
            EXPECT_EQ(a.data(), nullptr) << name;
        }
    }
}

TEST_F(SharedObjectServicesTest, AHostAdministratorSeesOnlyItsOwnHost) {
    makeHost();
    TestClientPtr alice = connectLive();
    sendSo(alice, use("mine"));
    soMessages(*alice);
    install.makeDir("other/live");
    install.writeFile("other/Application.xml", "<Application/>");
    other = std::make_unique<ZQVirtualHost>(u"main", u"hostb", folder("other"), limits, nullptr,
                                            ZQXmlElement::parse(u"<VirtualHost/>"), ZQVirtualDirectoryMapPtr());
    ASSERT_TRUE(other->start());

    for (const char* name : {"getUsers", "getSharedObjects", "getLiveStreams", "getNetStreams"}) {
        EXPECT_EQ(call(*host, name, {str("live/_definst_")}).level(), "status") << name;
        Answer a = call(*other, name, {str("live/_definst_")});
        EXPECT_EQ(a.description(), "Invalid application name (live/_definst_).") << name;
    }
    Answer stats = call(*other, "getSharedObjectStats", {str("live/_definst_"), str("mine"), boolean(false)});
    EXPECT_EQ(stats.description(), "Invalid application name (live/_definst_).");
    other->stop();
}

// Clients that use, change and release one object while others come and go: every use is released and every
// object is let go, whatever the interleaving.
TEST(SharedObjectServiceThreads, UsesChangesAndDeparturesLeaveNothingBehind) {
    qltest::TestInstallation install{"ql-so-threads"};
    ZQResourceLimitsPtr limits = makeResourceLimits(ZQXmlElement::parse(u"<ResourceLimits/>"));
    auto service = std::make_unique<ZQInstanceSharedObjectService>(
        ZQXmlElementPtr(), ZQVirtualDirectoryMapPtr(), z(install.path("so").string()), u"rtmp://main-h/live/x", limits);
    auto accepted = [] {
        // Never connected: what the manager sends it is dropped, which keeps the threads off any writer.
        ZQClientPtr client(new ZQClient(nullptr));
        client->setReadAccess(u"/");
        client->setWriteAccess(u"/");
        client->setState(ZQClient::kAccepted);
        return client;
    };
    auto send = [&](const ZQClientPtr& client, const SoMessage& m) {
        service->handleClientMessage(ZQAppInstancePtr(), client, clienttest::makeMessage(19, 0, m.encode()));
    };
    const SoMessage use{"room", 0, 0, 0, {SoEvent::of(SoEventType::Use)}};
    const SoMessage release{"room", 0, 0, 0, {SoEvent::of(SoEventType::Release)}};

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            ZQClientPtr steady = accepted();
            for (int i = 0; i < 300; ++i) {
                send(steady, use);
                send(steady, SoMessage{"room",
                                       0,
                                       0,
                                       0,
                                       {SoEvent::slot(SoEventType::RequestChange, "k" + std::to_string(t),
                                                      qltest::Amf0Value(double(i)))}});
                send(steady, release);
            }
            for (int i = 0; i < 100; ++i) {
                ZQClientPtr visitor = accepted();
                send(visitor, use);
                if (i % 2)
                    visitor->setState(ZQClient::kRemoved);
                service->removeClient(visitor);
            }
            service->removeClient(steady);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<ZQMBString> names;
    EXPECT_EQ(service->manager().getNames(names, 0), 0);
    EXPECT_EQ(service->clientCount(), 0u);
    EXPECT_EQ(limits->getSharedObjectCount(), 0);
}

} // namespace
