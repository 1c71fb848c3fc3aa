#include "platform/PlatformService.h"
#include "platform/PlatformSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

// When this test program is started by the service manager with the fixture argument, it runs
// as a small service instead of the tests: it appends its name to a file, reports running and
// stops on the STOP control.
std::mutex gFixtureMutex;
std::condition_variable gFixtureStop;
bool gFixtureStopped = false;
ServiceStatusHandle gFixtureHandle = 0;
std::string gOrderFile;

void fixtureControl(uint32_t control) {
    if (control == kServiceControlStop) {
        ServiceStatus status;
        status.currentState = kServiceStopPending;
        status.controlsAccepted = kServiceAcceptStop;
        status.waitHint = 5000;
        setServiceStatus(gFixtureHandle, status);
        std::lock_guard<std::mutex> lock(gFixtureMutex);
        gFixtureStopped = true;
        gFixtureStop.notify_all();
    }
}

void fixtureMain(const std::vector<std::string>& args) {
    gFixtureHandle = registerServiceCtrlHandler(args.at(0), fixtureControl);
    ServiceStatus status;
    status.currentState = kServiceStartPending;
    status.waitHint = 10000;
    setServiceStatus(gFixtureHandle, status);
    std::ofstream(gOrderFile, std::ios::app) << args.at(0) << "\n";
    status.currentState = kServiceRunning;
    status.controlsAccepted = kServiceAcceptStop | kServiceAcceptShutdown;
    status.waitHint = 0;
    setServiceStatus(gFixtureHandle, status);
    std::unique_lock<std::mutex> lock(gFixtureMutex);
    gFixtureStop.wait_for(lock, std::chrono::seconds(60), [] { return gFixtureStopped; });
    status.currentState = kServiceStopped;
    status.controlsAccepted = 0;
    status.win32ExitCode = 0;
    status.serviceSpecificExitCode = 42;
    setServiceStatus(gFixtureHandle, status);
}

std::vector<std::string> ownCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

const bool gRunAsFixture = [] {
    std::vector<std::string> args = ownCommandLine();
    if (args.size() == 3 && args[1] == "--ql-service-fixture") {
        blockProcessSignals();
        gOrderFile = args[2];
        _exit(startServiceCtrlDispatcher("fixture", fixtureMain) ? 0 : 3);
    }
    return false;
}();

std::string ownProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ql-services-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("ZQ_REGISTRY_ROOT", (root_ + "/store").c_str(), 1);
        orderFile_ = root_ + "/order.txt";
    }
    void TearDown() override {
        for (const auto& name : started_) {
            int pid = servicePid(name);
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        unsetenv("ZQ_REGISTRY_ROOT");
        std::filesystem::remove_all(root_);
    }

    ServiceConfig fixture(const std::string& name, std::vector<std::string> dependencies = {}) {
        ServiceConfig config;
        config.name = name;
        config.displayName = "Fixture (" + name + ")";
        config.description = "A test service";
        config.programPath = ownProgram();
        config.arguments = {"--ql-service-fixture", orderFile_};
        config.dependencies = std::move(dependencies);
        started_.push_back(name);
        return config;
    }

    bool waitForState(const std::string& name, uint32_t state) {
        for (int i = 0; i < 1500; ++i) {
            ServiceStatus status;
            if (queryServiceStatus(name, status) && status.currentState == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string order() {
        std::ifstream in(orderFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root_;
    std::string orderFile_;
    std::vector<std::string> started_;
};

} // namespace

TEST_F(ServiceManagerTest, RecordsRoundTripAndNamesAreChecked) {
    ServiceConfig config = fixture("Quillaro", {"QuillaroAdmin"});
    ASSERT_TRUE(createService(config));
    EXPECT_FALSE(createService(config));
    EXPECT_EQ(serviceLastError(), kErrorServiceExists);

    ServiceConfig read;
    ASSERT_TRUE(queryServiceConfig("Quillaro", read));
    EXPECT_EQ(read.displayName, config.displayName);
    EXPECT_EQ(read.programPath, config.programPath);
    EXPECT_EQ(read.arguments, config.arguments);
    EXPECT_EQ(read.dependencies, std::vector<std::string>{"QuillaroAdmin"});
    ASSERT_TRUE(changeServiceDescription("Quillaro", "Provides things"));
    ASSERT_TRUE(queryServiceConfig("Quillaro", read));
    EXPECT_EQ(read.description, "Provides things");

    for (const char* bad : {"", "..", "a/b", "a\\b"}) {
        ServiceConfig badConfig = config;
        badConfig.name = bad;
        EXPECT_FALSE(createService(badConfig)) << bad;
        EXPECT_EQ(serviceLastError(), kErrorInvalidName) << bad;
    }
    ServiceStatus status;
    EXPECT_FALSE(queryServiceStatus("Missing", status));
    EXPECT_EQ(serviceLastError(), kErrorServiceDoesNotExist);
    EXPECT_FALSE(startService("Missing"));
    EXPECT_EQ(serviceLastError(), kErrorServiceDoesNotExist);

    ASSERT_TRUE(queryServiceStatus("Quillaro", status));
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_FALSE(controlService("Quillaro", kServiceControlStop, status));
    EXPECT_EQ(serviceLastError(), kErrorServiceNotActive);

    ASSERT_TRUE(deleteService("Quillaro"));
    EXPECT_FALSE(deleteService("Quillaro"));
    EXPECT_EQ(serviceLastError(), kErrorServiceDoesNotExist);
    EXPECT_EQ(win32ErrorText(kErrorServiceDoesNotExist),
              "The specified service does not exist as an installed service.\r\n");
}

TEST_F(ServiceManagerTest, StartsDependenciesFirstAndStopsWithSigterm) {
    ASSERT_TRUE(createService(fixture("Base")));
    ASSERT_TRUE(createService(fixture("Middle", {"Base"})));
    ASSERT_TRUE(createService(fixture("Top", {"Middle", "Base"})));

    ASSERT_TRUE(startService("Top")) << serviceLastError();
    ASSERT_TRUE(waitForState("Top", kServiceRunning));
    EXPECT_EQ(order(), "Base\nMiddle\nTop\n");
    EXPECT_FALSE(startService("Top"));
    EXPECT_EQ(serviceLastError(), kErrorServiceAlreadyRunning);

    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus("Base", status));
    EXPECT_EQ(status.currentState, kServiceRunning);
    int pid = servicePid("Top");
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, getpid());

    ASSERT_TRUE(controlService("Top", kServiceControlStop, status)) << serviceLastError();
    ASSERT_TRUE(waitServiceStopped("Top", 30000));
    ASSERT_TRUE(queryServiceStatus("Top", status));
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(status.serviceSpecificExitCode, 42u);
    EXPECT_EQ(servicePid("Top"), 0);
    // Its dependencies keep running, as they would for any other dependent.
    ASSERT_TRUE(queryServiceStatus("Middle", status));
    EXPECT_EQ(status.currentState, kServiceRunning);
    for (const char* name : {"Middle", "Base"}) {
        ASSERT_TRUE(controlService(name, kServiceControlStop, status));
        ASSERT_TRUE(waitServiceStopped(name, 30000));
    }
}

TEST_F(ServiceManagerTest, MissingDependencyFailsWithoutStartingAnything) {
    ASSERT_TRUE(createService(fixture("Quillaro", {"QuillaroAdmin"})));
    EXPECT_FALSE(startService("Quillaro"));
    EXPECT_EQ(serviceLastError(), kErrorServiceDependencyDeleted);
    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus("Quillaro", status));
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(order(), "");

    ASSERT_TRUE(createService(fixture("LoopA", {"LoopB"})));
    ASSERT_TRUE(createService(fixture("LoopB", {"LoopA"})));
    EXPECT_FALSE(startService("LoopA"));
    EXPECT_EQ(serviceLastError(), kErrorCircularDependency);
    EXPECT_EQ(order(), "");
}

TEST_F(ServiceManagerTest, ProgramThatCannotRunOrDiesIsReported) {
    ServiceConfig missing = fixture("NoProgram");
    missing.programPath = root_ + "/does-not-exist";
    ASSERT_TRUE(createService(missing));
    EXPECT_FALSE(startService("NoProgram"));
    EXPECT_EQ(serviceLastError(), kErrorFileNotFound);

    ASSERT_TRUE(createService(fixture("Killed")));
    ASSERT_TRUE(startService("Killed"));
    ASSERT_TRUE(waitForState("Killed", kServiceRunning));
    kill(servicePid("Killed"), SIGKILL);
    ASSERT_TRUE(waitServiceStopped("Killed", 30000));
    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus("Killed", status));
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, kErrorProcessAborted);
}

TEST(SignalThread, DeliversStopSignalsOutsideAHandler) {
    // In a child of its own, so that no other thread of the test program, which may not block the
    // signals, can take them.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        blockProcessSignals();
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<int> seen;
        bool otherThread = true;
        const std::thread::id self = std::this_thread::get_id();
        bool started = startSignalThread([&](int signo) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(signo);
            otherThread = otherThread && std::this_thread::get_id() != self;
            arrived.notify_all();
        });
        if (!started || startSignalThread([](int) {}))
            _exit(2);
        kill(getpid(), SIGQUIT);
        kill(getpid(), SIGINT);
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 2; }))
                _exit(3);
        }
        stopSignalThread();
        stopSignalThread();
        bool ok = otherThread && seen.size() == 2 && std::min(seen[0], seen[1]) == SIGINT &&
                  std::max(seen[0], seen[1]) == SIGQUIT;
        _exit(ok ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
