// The Quillaro program as a user and an init system meet it: options, configuration lookup,
// installer, and the service manager starting it.

#include "ServerTestSupport.h"

#include "platform/PlatformRegistry.h"
#include "platform/PlatformService.h"
#include "platform/PlatformSignals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace servertest;

namespace {

const char* kServerXml = "<Root><Server><ResourceLimits><MaxWorkerIdleTime>10</MaxWorkerIdleTime>"
                         "</ResourceLimits></Server></Root>\n";
const std::string kProductKey = "Software\\Velmora\\Quillaro Media Server\\1";

// When the service manager starts this test program with the fixture argument, it runs as a
// small service that stays running until its STOP control; the Quillaro service depends on it.
std::mutex gFixtureMutex;
std::condition_variable gFixtureStop;
bool gFixtureStopped = false;
platform::ServiceStatusHandle gFixtureHandle = 0;

void fixtureControl(uint32_t control) {
    if (control != platform::kServiceControlStop)
        return;
    std::lock_guard<std::mutex> lock(gFixtureMutex);
    gFixtureStopped = true;
    gFixtureStop.notify_all();
}

void fixtureMain(const std::vector<std::string>& args) {
    gFixtureHandle = platform::registerServiceCtrlHandler(args.at(0), fixtureControl);
    platform::ServiceStatus status;
    status.currentState = platform::kServiceRunning;
    status.controlsAccepted = platform::kServiceAcceptStop;
    platform::setServiceStatus(gFixtureHandle, status);
    std::unique_lock<std::mutex> lock(gFixtureMutex);
    gFixtureStop.wait_for(lock, std::chrono::seconds(120), [] { return gFixtureStopped; });
    status.currentState = platform::kServiceStopped;
    status.controlsAccepted = 0;
    platform::setServiceStatus(gFixtureHandle, status);
}

const bool gRunAsFixture = [] {
    std::string cmdline = readFile("/proc/self/cmdline");
    if (cmdline.find(std::string("\0--ql-admin-fixture\0", 20)) != std::string::npos) {
        platform::blockProcessSignals();
        _exit(platform::startServiceCtrlDispatcher("QuillaroAdmin", fixtureMain) ? 0 : 3);
    }
    return false;
}();

class QuillaroProgram : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = installProgram(dir_.path());
        events_ = dir_ / "events.log";
        env_ = {"ZQ_REGISTRY_ROOT=" + dir_ / "registry", "ZQ_EVENT_LOG=" + events_, "ZQ_CONF_FILE", "ZQ_SERVICE_NAME"};
        setenv("ZQ_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"Quillaro", "QuillaroAdmin"}) {
            int pid = platform::servicePid(name);
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        unsetenv("ZQ_REGISTRY_ROOT");
    }

    RunResult run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        args.insert(args.begin(), program_);
        std::vector<std::string> env = env_;
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return runProgram(args, env);
    }
    std::string events() { return readFile(events_); }

    TempDir dir_;
    std::string program_;
    std::string events_;
    std::vector<std::string> env_;
};

} // namespace

TEST_F(QuillaroProgram, ConsoleStartReportsWhyTheConfigurationFails) {
    writeFile(dir_ / "bad/Server.xml", "<Root><Server>");
    writeFile(dir_ / "empty/Server.xml", kServerXml);
    struct Case {
        std::string conf;
        int exitCode;
        std::string report;
    } cases[] = {
        {dir_ / "missing/Server.xml", 100, "0xc0000460 Configuration file not found (Server.xml)."},
        {dir_ / "bad/Server.xml", 100, "0xc0000461 Invalid configuration file (Server.xml)."},
        {dir_ / "empty/Server.xml", 255, "0x8000040d No adaptors defined."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        std::remove(events_.c_str());
        RunResult result = run({"-console", "-conf", c.conf});
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(contains(result.out, "Quillaro Media Server [1.0.d460]\n")) << result.out;
        EXPECT_TRUE(contains(result.out, "Console mode.\n"));
        std::string log = events();
        EXPECT_TRUE(contains(log, "0x400003f3 Server starting...")) << log;
        EXPECT_TRUE(contains(log, c.report)) << log;
        // The console echo shows the same texts on the standard error stream.
        EXPECT_TRUE(contains(result.err, c.report.substr(11))) << result.err;
        if (c.exitCode == 100) {
            EXPECT_TRUE(contains(log, "0xc0000462 Server aborted.")) << log;
            EXPECT_FALSE(contains(log, "0x400003f4"));
        }
    }
}

TEST_F(QuillaroProgram, ConfigurationLookupOrder) {
    // Each candidate file gives a different, recognisable end.
    std::string valid = dir_ / "valid/Server.xml";     // no adaptors: 255
    std::string invalid = dir_ / "invalid/Server.xml"; // 100, "Invalid configuration file"
    std::string missing = dir_ / "missing/Server.xml"; // 100, "Configuration file not found"
    writeFile(valid, kServerXml);
    writeFile(invalid, "not xml");
    std::string beside = dir_ / "bin/conf/Server.xml";

    // -conf beats an existing ZQ_CONF_FILE.
    RunResult result = run({"-console", "-conf", valid}, {"ZQ_CONF_FILE=" + invalid});
    EXPECT_EQ(result.exitCode, 255);

    // The service's registry value "Conf" beats ZQ_CONF_FILE; the service runs in the foreground.
    ASSERT_EQ(platform::regCreateKey(kProductKey + "\\Quillaro"), platform::kErrorSuccess);
    ASSERT_EQ(platform::regSetValue(kProductKey + "\\Quillaro", "Conf", platform::kRegExpandSz, valid),
              platform::kErrorSuccess);
    result = run({}, {"ZQ_CONF_FILE=" + invalid, "ZQ_SERVICE_NAME=Quillaro"});
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_TRUE(contains(result.out, "Quillaro -console  to run as a console application\n"));
    EXPECT_TRUE(contains(events(), "No adaptors defined."));

    // A long value is read whole (a shorter read would start another configuration).
    std::string longPath = dir_ / (std::string(150, 'd') + "/Server.xml");
    writeFile(longPath, kServerXml);
    ASSERT_EQ(platform::regSetValue(kProductKey + "\\Quillaro", "Conf", platform::kRegExpandSz, longPath),
              platform::kErrorSuccess);
    result = run({}, {"ZQ_CONF_FILE=" + invalid, "ZQ_SERVICE_NAME=Quillaro"});
    EXPECT_EQ(result.exitCode, 255);

    // Without a value, an existing ZQ_CONF_FILE is kept.
    ASSERT_EQ(platform::regDeleteValue(kProductKey + "\\Quillaro", "Conf"), platform::kErrorSuccess);
    std::remove(events_.c_str());
    result = run({}, {"ZQ_CONF_FILE=" + invalid, "ZQ_SERVICE_NAME=Quillaro"});
    EXPECT_EQ(result.exitCode, 100);
    EXPECT_TRUE(contains(events(), "Invalid configuration file (Server.xml)."));

    // Last comes conf/Server.xml beside the program; in the console the registry is not asked.
    std::remove(events_.c_str());
    result = run({"-console"});
    EXPECT_EQ(result.exitCode, 100);
    EXPECT_TRUE(contains(events(), "Configuration file not found (Server.xml)."));
    writeFile(beside, kServerXml);
    result = run({"-console"});
    EXPECT_EQ(result.exitCode, 255);
}

TEST_F(QuillaroProgram, OptionWalk) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    } cases[] = {
        // -conf without a value prints the usage, then still runs the console.
        {{"-conf"}, 100, "-help      Display this message."},
        {{"-help", "remove"},
         0,
         "-remove    Unregisters service from Service Control Manager.\n\nQuillaro -remove [name]"},
        {{"-help", "REMOVE"}, 0, "If no name is specified, tries to remove service named Quillaro\n"},
        {{"/?", "other"},
         0,
         "Quillaro [-install name configFile] | [-remove name] | [-console] | [-conf configFile] [-help]\n"},
        {{"-help", "conf"}, 0, "Quillaro -console -conf configFile\n"},
        // Options compare exactly: "-Console" is not one and takes the service road.
        {{"-Console"}, 100, "Quillaro -help  for more information\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult result = run(c.args);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(contains(result.out, c.output)) << result.out;
    }
}

TEST_F(QuillaroProgram, InstallListAndRemove) {
    RunResult result = run({"-list"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "Installed Quillaro Media Server service(s).\n"));
    EXPECT_FALSE(contains(result.out, "\t "));

    result = run({"-install"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "Executable path : \"" + program_ + "\".\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "Configuration path : " + dir_.path() + "/bin/conf/Server.xml.\n"));
    EXPECT_TRUE(contains(result.out, "Quillaro Media Server (Quillaro) installed.\n"));
    platform::ServiceConfig config;
    ASSERT_TRUE(platform::queryServiceConfig("Quillaro", config));
    EXPECT_EQ(config.displayName, "Quillaro Media Server (Quillaro)");
    EXPECT_EQ(config.description, "Provides Velmora Quillaro Media Server services (Quillaro)");
    EXPECT_EQ(config.dependencies, std::vector<std::string>{"QuillaroAdmin"});
    EXPECT_EQ(config.programPath, program_);
    EXPECT_EQ(config.startType, platform::kServiceAutoStart);
    uint32_t type = 0;
    std::string conf;
    ASSERT_EQ(platform::regQueryValue(kProductKey + "\\Quillaro", "Conf", type, conf), platform::kErrorSuccess);
    EXPECT_EQ(type, platform::kRegExpandSz);
    EXPECT_EQ(conf, dir_.path() + "/bin/conf/Server.xml");

    result = run({"-install", "Second", "/etc/q/Server.xml"});
    EXPECT_TRUE(contains(result.out, "Quillaro Media Server (Second) installed.\n"));
    result = run({"-install"});
    EXPECT_TRUE(contains(result.out, "CreateService failed - The specified service already exists. (0x431)\n"))
        << result.out;
    // A name that is not one plain step is refused before anything is written.
    result = run({"-install", "../escape"});
    EXPECT_TRUE(contains(result.out, "CreateService failed - ")) << result.out;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));

    result = run({"-list"});
    EXPECT_TRUE(contains(result.out, "Installed Quillaro Media Server service(s).\n\t Quillaro.\n\t Second.\n"))
        << result.out;

    result = run({"-remove", "Second"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "Second removed.\n")) << result.out;
    EXPECT_NE(platform::regOpenKey(kProductKey + "\\Second"), platform::kErrorSuccess);
    result = run({"-remove", "Second"});
    EXPECT_TRUE(contains(result.out,
                         "OpenService failed - The specified service does not exist as an installed service. (0x424)"))
        << result.out;
    result = run({"-remove"});
    EXPECT_TRUE(contains(result.out, "Quillaro removed.\n"));
    result = run({"-list"});
    EXPECT_FALSE(contains(result.out, "\t "));
}

TEST_F(QuillaroProgram, ServiceManagerStartsItAfterItsDependency) {
    std::string conf = dir_ / "conf-x/Server.xml";
    writeFile(conf, kServerXml);
    ASSERT_EQ(run({"-install", "Quillaro", conf}).exitCode, 0);
    setenv("ZQ_EVENT_LOG", events_.c_str(), 1);

    // The administration service it depends on is not installed yet.
    EXPECT_FALSE(platform::startService("Quillaro"));
    EXPECT_EQ(platform::serviceLastError(), platform::kErrorServiceDependencyDeleted);
    EXPECT_EQ(events(), "");

    platform::ServiceConfig admin;
    admin.name = "QuillaroAdmin";
    admin.displayName = "QuillaroAdmin";
    admin.programPath = std::filesystem::read_symlink("/proc/self/exe").string();
    admin.arguments = {"--ql-admin-fixture"};
    ASSERT_TRUE(platform::createService(admin));
    ASSERT_TRUE(platform::startService("Quillaro")) << platform::serviceLastError();
    platform::ServiceStatus status;
    ASSERT_TRUE(platform::queryServiceStatus("QuillaroAdmin", status));
    EXPECT_EQ(status.currentState, platform::kServiceRunning);

    // With no adaptor the server ends at once; the manager sees it gone without a clean stop.
    ASSERT_TRUE(platform::waitServiceStopped("Quillaro", 60000));
    ASSERT_TRUE(platform::queryServiceStatus("Quillaro", status));
    EXPECT_EQ(status.currentState, platform::kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, platform::kErrorProcessAborted);
    std::string log = events();
    EXPECT_TRUE(contains(log, "Server starting...")) << log;
    EXPECT_TRUE(contains(log, "No adaptors defined.")) << log;

    ASSERT_TRUE(platform::controlService("QuillaroAdmin", platform::kServiceControlStop, status));
    ASSERT_TRUE(platform::waitServiceStopped("QuillaroAdmin", 60000));
    unsetenv("ZQ_EVENT_LOG");
}

TEST_F(QuillaroProgram, ServiceRoadReportsAFailedStart) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    // No conf/Server.xml beside the program: the start fails, and the stop report says so.
    RunResult result = run({}, {"ZQ_SERVICE_NAME=Quillaro"});
    EXPECT_EQ(result.exitCode, 100);
    platform::ServiceStatus status;
    ASSERT_TRUE(platform::queryServiceStatus("Quillaro", status));
    EXPECT_EQ(status.currentState, platform::kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, 1066u);
    EXPECT_EQ(status.serviceSpecificExitCode, 100u);
}

TEST_F(QuillaroProgram, RemoveStopsARunningService) {
    platform::ServiceConfig runner;
    runner.name = "QuillaroAdmin";
    runner.programPath = std::filesystem::read_symlink("/proc/self/exe").string();
    runner.arguments = {"--ql-admin-fixture"};
    ASSERT_TRUE(platform::createService(runner));
    ASSERT_TRUE(platform::startService("QuillaroAdmin"));
    for (int i = 0; i < 3000 && platform::servicePid("QuillaroAdmin") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::ServiceStatus status;
    for (int i = 0; i < 3000; ++i) {
        if (platform::queryServiceStatus("QuillaroAdmin", status) && status.currentState == platform::kServiceRunning)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status.currentState, platform::kServiceRunning);

    RunResult result = run({"-remove", "QuillaroAdmin"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "Stopping QuillaroAdmin."));
    EXPECT_TRUE(contains(result.out, "\nQuillaroAdmin stopped.\nQuillaroAdmin removed.\n")) << result.out;
    EXPECT_EQ(platform::servicePid("QuillaroAdmin"), 0);
    EXPECT_FALSE(platform::queryServiceStatus("QuillaroAdmin", status));
}
