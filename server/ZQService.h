#pragma once

#include "foundation/ZQString.h"
#include "server/ZQServerLifecycle.h"

#include <cstdint>
#include <memory>
#include <vector>

// The outer layer of a server program: the command line, the service entry with its control
// handler and status reports, the console mode, the installer, remover and lister, and the
// lookup of the configuration file. It is the same for both programs; what differs is the
// identity below, whose last fields default to the main server's way.
struct ZQServiceIdentity {
    const char16_t* serviceName; // default service name, e.g. "Quillaro"
    const char16_t* displayName; // product display name, e.g. "Quillaro Media Server"
    const char16_t* fullTitle;   // e.g. "Velmora Quillaro Media Server"
    const char* version;         // shown in the banners
    const char* build;
    const char* notice;          // the line under the banner
    const char16_t* dependency;  // service started before this one, or null
    const char16_t* registryKey; // key that holds one subkey per installed service
    const char16_t* commandName; // program name shown in help texts
    // Makes the server object; it must only lay itself out.
    std::unique_ptr<ZQServerLifecycle> (*createServer)();
    // Whether the running service also takes the shutdown control (stop it always takes).
    bool acceptsShutdown = true;
    // The wait hint reported while the server stops.
    uint32_t stopWaitHint = 180000;
    // Whether the server is given a configuration file (-conf, the service's key or the default).
    bool usesConfigFile = true;
    // Whether a stop request is handed to a thread of its own, so the signal or control thread never waits.
    bool stopOnOwnThread = false;
    // Prints the console mode's opening lines; null prints the banner, the notice and "Console mode.".
    void (*printConsoleBanner)() = nullptr;
};

// Runs the program: parses the options and takes the console, service or installer road. Never
// returns: the process ends with the road's exit code once everything is flushed.
[[noreturn]] void zqServiceMain(const ZQServiceIdentity& identity, int argc, char** argv);

// --- The steps of the roads, usable on their own (tests call them in-process, and a program with a
// command line of its own takes its roads from them).

// Hands the process to the service manager under the identity's service name and ends it when the
// service has stopped (with 1 when the manager cannot be reached).
[[noreturn]] void runServiceDispatcher();
// Ends the process with the code once all output is flushed.
[[noreturn]] void endProgram(int code);

void setProgramLocale();
void service_main(const std::vector<ZQString>& args);
void serviceControlHandler(uint32_t control);
bool ReportStatusToSCMgr(uint32_t state, uint32_t exitCode, uint32_t waitHint);
void runConsole(const std::vector<ZQString>& args);
bool consoleCtrlHandler(uint32_t type);
void runServer(const std::vector<ZQString>& args);
void requestServerStop();
bool findConfigFile(const std::vector<ZQString>& args);
ZQString getDefaultConfigPath();
bool readConfigPath(const ZQString& serviceName, ZQString& path);
bool writeConfigPath(const ZQString& serviceName, const ZQString& path);
bool deleteServiceKey(const ZQString& serviceName);
void installService(const ZQString& name, const ZQString& displayName, const ZQString& configFile,
                    const ZQString& description);
void removeService(const ZQString& name);
bool listServices();
void showHelp(const ZQString& command);
ZQString formatLastError();

// The identity in use (set by zqServiceMain, or by a test).
void setServiceIdentity(const ZQServiceIdentity& identity);
// The console flag: while it is set, status reports do nothing.
void setConsoleFlag(bool console);
// The value the server loop returned (0 until it has returned).
int serverExitCode();
