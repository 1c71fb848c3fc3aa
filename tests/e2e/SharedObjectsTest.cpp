// Shared objects through the built program: two of our clients share one object, a persistent object is
// written to its file and read back after a restart, and a name that would leave the storage folder is refused.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
constexpr int kStopMs = 150000;

const char kStorage[] = "inst/conf/_defaultRoot_/_defaultVHost_/live/sharedobjects/_definst_";

class SharedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        startServer();
    }

    void startServer() { server.startOverSample(sampleAdaptor, port, kStartMs); }

    bool openLive(RtmpTestClient& client) {
        if (!client.open(port, kReplyMs))
            return false;
        auto reply = client.connectAndWait("live", kReplyMs);
        return reply && reply->infoCode() == "NetConnection.Connect.Success";
    }

    static bool send(RtmpTestClient& client, const SoMessage& message) {
        return client.sendSharedObject(message.encode());
    }

    // The next shared-object message for the object that holds an event of the type.
    static std::optional<SoMessage> waitForEvent(RtmpTestClient& client, const std::string& name, uint8_t type) {
        return waitForSoMessage(
            client, name, [&](const SoMessage& m) { return m.find(type) != nullptr; }, kReplyMs);
    }

    static SoMessage use(const std::string& name, uint32_t flags) {
        return SoMessage{name, 0, flags, 0, {SoEvent::of(SoEventType::Use)}};
    }

    TestInstallation install{"ql-so"};
    ServerProcess server{install};
    std::string sampleAdaptor;
    uint16_t port = 0;
};

TEST_F(SharedObjects, TwoClientsShareAChangeAndAPersistentObjectSurvivesARestart) {
    RtmpTestClient alice, bob;
    ASSERT_TRUE(openLive(alice)) << alice.lastError() << "\n" << server.describe();
    ASSERT_TRUE(openLive(bob)) << bob.lastError();

    for (RtmpTestClient* client : {&alice, &bob}) {
        ASSERT_TRUE(send(*client, use("board", kSoPersistent)));
        auto answer = waitForEvent(*client, "board", SoEventType::UseSuccess);
        ASSERT_TRUE(answer) << client->lastError() << "\n" << server.describe();
        EXPECT_EQ(answer->flags & kSoPersistent, kSoPersistent);
    }

    SoMessage change{
        "board", 0, kSoPersistent, 0, {SoEvent::slot(SoEventType::RequestChange, "topic", Amf0Value("shared é"))}};
    ASSERT_TRUE(send(alice, change));
    auto accepted = waitForEvent(alice, "board", SoEventType::Success);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->find(SoEventType::Success)->name(), "topic");
    auto heard = waitForEvent(bob, "board", SoEventType::Change);
    ASSERT_TRUE(heard) << bob.lastError();
    const SoEvent* slot = heard->find(SoEventType::Change);
    EXPECT_EQ(slot->name(), "topic");
    ASSERT_TRUE(slot->value());
    EXPECT_EQ(*slot->value(), Amf0Value("shared é"));
    EXPECT_GT(heard->version, 0u);

    // A name that would leave the storage folder is refused, and nothing is written for it.
    ASSERT_TRUE(send(bob, use("../x", kSoPersistent)));
    auto refused = waitForEvent(bob, "../x", SoEventType::Status);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find(SoEventType::Status)->name(), "SharedObject.InvalidName");
    EXPECT_EQ(refused->find(SoEventType::Status)->statusLevel(), "error");

    // The clients stay connected through an orderly stop: the instance writes the object as it goes.
    EXPECT_EQ(server.stop(SIGINT, kStopMs), 99) << server.describe();
    alice.close();
    bob.close();
    fs::path file = install.path(kStorage) / "board.qso";
    EXPECT_TRUE(fs::exists(file)) << server.describe();
    EXPECT_FALSE(fs::exists(install.path(kStorage).parent_path() / "x.qso"));
    EXPECT_FALSE(fs::exists(install.path(kStorage) / ".." / "x.qso"));

    startServer();
    RtmpTestClient carol;
    ASSERT_TRUE(openLive(carol)) << carol.lastError() << "\n" << server.describe();
    ASSERT_TRUE(send(carol, use("board", kSoPersistent)));
    auto state = waitForEvent(carol, "board", SoEventType::UseSuccess);
    ASSERT_TRUE(state) << carol.lastError() << "\n" << server.describe();
    const SoEvent* restored = state->find(SoEventType::Change);
    ASSERT_NE(restored, nullptr) << "the use answer holds no slot";
    EXPECT_EQ(restored->name(), "topic");
    ASSERT_TRUE(restored->value());
    EXPECT_EQ(*restored->value(), Amf0Value("shared é"));

    // The volatile namespace is another one: the same name there starts empty.
    ASSERT_TRUE(send(carol, use("board", 0)));
    auto empty = waitForEvent(carol, "board", SoEventType::UseSuccess);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->flags & kSoPersistent, 0u);
    EXPECT_EQ(empty->find(SoEventType::Change), nullptr);
}

TEST_F(SharedObjects, AMalformedMessageDropsOnlyItsSender) {
    RtmpTestClient alice, bob;
    ASSERT_TRUE(openLive(alice)) << alice.lastError() << "\n" << server.describe();
    ASSERT_TRUE(openLive(bob));
    ASSERT_TRUE(send(bob, use("room", 0)));
    ASSERT_TRUE(waitForEvent(bob, "room", SoEventType::UseSuccess));

    // An event whose length runs past the body.
    std::vector<uint8_t> body = use("room", 0).encode();
    body.insert(body.end(), {SoEventType::RequestChange, 0, 0, 1, 0, 'x'});
    ASSERT_TRUE(alice.sendSharedObject(body));
    EXPECT_TRUE(alice.waitForClose(kReplyMs));

    // The other user goes on.
    SoMessage change{"room", 0, 0, 0, {SoEvent::slot(SoEventType::RequestChange, "n", Amf0Value(1.0))}};
    ASSERT_TRUE(send(bob, change));
    EXPECT_TRUE(waitForEvent(bob, "room", SoEventType::Success)) << server.describe();
}

} // namespace
