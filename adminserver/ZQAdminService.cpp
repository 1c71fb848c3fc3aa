#include "adminserver/ZQAdminService.h"

#include <cstdio>
#include <memory>
#include <string>

#include "adminserver/ZQAdminServer.h"
#include "platform/PlatformEventLog.h"
#include "platform/PlatformSignals.h"
#include "platform/PlatformSocket.h"
#include "server/ZQService.h"

namespace zqadmin {
namespace {

constexpr const char16_t* kServiceName = u"QuillaroAdmin";
constexpr const char16_t* kDisplayName = u"Quillaro Admin Service";
constexpr const char16_t* kDescription = u"Administrative service for Velmora Quillaro Media Server";

template <typename... Args> void consoleOut(const char16_t* format, const Args&... args) {
    ZQString text;
    text.format(format, args...);
    std::fputs(text.toUtf8().c_str(), stdout);
}

std::unique_ptr<ZQServerLifecycle> makeAdminServer() {
    return std::make_unique<ZQAdminServer>();
}

void printConsoleBanner() {
    consoleOut(u"Console mode : %S.\n", kDisplayName);
}

// The shared service module runs the console and service roads under this identity. The administration
// server reads no configuration file, accepts only STOP, and never lets a stop request hold the signal or
// control thread.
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
    makeAdminServer,
    /*acceptsShutdown=*/false,
    /*stopWaitHint=*/60000,
    /*usesConfigFile=*/false,
    /*stopOnOwnThread=*/true,
    printConsoleBanner,
};

} // namespace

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
            ::installService(kServiceName, kDisplayName, ZQString(), kDescription);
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
            setConsoleFlag(true);
            runConsole({});
            endProgram(serverExitCode());
        }
        if (handled)
            endProgram(serverExitCode());
    }

    consoleOut(u"%S -console  to run as a console application\n", kServiceName);
    consoleOut(u"\nStartServiceCtrlDispatcher being called.\n");
    consoleOut(u"This may take several seconds.  Please wait.\n");
    std::fflush(stdout);
    runServiceDispatcher();
}

} // namespace zqadmin
