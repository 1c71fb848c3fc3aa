#include "adminserver/ZQAdminService.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminServer.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "platform/PlatformEventLog.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformService.h"
#include "platform/PlatformSignals.h"
#include "platform/PlatformSocket.h"
#include "server/ZQService.h"

namespace zqadmin {
namespace {

constexpr const char16_t* kServiceName = u"QuillaroAdmin";
constexpr const char16_t* kDisplayName = u"Quillaro Admin Service";
constexpr const char16_t* kDescription = u"Administrative service for Velmora Quillaro Media Server";
constexpr uint32_t kStartWaitHint = 10000;
constexpr uint32_t kStopWaitHint = 60000;
constexpr uint32_t kErrorServiceSpecificError = 1066;

std::unique_ptr<ZQServerLifecycle> noServer() {
    return nullptr;
}

// The shared module's remover and error texts read this identity; only the fields they use matter.
const ZQServiceIdentity kIdentity = {
    kServiceName,
    kDisplayName,
    u"Velmora Quillaro Media Server",
    "1.0",
    "d460",
    "",
    nullptr,
    u"Software\\Velmora\\Quillaro Admin Server\\1",
    kServiceName,
    noServer,
};

// The status record and its counter are touched by the service thread and the signal thread.
std::mutex g_statusMutex;
platform::ServiceStatus g_status;
platform::ServiceStatusHandle g_statusHandle = 0;
uint32_t g_checkpoint = 1;
bool g_console = false;
bool g_finalReportSent = false;
int g_exitCode = 0;

// The server a stop request reaches; cleared under the mutex before it is deleted.
std::mutex g_serverMutex;
ZQAdminServer* g_server = nullptr;

template <typename... Args> void consoleOut(const char16_t* format, const Args&... args) {
    ZQString text;
    text.format(format, args...);
    std::fputs(text.toUtf8().c_str(), stdout);
}

std::string utf8(const ZQString& text) {
    return text.toUtf8().c_str();
}

[[noreturn]] void endProcess(int code) {
    // Output on a pipe is fully buffered, and _exit flushes nothing.
    std::fflush(nullptr);
    ::_exit(code);
}

void reportService(uint32_t severityError, uint32_t id, const ZQString& s1 = ZQString(),
                   const ZQString& s2 = ZQString()) {
    if (severityError)
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_SERVICE, id, s1, s2));
    else
        ZQLogger::instance()->report(ZQInfoMessage(ZQ_CAT_SERVICE, id, s1, s2));
}

uint32_t serverStopThread(uintptr_t) {
    try {
        std::lock_guard<std::mutex> guard(g_serverMutex);
        if (g_server)
            g_server->requestStop();
    } catch (...) {
    }
    return 0;
}

void onConsoleSignal(int signo) {
    switch (signo) {
    case SIGINT:
        consoleCtrlHandler(0);
        break;
    case SIGQUIT:
        consoleCtrlHandler(1);
        break;
    case SIGTERM:
        // Not a console event, but the way a process is asked to stop here.
        consoleCtrlHandler(0);
        break;
    default:
        endProcess(128 + signo);
    }
}

void serviceEntry(const std::vector<std::string>& args) {
    std::vector<ZQString> converted;
    for (const auto& arg : args)
        converted.emplace_back(arg.c_str());
    serviceMain(converted);
}

} // namespace

int exitCode() {
    return g_exitCode;
}

bool reportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(g_statusMutex);
        if (g_console)
            return true;
        // A control that arrives while the service ends must not undo its final report.
        if (g_finalReportSent)
            return true;
        g_status.currentState = state;
        g_status.win32ExitCode = exitCode;
        g_status.controlsAccepted = state == platform::kServiceStartPending ? 0 : platform::kServiceAcceptStop;
        g_status.waitHint = waitHint;
        g_status.checkPoint =
            state == platform::kServiceRunning || state == platform::kServiceStopped ? 0 : g_checkpoint++;
        ok = platform::setServiceStatus(g_statusHandle, g_status);
        if (state == platform::kServiceStopped)
            g_finalReportSent = true;
    }
    if (!ok)
        reportService(0, 0x400003f2u, formatLastError(), u"ReportStatusToSCMgr:SetServiceStatus");
    return ok;
}

void serviceControlHandler(uint32_t control) {
    uint32_t state;
    {
        std::lock_guard<std::mutex> guard(g_statusMutex);
        state = g_status.currentState;
    }
    uint32_t hint = 0;
    if (control == platform::kServiceControlStop) {
        state = platform::kServiceStopPending;
        hint = kStopWaitHint;
        {
            std::lock_guard<std::mutex> guard(g_statusMutex);
            g_status.currentState = state;
        }
        requestServerStop();
    } else if (control == platform::kServiceControlInterrogate) {
        hint = state == platform::kServiceStopPending ? kStopWaitHint : 0;
    }
    reportStatus(state, 0, hint);
}

void requestServerStop() {
    {
        std::lock_guard<std::mutex> guard(g_serverMutex);
        if (!g_server)
            return;
    }
    // The caller (signal or control thread) never waits for the stop.
    createThread(0, &serverStopThread, 0);
}

void runServer() {
    if (reportStatus(platform::kServiceStartPending, 0, kStartWaitHint)) {
        auto server = std::make_unique<ZQAdminServer>();
        {
            std::lock_guard<std::mutex> guard(g_serverMutex);
            g_server = server.get();
        }
        if (!reportStatus(platform::kServiceStartPending, 0, kStartWaitHint) ||
            !reportStatus(platform::kServiceRunning, 0, 0)) {
            std::lock_guard<std::mutex> guard(g_serverMutex);
            g_server = nullptr;
            server.reset();
        } else {
            reportService(0, 0x400003f3u);
            g_exitCode = server->run();
            if (g_exitCode == 100) {
                reportService(1, ZQ_MSG_SERVER_ABORTED);
                // Its threads may still run: the object stays alive until the process ends.
                (void)server.release();
                return;
            }
            if (server->safeToDelete()) {
                {
                    std::lock_guard<std::mutex> guard(g_serverMutex);
                    g_server = nullptr;
                }
                server.reset();
            } else {
                (void)server.release();
            }
        }
    }
    ZQLogger::clearAll();
    reportService(0, 0x400003f4u, ZQString());
}

void serviceMain(const std::vector<ZQString>& args) {
    ZQString name = args.empty() ? ZQString(kServiceName) : args[0];
    platform::ServiceStatusHandle handle = platform::registerServiceCtrlHandler(utf8(name), serviceControlHandler);
    if (handle == 0) {
        reportService(1, 0x400003f1u, formatLastError(), u"service_main:RegisterServiceCtrlHandler");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_statusMutex);
        g_statusHandle = handle;
        g_status.serviceType = platform::kServiceWin32OwnProcess;
        g_status.serviceSpecificExitCode = 0;
    }
    if (reportStatus(platform::kServiceStartPending, 0, kStartWaitHint))
        runServer();
    // A failed start or an abort is not reported as a clean stop.
    bool failed = g_exitCode == 100;
    {
        std::lock_guard<std::mutex> guard(g_statusMutex);
        g_status.serviceSpecificExitCode = failed ? 100 : 0;
    }
    reportStatus(platform::kServiceStopped, failed ? kErrorServiceSpecificError : 0, 0);
}

bool consoleCtrlHandler(uint32_t type) {
    if (type != 0 && type != 1)
        return false;
    consoleOut(u"Stopping %S.\n", kDisplayName);
    std::fflush(stdout);
    requestServerStop();
    return true;
}

void runConsole() {
    consoleOut(u"Console mode : %S.\n", kDisplayName);
    std::fflush(stdout);
    ZQLogger::instance();
    ZQLogger::setConsoleEcho(1);
    platform::startSignalThread(onConsoleSignal);
    runServer();
    platform::stopSignalThread();
}

void installService(const ZQString& name, const ZQString& displayName, const ZQString& description) {
    std::string program = platformExecutablePath();
    if (program.empty()) {
        platform::setServiceLastError(platform::kErrorFileNotFound);
        consoleOut(u"Unable to install %S - %S\n", displayName, formatLastError());
        return;
    }
    ZQString quoted = ZQString(u"\"") + ZQString(program.c_str()) + u"\"";
    if (!platform::openServiceManager()) {
        consoleOut(u"OpenSCManager failed - %S\n", formatLastError());
        return;
    }
    platform::ServiceConfig config;
    config.name = utf8(name);
    config.displayName = utf8(displayName);
    config.programPath = program;
    config.startType = platform::kServiceAutoStart;
    if (!platform::createService(config)) {
        consoleOut(u"CreateService failed - %S\n", formatLastError());
        return;
    }
    consoleOut(u"Executable path : %S.\n", quoted);
    consoleOut(u"%S installed.\n", displayName);
    platform::changeServiceDescription(config.name, utf8(description));
}

void showHelp(const ZQString& command) {
    if (command.equalsIgnoreCase(u"install")) {
        consoleOut(u"-install   Registers service with Service Control Manager.\n\n");
        consoleOut(u"%S -install\n\n", kServiceName);
    } else if (command.equalsIgnoreCase(u"remove")) {
        consoleOut(u"-remove    Unregisters service from Service Control Manager.\n\n");
        consoleOut(u"%S -remove\n\n", kServiceName);
    } else if (command.equalsIgnoreCase(u"console")) {
        consoleOut(u"-console   Run the application in console mode.\n\n");
        consoleOut(u"%S -console\n\n", kServiceName);
    } else {
        consoleOut(u"Starts Sparq Realtime Service\n\n");
        consoleOut(u"%S [-install] | [-remove] | [-console] | [-help]\n", kServiceName);
        consoleOut(u"-install   Registers service with Service Control Manager.\n");
        consoleOut(u"-remove    Unregisters service from Service Control Manager.\n");
        consoleOut(u"-console   Run the application in console mode.\n");
        consoleOut(u"-help      Display this message. Try -help <cmd name> for command details.\n");
    }
}

void adminMain(int argc, char** argv) {
    // Before any thread exists: every thread made later inherits the blocked stop signals.
    platform::blockProcessSignals();
    platformSetEventLogIdent("QuillaroAdmin");
    setServiceIdentity(kIdentity);
    setProgramLocale();
    platformRaiseFileLimit();

    bool console = false;
    bool handled = false;
    bool serviceRoad = false;
    for (int i = 1; i < argc && !serviceRoad; ++i) {
        std::string option = argv[i];
        if (option == "-install") {
            zqadmin::installService(kServiceName, kDisplayName, kDescription);
            handled = true;
        } else if (option == "-remove") {
            ::removeService(kServiceName);
            handled = true;
        } else if (option == "-debug" || option == "-console") {
            console = true;
        } else if (option == "-help" || option == "/help" || option == "-?" || option == "/?") {
            ZQString command;
            if (i + 1 < argc)
                command = ZQString(argv[++i]);
            zqadmin::showHelp(command);
            handled = true;
        } else {
            // The first unknown argument ends the walk, and an earlier -console no longer counts.
            serviceRoad = true;
        }
    }
    if (!serviceRoad) {
        if (console) {
            {
                std::lock_guard<std::mutex> guard(g_statusMutex);
                g_console = true;
            }
            runConsole();
            endProcess(g_exitCode);
        }
        if (handled)
            endProcess(g_exitCode);
    }

    consoleOut(u"%S -console  to run as a console application\n", kServiceName);
    consoleOut(u"\nStartServiceCtrlDispatcher being called.\n");
    consoleOut(u"This may take several seconds.  Please wait.\n");
    std::fflush(stdout);
    if (!platform::startServiceCtrlDispatcher(utf8(ZQString(kServiceName)), serviceEntry)) {
        reportService(1, 0x400003f1u, formatLastError(), u"main:StartServiceCtrlDispatcher");
        endProcess(1);
    }
    // An abort leaves threads running: the process ends without running static destructors under them.
    endProcess(g_exitCode == 99 || g_exitCode == 0 ? 0 : g_exitCode);
}

} // namespace zqadmin
