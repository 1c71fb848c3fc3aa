// The service entry and its control handler against our service manager, with a stand-in server.

#include "ServerTestSupport.h"

#include "platform/PlatformService.h"
#include "server/ZQService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace servertest;

namespace {

class StandInServer : public ZQServerLifecycle {
public:
    int run() override {
        std::unique_lock<std::mutex> lock(mutex);
        stopped.wait_for(lock, std::chrono::seconds(120), [this] { return stopRequests > 0; });
        return exitCode;
    }
    bool requestStop() override {
        std::lock_guard<std::mutex> lock(mutex);
        stopped.notify_all();
        return ++stopRequests == 1;
    }
    bool safeToDelete() const override { return true; }

    static inline std::mutex mutex;
    static inline std::condition_variable stopped;
    static inline int stopRequests = 0;
    static inline int exitCode = 99;
};

std::unique_ptr<ZQServerLifecycle> makeStandIn() {
    return std::make_unique<StandInServer>();
}

const ZQServiceIdentity kIdentity = {u"Svc",   u"Test Server", u"Velmora Test Server", "1.0",         "t1",
                                     "notice", nullptr,        u"Software\\Test\\1",   u"TestServer", makeStandIn};

class ServiceEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZQ_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
        setenv("ZQ_EVENT_LOG", (dir_ / "events.log").c_str(), 1);
        setServiceIdentity(kIdentity);
        setConsoleFlag(false);
        StandInServer::stopRequests = 0;
        platform::ServiceConfig config;
        config.name = "Svc";
        config.programPath = "/bin/true";
        ASSERT_TRUE(platform::createService(config));
    }
    void TearDown() override {
        unsetenv("ZQ_REGISTRY_ROOT");
        unsetenv("ZQ_EVENT_LOG");
        unsetenv("ZQ_CONF_FILE");
    }
    platform::ServiceStatus status() {
        platform::ServiceStatus s;
        EXPECT_TRUE(platform::queryServiceStatus("Svc", s));
        return s;
    }
    bool waitForState(uint32_t state) {
        for (int i = 0; i < 3000; ++i) {
            if (status().currentState == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    TempDir dir_;
};

} // namespace

TEST_F(ServiceEntryTest, ControlsAndStatusReports) {
    StandInServer::exitCode = 99;
    auto entry = std::async(std::launch::async, [] { service_main({ZQString(u"Svc")}); });
    ASSERT_TRUE(waitForState(platform::kServiceRunning));
    platform::ServiceStatus s = status();
    EXPECT_EQ(s.controlsAccepted, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
    EXPECT_EQ(s.checkPoint, 0u);
    EXPECT_EQ(s.serviceType, platform::kServiceWin32OwnProcess);

    struct Step {
        uint32_t control;
        uint32_t state;
        uint32_t hint;
    } steps[] = {
        {platform::kServiceControlInterrogate, platform::kServiceRunning, 0},
        {platform::kServiceControlPause, platform::kServicePaused, 0},
        {platform::kServiceControlContinue, platform::kServiceRunning, 0},
        {200, platform::kServiceRunning, 0},
        {platform::kServiceControlStop, platform::kServiceStopPending, 180000},
        {platform::kServiceControlInterrogate, platform::kServiceStopPending, 180000},
        {platform::kServiceControlShutdown, platform::kServiceStopPending, 180000},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.control);
        serviceControlHandler(step.control);
        if (entry.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
            break;
        s = status();
        if (s.currentState == platform::kServiceStopped)
            break;
        EXPECT_EQ(s.currentState, step.state);
        EXPECT_EQ(s.waitHint, step.hint);
        EXPECT_EQ(s.controlsAccepted, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
    }
    ASSERT_EQ(entry.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    s = status();
    EXPECT_EQ(s.currentState, platform::kServiceStopped);
    EXPECT_EQ(s.win32ExitCode, 0u);
    EXPECT_EQ(s.checkPoint, 0u);
    EXPECT_GE(StandInServer::stopRequests, 1);
    std::string log = readFile(dir_ / "events.log");
    EXPECT_TRUE(contains(log, "0x400003f2 Service Control Manager failed (Unknown: 200).")) << log;
    EXPECT_TRUE(contains(log, "0x400003f4"));
}

// The administration program's way: stop only, its own wait hint, no configuration lookup, and a stop
// request handed to a thread of its own.
TEST_F(ServiceEntryTest, AnIdentityThatAcceptsOnlyStop) {
    static const ZQServiceIdentity kStopOnly = {u"Svc",
                                                u"Test Server",
                                                u"Velmora Test Server",
                                                "1.0",
                                                "t1",
                                                "notice",
                                                nullptr,
                                                u"Software\\Test\\1",
                                                u"TestServer",
                                                makeStandIn,
                                                /*acceptsShutdown=*/false,
                                                /*stopWaitHint=*/60000,
                                                /*usesConfigFile=*/false,
                                                /*stopOnOwnThread=*/true,
                                                nullptr};
    setServiceIdentity(kStopOnly);
    unsetenv("ZQ_CONF_FILE");
    StandInServer::exitCode = 99;
    auto entry = std::async(std::launch::async, [] { service_main({ZQString(u"Svc"), ZQString(u"-conf")}); });
    ASSERT_TRUE(waitForState(platform::kServiceRunning));
    EXPECT_EQ(status().controlsAccepted, platform::kServiceAcceptStop);
    EXPECT_EQ(getenv("ZQ_CONF_FILE"), nullptr);
    serviceControlHandler(platform::kServiceControlStop);
    ASSERT_EQ(entry.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    platform::ServiceStatus s = status();
    EXPECT_EQ(s.currentState, platform::kServiceStopped);
    EXPECT_EQ(s.win32ExitCode, 0u);
    EXPECT_EQ(StandInServer::stopRequests, 1);
    // A "-conf" with nothing after it is not looked at, so nothing reports it.
    EXPECT_FALSE(contains(readFile(dir_ / "events.log"), "0xc0000475"));
    setServiceIdentity(kIdentity);
}

TEST_F(ServiceEntryTest, FailedStartIsNotACleanStop) {
    StandInServer::exitCode = 100;
    StandInServer::stopRequests = 1; // run returns at once
    service_main({ZQString(u"Svc")});
    platform::ServiceStatus s = status();
    EXPECT_EQ(s.currentState, platform::kServiceStopped);
    EXPECT_EQ(s.win32ExitCode, 1066u);
    EXPECT_EQ(s.serviceSpecificExitCode, 100u);
    EXPECT_TRUE(contains(readFile(dir_ / "events.log"), "0xc0000462 Server aborted."));
}

TEST_F(ServiceEntryTest, ConsoleModeSendsNoReports) {
    setConsoleFlag(true);
    EXPECT_TRUE(ReportStatusToSCMgr(platform::kServiceRunning, 0, 0));
    EXPECT_EQ(status().win32ExitCode, platform::kErrorServiceNeverStarted);
    setConsoleFlag(false);
}

TEST_F(ServiceEntryTest, FormatLastError) {
    platform::setServiceLastError(platform::kErrorServiceDoesNotExist);
    EXPECT_EQ(formatLastError(), u"The specified service does not exist as an installed service. (0x424)");
    platform::setServiceLastError(4242);
    EXPECT_EQ(formatLastError(), u"");
}
