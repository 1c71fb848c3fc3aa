#include "server/ZQService.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRegistry.h"
#include "platform/PlatformService.h"
#include "platform/PlatformSignals.h"
#include "platform/PlatformSocket.h"

#include "ZQMessageIds.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const ZQServiceIdentity* gIdentity = nullptr;

// The status record and its counters are touched by the service thread and the signal thread.
std::mutex gStatusMutex;
platform::ServiceStatus gStatus;
platform::ServiceStatusHandle gStatusHandle = 0;
uint32_t gCheckpoint = 1;
bool gConsole = false;
bool gFinalReportSent = false;
int gExitCode = 0;

// The server object that a stop request reaches; cleared under the mutex before it is deleted.
std::mutex gServerMutex;
ZQServerLifecycle* gServer = nullptr;

constexpr uint32_t kErrorServiceSpecificError = 1066;

const ZQServiceIdentity& identity() {
    return *gIdentity;
}

template <typename... Args> void consoleOut(const char16_t* format, const Args&... args) {
    ZQString text;
    text.format(format, args...);
    std::fputs(text.toUtf8().c_str(), stdout);
}

std::string utf8(const ZQString& text) {
    return text.toUtf8().c_str();
}

ZQString serviceKey(const ZQString& serviceName) {
    return ZQString(identity().registryKey) + u"\\" + serviceName;
}

void reportError(uint32_t category, uint32_t id, const ZQString& s1, const ZQString& s2) {
    ZQLogger::instance()->report(ZQErrorMessage(category, id, s1, s2));
}

void reportInfo(uint32_t category, uint32_t id, const ZQString& s1, const ZQString& s2) {
    ZQLogger::instance()->report(ZQInfoMessage(category, id, s1, s2));
}

[[noreturn]] void endProcess(int code) {
    // Output on a pipe is fully buffered, and _exit flushes nothing.
    std::fflush(nullptr);
    ::_exit(code);
}

void printBanner() {
    consoleOut(u"%S", identity().displayName);
    std::printf(" [%s.%s]\n", identity().version, identity().build);
}

std::vector<ZQString> toArguments(int argc, char** argv) {
    std::vector<ZQString> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

void stopServer() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    if (gServer)
        gServer->requestStop();
}

uint32_t serverStopThread(uintptr_t) {
    try {
        stopServer();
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
        // The console went away: nothing handles that, so the process ends as it would by default.
        endProcess(128 + signo);
    }
}

} // namespace

void setServiceIdentity(const ZQServiceIdentity& id) {
    gIdentity = &id;
}

void setConsoleFlag(bool console) {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    gConsole = console;
}

int serverExitCode() {
    return gExitCode;
}

void setProgramLocale() {
    // Native 8-bit text is UTF-8; numbers keep the "C" form everywhere.
    std::setlocale(LC_ALL, "C.UTF-8");
    std::setlocale(LC_NUMERIC, "C");
}

ZQString formatLastError() {
    uint32_t error = platform::serviceLastError();
    std::string text = platform::win32ErrorText(error);
    if (text.size() < 2)
        return ZQString();
    text.resize(text.size() - 2);
    ZQString result;
    result.format(u"%s (0x%x)", text.c_str(), error);
    return result;
}

// --- Status reports.

bool ReportStatusToSCMgr(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    bool ok;
    {
        // Held through the write, so two threads' reports reach the manager in the order they were made.
        std::lock_guard<std::mutex> lock(gStatusMutex);
        if (gConsole)
            return true;
        // A control that arrives while the service ends must not undo its final report.
        if (gStatus.currentState == platform::kServiceStopped && gFinalReportSent)
            return true;
        gStatus.currentState = state;
        gStatus.win32ExitCode = exitCode;
        uint32_t accepted = platform::kServiceAcceptStop;
        if (identity().acceptsShutdown)
            accepted |= platform::kServiceAcceptShutdown;
        gStatus.controlsAccepted = state == platform::kServiceStartPending ? 0 : accepted;
        gStatus.waitHint = waitHint;
        if (state == platform::kServiceRunning || state == platform::kServiceStopped) {
            gStatus.checkPoint = 0;
            gCheckpoint = 0;
        } else {
            gStatus.checkPoint = gCheckpoint++;
        }
        ok = platform::setServiceStatus(gStatusHandle, gStatus);
        if (state == platform::kServiceStopped)
            gFinalReportSent = true;
    }
    if (!ok)
        reportInfo(ZQ_CAT_SERVICE, 0x400003f2u, u"ReportStatusToSCMgr:SetServiceStatus", formatLastError());
    return ok;
}

void serviceControlHandler(uint32_t control) {
    uint32_t state;
    uint32_t hint = 0;
    {
        std::lock_guard<std::mutex> lock(gStatusMutex);
        state = gStatus.currentState;
    }
    switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
        state = platform::kServiceStopPending;
        hint = identity().stopWaitHint;
        {
            std::lock_guard<std::mutex> lock(gStatusMutex);
            if (!gFinalReportSent)
                gStatus.currentState = state;
        }
        requestServerStop();
        break;
    case platform::kServiceControlPause:
        state = platform::kServicePaused;
        break;
    case platform::kServiceControlContinue:
        state = platform::kServiceRunning;
        break;
    case platform::kServiceControlInterrogate:
        if (state == platform::kServiceStopPending) {
            hint = identity().stopWaitHint;
            reportInfo(ZQ_CAT_SERVICE, 0x400003f2u, u"SERVICE_CONTROL_INTERROGATE", ZQString());
        }
        break;
    default:
        reportInfo(ZQ_CAT_SERVICE, 0x400003f2u, u"Unknown", ZQString::fromUnsigned(control));
        break;
    }
    ReportStatusToSCMgr(state, 0, hint);
}

// --- Server life.

void requestServerStop() {
    if (!identity().stopOnOwnThread) {
        stopServer();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gServerMutex);
        if (!gServer)
            return;
    }
    createThread(0, &serverStopThread, 0);
}

void runServer(const std::vector<ZQString>& args) {
    if (ReportStatusToSCMgr(platform::kServiceStartPending, 0, 10000)) {
        if (identity().usesConfigFile)
            findConfigFile(args);
        // A server holds a socket per client: the default soft limit of descriptors is far too low.
        platformRaiseFileLimit();
        std::unique_ptr<ZQServerLifecycle> server = identity().createServer();
        {
            std::lock_guard<std::mutex> lock(gServerMutex);
            gServer = server.get();
        }
        if (!ReportStatusToSCMgr(platform::kServiceStartPending, 0, 10000) ||
            !ReportStatusToSCMgr(platform::kServiceRunning, 0, 0)) {
            std::lock_guard<std::mutex> lock(gServerMutex);
            gServer = nullptr;
            server.reset();
        } else {
            reportInfo(ZQ_CAT_SERVICE, 0x400003f3u, ZQString(), ZQString());
            gExitCode = server->run();
            if (gExitCode == 100) {
                reportError(ZQ_CAT_SERVICE, 0xc0000462u, ZQString(), ZQString());
                // Parts of a failed start may still run: the object stays alive.
                server.release();
                return;
            }
            if (server->safeToDelete()) {
                {
                    std::lock_guard<std::mutex> lock(gServerMutex);
                    gServer = nullptr;
                }
                server.reset();
            } else {
                // A thread of the server may still use it; the process ends around it.
                server.release();
            }
        }
    }
    ZQLogger::clearAll();
    reportInfo(ZQ_CAT_SERVICE, 0x400003f4u, ZQString(), ZQString());
}

void service_main(const std::vector<ZQString>& args) {
    ZQString name = args.empty() ? ZQString(identity().serviceName) : args[0];
    platform::ServiceStatusHandle handle = platform::registerServiceCtrlHandler(utf8(name), serviceControlHandler);
    if (handle == 0) {
        reportError(ZQ_CAT_SERVICE, 0x400003f1u, u"service_main:RegisterServiceCtrlHandler", formatLastError());
    } else {
        {
            std::lock_guard<std::mutex> lock(gStatusMutex);
            gStatusHandle = handle;
            gFinalReportSent = false;
            gStatus.serviceType = platform::kServiceWin32OwnProcess;
            gStatus.serviceSpecificExitCode = 0;
        }
        if (ReportStatusToSCMgr(platform::kServiceStartPending, 0, 10000))
            runServer(args);
    }
    {
        std::lock_guard<std::mutex> lock(gStatusMutex);
        gStatus.currentState = platform::kServiceStopped;
        // A failed start is not reported as a clean stop.
        gStatus.serviceSpecificExitCode = gExitCode == 100 ? 100 : 0;
    }
    if (handle != 0)
        ReportStatusToSCMgr(platform::kServiceStopped, gExitCode == 100 ? kErrorServiceSpecificError : 0, 0);
}

// --- Console.

bool consoleCtrlHandler(uint32_t type) {
    if (type != 0 && type != 1)
        return false;
    consoleOut(u"Stopping %S.\n", identity().displayName);
    std::fflush(stdout);
    requestServerStop();
    return true;
}

void runConsole(const std::vector<ZQString>& args) {
    if (identity().printConsoleBanner) {
        identity().printConsoleBanner();
    } else {
        printBanner();
        std::printf("%s\n", identity().notice);
        std::printf("Console mode.\n");
    }
    std::fflush(stdout);
    ZQLogger::instance();
    ZQLogger::setConsoleEcho(1);
    platform::startSignalThread(onConsoleSignal);
    runServer(args);
    platform::stopSignalThread();
}

// --- Configuration lookup.

bool findConfigFile(const std::vector<ZQString>& args) {
    ZQString path;
    bool found = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == u"-conf") {
            if (i + 1 < args.size()) {
                path = args[++i];
                found = true;
            } else {
                reportError(ZQ_CAT_SERVICE, 0xc0000475u, ZQString(), ZQString());
                break;
            }
        }
    }
    if (!found) {
        if (!args.empty() && readConfigPath(args[0], path)) {
            found = true;
        } else if (std::getenv("ZQ_CONF_FILE") != nullptr) {
            return true;
        } else {
            path = getDefaultConfigPath();
            if (path.isEmpty()) {
                reportError(ZQ_CAT_SERVER, 0xc0000475u, ZQString(), ZQString());
                return true;
            }
        }
    }
    ::setenv("ZQ_CONF_FILE", utf8(path).c_str(), 1);
    return true;
}

ZQString getDefaultConfigPath() {
    std::string program = platformExecutablePath();
    size_t slash = program.rfind('/');
    if (program.empty() || slash == std::string::npos)
        return ZQString();
    return ZQString((program.substr(0, slash + 1) + "conf/Server.xml").c_str());
}

bool readConfigPath(const ZQString& serviceName, ZQString& path) {
    // The store refuses names that are not one key step, such as a program path in console mode.
    std::string key = utf8(serviceKey(serviceName));
    if (platform::regOpenKey(key) != platform::kErrorSuccess)
        return false;
    uint32_t type = 0;
    std::string data;
    if (platform::regQueryValue(key, "Conf", type, data) != platform::kErrorSuccess)
        return false;
    if (type != platform::kRegSz && type != platform::kRegExpandSz)
        return false;
    path = ZQString(data.c_str());
    return true;
}

bool writeConfigPath(const ZQString& serviceName, const ZQString& path) {
    std::string key = utf8(serviceKey(serviceName));
    uint32_t error = platform::regCreateKey(key);
    if (error == platform::kErrorSuccess)
        error = platform::regSetValue(key, "Conf", platform::kRegExpandSz, utf8(path));
    platform::setServiceLastError(error);
    return error == platform::kErrorSuccess;
}

bool deleteServiceKey(const ZQString& serviceName) {
    std::string parent = utf8(ZQString(identity().registryKey));
    if (platform::regOpenKey(parent) != platform::kErrorSuccess)
        return false;
    return platform::regDeleteKey(parent, utf8(serviceName)) == platform::kErrorSuccess;
}

// --- Installer.

void installService(const ZQString& name, const ZQString& displayName, const ZQString& configFile,
                    const ZQString& description) {
    std::string program = platformExecutablePath();
    if (program.empty()) {
        platform::setServiceLastError(platform::kErrorFileNotFound);
        consoleOut(u"Unable to install %S - %S\n", identity().displayName, formatLastError());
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
    if (identity().dependency)
        config.dependencies.push_back(utf8(ZQString(identity().dependency)));
    config.startType = platform::kServiceAutoStart;
    if (!platform::createService(config)) {
        consoleOut(u"CreateService failed - %S\n", formatLastError());
        return;
    }
    consoleOut(u"Executable path : %S.\n", quoted);
    if (!configFile.isEmpty() && writeConfigPath(name, configFile))
        consoleOut(u"Configuration path : %S.\n", configFile);
    consoleOut(u"%S installed.\n", displayName);
    platform::changeServiceDescription(config.name, utf8(description));
}

void removeService(const ZQString& name) {
    if (!platform::openServiceManager()) {
        consoleOut(u"OpenSCManager failed - %S\n", formatLastError());
        return;
    }
    std::string serviceName = utf8(name);
    platform::ServiceConfig config;
    if (!platform::queryServiceConfig(serviceName, config)) {
        consoleOut(u"OpenService failed - %S\n", formatLastError());
        return;
    }
    platform::ServiceStatus status;
    if (platform::controlService(serviceName, platform::kServiceControlStop, status)) {
        consoleOut(u"Stopping %S.", name);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // Bounded by the stop wait hint the service reports, so a hung service cannot hold the remover.
        for (int waited = 0; waited < 180 && platform::queryServiceStatus(serviceName, status) &&
                             status.currentState == platform::kServiceStopPending;
             ++waited) {
            consoleOut(u".");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        if (status.currentState == platform::kServiceStopped)
            consoleOut(u"\n%S stopped.\n", name);
        else
            consoleOut(u"\n%S failed to stop.\n", name);
    }
    if (!platform::deleteService(serviceName)) {
        consoleOut(u"DeleteService failed - %S\n", formatLastError());
        return;
    }
    deleteServiceKey(name);
    consoleOut(u"%S removed.\n", name);
}

bool listServices() {
    std::string key = utf8(ZQString(identity().registryKey));
    if (platform::regCreateKey(key) == platform::kErrorSuccess) {
        consoleOut(u"Installed %S service(s).\n", identity().displayName);
        std::string subkey;
        for (uint32_t index = 0; platform::regEnumKey(key, index, subkey) == platform::kErrorSuccess; ++index)
            consoleOut(u"\t %S.\n", ZQString(subkey.c_str()));
    }
    return true;
}

void showHelp(const ZQString& command) {
    const char16_t* cmd = identity().commandName;
    printBanner();
    std::printf("%s\n\n", identity().notice);
    if (command.equalsIgnoreCase(u"install")) {
        consoleOut(u"-install   Registers service with Service Control Manager.\n\n");
        consoleOut(u"%S -install [name [configFile]]\n\n", cmd);
        consoleOut(u"name           Specifies the service name to register.\n");
        consoleOut(u"configFile     Specifies the server.xml to associate with this service.\n");
        consoleOut(u"\nService name set to \"%S\" if not specified.\n", cmd);
        consoleOut(u"Configuration set to server.xml located in the conf directory of the current process if not "
                   u"specified.\n");
    } else if (command.equalsIgnoreCase(u"remove")) {
        consoleOut(u"-remove    Unregisters service from Service Control Manager.\n\n");
        consoleOut(u"%S -remove [name]\n\n", cmd);
        consoleOut(u"name           Specifies the service name to unregister.\n");
        consoleOut(u"\nIf no name is specified, tries to remove service named %S\n", cmd);
    } else if (command.equalsIgnoreCase(u"list")) {
        consoleOut(u"-list      Lists all installed %S services.\n\n", cmd);
        consoleOut(u"%S -list\n\n", cmd);
    } else if (command.equalsIgnoreCase(u"console")) {
        consoleOut(u"-console   Run the application in console mode.\n\n");
        consoleOut(u"%S -console\n\n", cmd);
    } else if (command.equalsIgnoreCase(u"conf")) {
        consoleOut(u"-conf      Specify server.xml configuration file.\n\n");
        consoleOut(u"%S -console -conf configFile\n\n", cmd);
        consoleOut(u"configFile          Specifies the path to server.xml configuration file.\n");
    } else {
        consoleOut(u"\n\n");
        consoleOut(u"%S [-install name configFile] | [-remove name] | [-console] | [-conf configFile] [-help]\n", cmd);
        consoleOut(u"-install   Registers service with Service Control Manager.\n");
        consoleOut(u"-remove    Unregisters service from Service Control Manager.\n");
        consoleOut(u"-list      List all installed %S services.\n", cmd);
        consoleOut(u"-console   Run the application in console mode.\n");
        consoleOut(u"-conf      Specify server.xml configuration file.\n");
        consoleOut(u"-help      Display this message. Try -help <cmd name> for command details.\n");
    }
}

// --- Entry.

namespace {

void serviceEntry(const std::vector<std::string>& args) {
    std::vector<ZQString> converted;
    for (const auto& arg : args)
        converted.emplace_back(arg.c_str());
    service_main(converted);
}

} // namespace

void zqServiceMain(const ZQServiceIdentity& id, int argc, char** argv) {
    // Before any thread exists: every thread made later inherits the blocked stop signals.
    platform::blockProcessSignals();
    setServiceIdentity(id);
    setProgramLocale();

    bool console = false;
    bool done = false;
    bool serviceRoad = false;
    for (int i = 1; i < argc && !serviceRoad; ++i) {
        std::string option = argv[i];
        if (option == "-install") {
            ZQString name(id.serviceName);
            ZQString configFile;
            if (i + 1 < argc)
                name = ZQString(argv[++i]);
            if (i + 1 < argc)
                configFile = ZQString(argv[++i]);
            ZQString displayName = ZQString(id.displayName) + u" (" + name + u")";
            ZQString description = ZQString(u"Provides ") + id.fullTitle + u" services (" + name + u")";
            if (configFile.isEmpty())
                configFile = getDefaultConfigPath();
            installService(name, displayName, configFile, description);
            done = true;
        } else if (option == "-remove") {
            ZQString name(id.serviceName);
            if (i + 1 < argc)
                name = ZQString(argv[++i]);
            removeService(name);
            done = true;
        } else if (option == "-list") {
            listServices();
            done = true;
        } else if (option == "-debug" || option == "-console") {
            console = true;
        } else if (option == "-conf") {
            console = true;
            if (i + 1 >= argc) {
                showHelp(ZQString());
                done = true;
            } else {
                ::setenv("ZQ_CONF_FILE", argv[++i], 1);
            }
        } else if (option == "-help" || option == "/help" || option == "-?" || option == "/?") {
            ZQString command;
            if (i + 1 < argc)
                command = ZQString(argv[++i]);
            showHelp(command);
            done = true;
        } else {
            serviceRoad = true;
        }
    }
    if (!serviceRoad) {
        if (console) {
            setConsoleFlag(true);
            runConsole(toArguments(argc, argv));
            endProcess(gExitCode);
        }
        if (done)
            endProcess(gExitCode);
    }

    consoleOut(u"%S -console  to run as a console application\n", id.commandName);
    consoleOut(u"%S -help  for more information\n", id.commandName);
    std::fflush(stdout);
    runServiceDispatcher();
}

void endProgram(int code) {
    endProcess(code);
}

void runServiceDispatcher() {
    if (!platform::startServiceCtrlDispatcher(utf8(ZQString(identity().serviceName)), serviceEntry)) {
        reportError(ZQ_CAT_SERVICE, 0x400003f1u, u"main:StartServiceCtrlDispatcher", formatLastError());
        endProcess(1);
    }
    // An orderly stop is a clean end for whoever started the service; anything else is not.
    endProcess(gExitCode == 99 || gExitCode == 0 ? 0 : gExitCode);
}
