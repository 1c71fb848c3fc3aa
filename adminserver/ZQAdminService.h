#pragma once

#include "foundation/ZQString.h"

// The outer layer of the administration server program: its command line and help. The console and
// service roads, the installer and the remover are the main server's service module, run under this
// program's identity: a fixed service name, no configuration file, a service that accepts only STOP.
namespace zqadmin {

// The program: never returns; the process ends with the road's exit code.
[[noreturn]] void adminMain(int argc, char** argv);

void showHelp(const ZQString& command);

} // namespace zqadmin
