#pragma once

#include <cstdint>
#include <vector>

#include "foundation/ZQString.h"

// The outer layer of the administration server program: its command line, console mode, service entry
// with its control handler and status reports, installer and help. It uses the main server's service
// module for what the two programs share (locale, error texts, the remover) under its own identity: a
// fixed service name, no configuration argument, a service that accepts only STOP.
namespace zqadmin {

// The program: never returns; the process ends with the road's exit code.
[[noreturn]] void adminMain(int argc, char** argv);

void serviceMain(const std::vector<ZQString>& args);
void serviceControlHandler(uint32_t control);
bool reportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
void runConsole();
bool consoleCtrlHandler(uint32_t type);
void runServer();
void requestServerStop();
void installService(const ZQString& name, const ZQString& displayName, const ZQString& description);
void showHelp(const ZQString& command);

// The value the run loop returned (0 until it has returned).
int exitCode();

} // namespace zqadmin
